// QUIC Initial packets (RFC 9000, 9001): their protection uses keys anyone can derive from the
// packet's destination connection id, so the ClientHello inside can be read for its server
// name.
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <cstring>
#include <string>

#include "engine/sniff/internal.h"
#include "engine/sniff/sniff.h"

namespace borvanek::engine::sniff {
namespace {

// Only packets whose version field equals this value are parsed; any other version ends the walk
// over the datagram.
constexpr std::uint32_t kVersion1 = 1;
constexpr std::uint8_t kInitialSalt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                         0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                         0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
// Add counts its calls in datagrams_ and answers kNotThis once the count passes this, so a flow
// that never completes a ClientHello stops being fed.
constexpr int kMaxDatagrams = 8;
// Caps both a CRYPTO frame's offset and the total bytes stored across all datagrams.
constexpr std::size_t kMaxCrypto = 64 * 1024;

// Every result of this sniffer carries the QUIC protocol; the host stays empty unless a name was
// found.
Result Quic(Status s, std::string host = {}) { return {s, Protocol::kQUIC, std::move(host)}; }

// Sizes for AES-128-GCM: a 16-byte packet key, a 12-byte nonce base and a 16-byte
// header-protection key.
struct Keys {
  std::array<std::uint8_t, 16> key;
  std::array<std::uint8_t, 12> iv;
  std::array<std::uint8_t, 16> hp;
};

// Runs one HKDF step with SHA-256 through OpenSSL's KDF interface. Extract-only mode passes the
// salt and ignores info, and any other mode passes info and ignores salt. The output length is
// out's size. Returns false if fetching, creating or deriving fails, and callers stop at the first
// false.
bool Hkdf(int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
          std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_int("mode", &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string("digest", digest, 0);
  params[n++] =
      OSSL_PARAM_construct_octet_string("key", const_cast<std::uint8_t*>(key.data()), key.size());
  if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY) {
    params[n++] = OSSL_PARAM_construct_octet_string("salt", const_cast<std::uint8_t*>(salt.data()),
                                                    salt.size());
  } else {
    params[n++] = OSSL_PARAM_construct_octet_string("info", const_cast<std::uint8_t*>(info.data()),
                                                    info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

// HKDF-Expand-Label of TLS 1.3 with an empty context.
bool ExpandLabel(std::span<const std::uint8_t> secret, std::string_view label,
                 std::span<std::uint8_t> out) {
  // Info is the 2-byte output length, the 1-byte label length, the prefixed label and a zero
  // context length. For 16 bytes of "quic key" this is 00 10, then 0e for the 14 bytes of "tls13
  // quic key", then the label, then 00.
  std::string full = "tls13 " + std::string(label);
  std::vector<std::uint8_t> info = {static_cast<std::uint8_t>(out.size() >> 8),
                                    static_cast<std::uint8_t>(out.size()),
                                    static_cast<std::uint8_t>(full.size())};
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  return Hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, secret, {}, info, out);
}

// Derives the client's Initial keys from a destination connection id. It extracts with
// kInitialSalt into a 32-byte secret, expands "client in" into the client secret, then expands
// that into the packet key, IV and header-protection key. It stops at the first failing step.
bool ClientKeys(std::span<const std::uint8_t> dcid, Keys& k) {
  std::array<std::uint8_t, 32> initial{}, client{};
  return Hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, dcid, kInitialSalt, {}, initial) &&
         ExpandLabel(initial, "client in", client) && ExpandLabel(client, "quic key", k.key) &&
         ExpandLabel(client, "quic iv", k.iv) && ExpandLabel(client, "quic hp", k.hp);
}

// The mask is one AES-128-ECB block: the 16-byte sample encrypted under k.hp with padding off, so
// exactly 16 bytes come out or the call fails.
bool HeaderMask(const Keys& k, std::span<const std::uint8_t, 16> sample,
                std::array<std::uint8_t, 16>& mask) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, k.hp.data(), nullptr) &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) &&
            EVP_EncryptUpdate(ctx, mask.data(), &len, sample.data(), 16) && len == 16;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Decrypts and authenticates one packet with AES-128-GCM, using header as associated data and the
// last 16 bytes of sealed as the tag. False means input shorter than a tag, an OpenSSL failure or
// a tag mismatch.
bool Open(const Keys& k, std::uint64_t pn, std::span<const std::uint8_t> header,
          std::span<const std::uint8_t> sealed, std::vector<std::uint8_t>& plain) {
  if (sealed.size() < 16) return false;
  std::array<std::uint8_t, 12> nonce = k.iv;
  // The nonce is the IV with the packet number XORed big-endian into its last 8 bytes: pn 0x0102
  // flips nonce[10] by 0x01 and nonce[11] by 0x02.
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
  std::size_t textLen = sealed.size() - 16;
  plain.resize(textLen);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, k.key.data(), nonce.data()) &&
            EVP_DecryptUpdate(ctx, nullptr, &len, header.data(), static_cast<int>(header.size())) &&
            EVP_DecryptUpdate(ctx, plain.data(), &len, sealed.data(), static_cast<int>(textLen)) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                                const_cast<std::uint8_t*>(sealed.data() + textLen)) &&
            EVP_DecryptFinal_ex(ctx, plain.data() + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Bounds-checked reader over one span; each method returns false without moving when the data runs
// short.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> d) : d_(d) {}
  std::size_t pos() const { return p_; }
  bool Done() const { return p_ >= d_.size(); }
  bool U8(std::uint8_t& v) {
    if (p_ >= d_.size()) return false;
    v = d_[p_++];
    return true;
  }
  // QUIC variable-length integer: the top two bits of the first byte give a length of 1, 2, 4 or
  // 8, and the rest is big-endian. Bytes 0x40 0x25 give length 2 and value 37.
  bool Varint(std::uint64_t& v) {
    if (p_ >= d_.size()) return false;
    std::size_t len = std::size_t{1} << (d_[p_] >> 6);
    if (len > d_.size() - p_) return false;
    v = d_[p_] & 0x3f;
    for (std::size_t i = 1; i < len; ++i) v = (v << 8) | d_[p_ + i];
    p_ += len;
    return true;
  }
  // Hands out a view into the same storage. n is compared before it is narrowed, so an oversized
  // 64-bit length fails instead of wrapping.
  bool Bytes(std::uint64_t n, std::span<const std::uint8_t>& out) {
    if (n > d_.size() - p_) return false;
    out = d_.subspan(p_, static_cast<std::size_t>(n));
    p_ += static_cast<std::size_t>(n);
    return true;
  }

 private:
  std::span<const std::uint8_t> d_;
  std::size_t p_ = 0;
};

}  // namespace

