/*
 * Builds and parses Trojan protocol bytes. A request is the password's SHA-224 as lowercase hex,
 * CRLF, one command byte, the address from AppendAddress and another CRLF. A UDP frame is the
 * address, a 2-byte big-endian payload length, CRLF and the payload. DecodeUDP reads one frame
 * from the front of a buffer and records in size how many bytes it used, so the caller can drop
 * them and read the next frame.
 */
#include "engine/outbound/trojan/request.h"

#include <openssl/evp.h>

namespace borvanek::engine::outbound::trojan {

// EVP_Digest sets len to the digest size, which is 28 bytes for SHA-224, so the result is 56 hex
// characters with the high nibble of each byte first.
std::string PasswordHash(std::string_view password) {
  std::uint8_t md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(password.data(), password.size(), md, &len, EVP_sha224(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

base::Result<Bytes> EncodeRequest(std::string_view password, Command cmd, const Target& target) {
  std::string hash = PasswordHash(password);
  Bytes out(hash.begin(), hash.end());
  out.push_back('\r');
  out.push_back('\n');
  out.push_back(static_cast<std::uint8_t>(cmd));
  if (auto st = AppendAddress(out, target); !st) return std::unexpected(st.error());
  out.push_back('\r');
  out.push_back('\n');
  return out;
}

base::Status AppendUDP(Bytes& out, const Target& target, std::span<const std::uint8_t> payload) {
  // The length has to fit the two length bytes written below, so 65535 is the largest payload
  // accepted.
  if (payload.size() > 0xffff) return base::Fail("datagram too large");
  if (auto st = AppendAddress(out, target); !st) return st;
  // Big-endian: a 300-byte payload gives 0x01 then 0x2c.
  out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(payload.size()));
  out.push_back('\r');
  out.push_back('\n');
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

base::Result<UDPFrame> DecodeUDP(std::span<const std::uint8_t> data) {
  UDPFrame f;
  auto addr = DecodeAddress(data);
  if (!addr) return std::unexpected(addr.error());
  // When the address is not complete, a default frame comes back rather than an error; the same
  // happens below when the length field or the payload has not fully arrived.
  if (addr->size == 0) return f;
  size_t at = addr->size;
  if (data.size() < at + 4) return f;
  // Reads the big-endian length, so bytes 0x01 0x2c give 300.
  size_t len = size_t{data[at]} << 8 | data[at + 1];
  if (data[at + 2] != '\r' || data[at + 3] != '\n') return base::Fail("trojan: bad UDP frame");
  at += 4;
  if (data.size() < at + len) return f;
  f.from = addr->target;
  f.payload = data.subspan(at, len);
  // size is address + 4 + payload, the number of bytes this frame took from data.
  f.size = at + len;
  return f;
}

}  // namespace borvanek::engine::outbound::trojan
