/*
 * Builds and reads VLESS wire bytes in memory, with no I/O. EncodeRequest runs once per stream.
 * ParseResponse is called again on a growing buffer until it returns a nonzero size. AppendPacket
 * and DecodePacket then frame each UDP-command datagram with a big-endian 2-byte length.
 */
#include "engine/outbound/vless/header.h"

namespace borvanek::engine::outbound::vless {

base::Result<Bytes> EncodeRequest(const Uuid& id, Command cmd, const Target& target,
                                  std::span<const std::uint8_t> addons) {
  Bytes out;
  out.reserve(1 + 16 + 2 + 3 + 256 + addons.size());
  out.push_back(0);
  out.insert(out.end(), id.begin(), id.end());
  if (addons.empty())
    out.push_back(0);  // no addons
  else
    out.insert(out.end(), addons.begin(), addons.end());
  out.push_back(static_cast<std::uint8_t>(cmd));
  if (cmd != Command::kMux) {
    if (auto st = AppendPortAddress(out, target); !st) return std::unexpected(st.error());
  }
  return out;
}

base::Result<size_t> ParseResponse(std::span<const std::uint8_t> data) {
  if (data.empty()) return 0;
  if (data[0] != 0)
    return base::Fail("vless: the server answered with version " + std::to_string(data[0]));
  if (data.size() < 2) return 0;
  // Example: bytes 0, 3, a, b, c give size 5; with only four of them present the result is 0, so
  // the caller reads more.
  size_t size = 2 + size_t{data[1]};
  return data.size() < size ? 0 : size;
}

base::Status AppendPacket(Bytes& out, std::span<const std::uint8_t> payload) {
  if (payload.size() > 0xFFFF) return base::Fail("vless: datagram too large");
  out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

Packet DecodePacket(std::span<const std::uint8_t> data) {
  Packet p;
  if (data.size() < 2) return p;
  // Example: 0x01, 0x00 gives n = 256, so 258 bytes must be present before size becomes nonzero.
  size_t n = size_t{data[0]} << 8 | data[1];
  if (data.size() < 2 + n) return p;
  p.payload = data.subspan(2, n);
  p.size = 2 + n;
  return p;
}

}  // namespace borvanek::engine::outbound::vless