// Walks each coalesced long-header packet of one datagram, decrypts the Initial ones and stores
// their CRYPTO data by offset. State kept across calls (the call count, the first connection id,
// the stored pieces) lets a ClientHello spread over several datagrams be joined. Returns kNeedMore
// until the joined stream holds a whole ClientHello, then what ParseClientHello finds.
Result QuicSniffer::Add(std::span<const std::uint8_t> datagram) {
  if (++datagrams_ > kMaxDatagrams) return Quic(Status::kNotThis);
  std::size_t pos = 0;
  bool any = false;
  while (pos < datagram.size()) {
    std::span<const std::uint8_t> rest = datagram.subspan(pos);
    std::uint8_t first = rest[0];
    // A short-header packet carries no length field and is never an Initial, so the walk ends
    // there.
    if ((first & 0xc0) != 0xc0) break;  // not a long header with the fixed bit
    Reader r(rest);
    std::uint8_t b;
    std::uint32_t version = 0;
    r.U8(b);
    for (int i = 0; i < 4; ++i) {
      // Version cut short: kNeedMore if this datagram already held a readable Initial or CRYPTO
      // data is stored from before, else kNotThis.
      if (!r.U8(b)) return Quic(any || !crypto_.empty() ? Status::kNeedMore : Status::kNotThis);
      version = version << 8 | b;
    }
    if (version != kVersion1) break;
    // The type comes from bits 4-5 of the first byte, which header protection leaves alone: 0
    // Initial, 1 0-RTT, 2 Handshake, 3 Retry.
    int type = (first >> 4) & 3;
    std::uint8_t dcidLen, scidLen;
    std::span<const std::uint8_t> dcid, scid, token;
    if (!r.U8(dcidLen) || dcidLen > 20 || !r.Bytes(dcidLen, dcid) || !r.U8(scidLen) ||
        scidLen > 20 || !r.Bytes(scidLen, scid)) {
      break;
    }
    if (type == 3) break;  // Retry: nothing follows that we read
    std::uint64_t tokenLen = 0, length = 0;
    if (type == 0 && (!r.Varint(tokenLen) || !r.Bytes(tokenLen, token))) break;
    // length covers the packet number and the sealed payload, and it must fit in what remains of
    // the datagram.
    if (!r.Varint(length) || length > rest.size() - r.pos()) break;
    std::size_t pnOffset = r.pos();
    std::size_t end = pnOffset + static_cast<std::size_t>(length);
    // end is relative to rest, so pos now points at the next coalesced packet; the continue below
    // relies on that.
    pos += end;
    if (type != 0) continue;  // 0-RTT or Handshake: skip to the next coalesced packet

    // The first Initial's destination id is kept, and keys always come from it, even for later
    // packets that carry another id.
    if (dcid_.empty()) dcid_.assign(dcid.begin(), dcid.end());
    Keys keys;
    if (!ClientKeys(dcid_, keys)) return Quic(Status::kNotThis);
    // The sample starts 4 bytes past the packet number's start, whatever its real length, so 4 +
    // 16 bytes must lie inside the packet.
    if (pnOffset + 4 + 16 > end) break;
    std::array<std::uint8_t, 16> mask;
    if (!HeaderMask(keys, rest.subspan(pnOffset + 4).first<16>(), mask)) break;
    // Unmasks the low 4 bits of the first byte. Its low 2 bits then give the packet-number length,
    // so 0b10 gives 3 bytes.
    std::uint8_t plainFirst = static_cast<std::uint8_t>(first ^ (mask[0] & 0x0f));
    std::size_t pnLen = (plainFirst & 3) + 1;
    // The associated data is the header up to the end of the packet number, with the first byte
    // and the number bytes unmasked.
    std::vector<std::uint8_t> header(rest.begin(),
                                     rest.begin() + static_cast<std::ptrdiff_t>(pnOffset + pnLen));
    header[0] = plainFirst;
    std::uint64_t pn = 0;
    for (std::size_t i = 0; i < pnLen; ++i) {
      header[pnOffset + i] ^= mask[1 + i];
      pn = pn << 8 | header[pnOffset + i];
    }
    std::vector<std::uint8_t> plain;
    if (!Open(keys, pn, header, rest.subspan(pnOffset + pnLen, end - pnOffset - pnLen), plain)) {
      break;
    }
    // Marks that this datagram held an Initial that decrypted, so a later short read is answered
    // with kNeedMore rather than kNotThis.
    any = true;

    // Frames of an Initial packet: PADDING, PING, ACK, CRYPTO, CONNECTION_CLOSE.
    Reader f(plain);
    while (!f.Done()) {
      std::uint64_t frame;
      if (!f.Varint(frame)) break;
      // PADDING and PING carry nothing more.
      if (frame == 0x00 || frame == 0x01) continue;
      if (frame == 0x02 || frame == 0x03) {
        std::uint64_t largest, delay, count, firstRange, gap, len;
        if (!f.Varint(largest) || !f.Varint(delay) || !f.Varint(count) || !f.Varint(firstRange)) {
          break;
        }
        // ACK ranges are read only to skip them, and a count above 1024 counts as malformed. Type
        // 0x03 adds three ECN counts.
        bool ok = count <= 1024;
        for (std::uint64_t i = 0; ok && i < count; ++i) ok = f.Varint(gap) && f.Varint(len);
        if (ok && frame == 0x03) {
          std::uint64_t e;
          ok = f.Varint(e) && f.Varint(e) && f.Varint(e);
        }
        if (!ok) break;
        continue;
      }
      if (frame == 0x06) {
        std::uint64_t offset, len;
        std::span<const std::uint8_t> data;
        if (!f.Varint(offset) || !f.Varint(len) || !f.Bytes(len, data)) break;
        // An offset or total past the cap ends sniffing of the flow rather than growing the store.
        if (offset > kMaxCrypto || cryptoBytes_ + data.size() > kMaxCrypto) {
          return Quic(Status::kNotThis);
        }
        // The same offset seen again keeps the longer piece, and cryptoBytes_ grows by the
        // difference. A 100-byte piece followed by a 120-byte retransmit adds 20.
        auto& slot = crypto_[offset];
        if (data.size() > slot.size()) {
          cryptoBytes_ += data.size() - slot.size();
          slot.assign(data.begin(), data.end());
        }
        continue;
      }
      // An unknown frame ends parsing of this packet only; the walk goes on with the next
      // coalesced packet.
      break;  // anything else does not belong in an Initial packet
    }
  }
  // No Initial decrypted in this datagram and no CRYPTO data stored from before: the traffic is
  // not taken as QUIC.
  if (!any && crypto_.empty()) return Quic(Status::kNotThis);

  // The handshake stream from offset 0 as far as it runs without a gap.
  std::vector<std::uint8_t> stream;
  // Joins pieces while each starts at or before the end of the bytes joined so far, trimming any
  // overlap. Pieces at 0 (100 bytes), 80 (50 bytes) and 200 give 130 bytes, then the loop stops at
  // the gap. The loop expects offsets in ascending order.
  for (const auto& [offset, data] : crypto_) {
    if (offset > stream.size()) break;
    std::size_t skip = stream.size() - static_cast<std::size_t>(offset);
    if (skip < data.size())
      stream.insert(stream.end(), data.begin() + static_cast<std::ptrdiff_t>(skip), data.end());
  }
  if (stream.size() < 4) return Quic(Status::kNeedMore);
  // The handshake message must be a ClientHello, type 1, and its 24-bit length follows.
  if (stream[0] != 1) return Quic(Status::kNotThis);
  std::size_t helloLen = std::size_t{stream[1]} << 16 | std::size_t{stream[2]} << 8 | stream[3];
  // Waits until the whole body is here; bytes past it are ignored.
  if (stream.size() < 4 + helloLen) return Quic(Status::kNeedMore);
  Result r = ParseClientHello(std::span(stream).subspan(4, helloLen));
  // ParseClientHello labels its results as TLS, so this one is relabelled QUIC.
  r.protocol = Protocol::kQUIC;
  return r;
}

}  // namespace borvanek::engine::sniff
