/*
 * Implements the VMess AEAD parts without I/O: key derivation, the sealed request header, opening
 * the response header and the chunked body in each direction. SealRequest combines CmdKey, AuthID
 * and KDF, so that a length and a header are sealed under keys bound to that request's auth ID and
 * nonce. OpenResponse derives its keys from a response key and IV; ResponseKey makes that key from
 * the body key. ChunkSealer and ChunkOpener each own one cipher context, reused for every chunk
 * with a counter in the nonce. With chunk masking each side also owns a Shake seeded from the IV,
 * so both sides must draw from it in the same order for each chunk.
 */
#include "engine/outbound/vmess/aead.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace borvanek::engine::outbound::vmess {
namespace {

using Digest = std::array<std::uint8_t, 32>;

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string_view viewOf(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// SHA-256 always gives 32 bytes, exactly Digest's size, so len is not needed.
Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg) {
  Digest out{};
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(),
       &len);
  return out;
}

// The KDF's hash at a depth: depth 0 is HMAC-SHA256 keyed with the fixed salt; depth n is the
// HMAC keyed with path[n-1] whose hash is depth n-1 (block size 64, as SHA-256's).
Digest nested(std::span<const std::string_view> path, std::span<const std::uint8_t> msg) {
  if (path.empty()) return hmacSha256(bytesOf("VMess AEAD KDF"), msg);
  auto lower = path.first(path.size() - 1);
  std::uint8_t key[64] = {};
  std::string_view k = path.back();
  // A key longer than the 64-byte block is hashed first with the lower-depth hash, as HMAC does. A
  // shorter key is zero-padded by the initializer of key.
  if (k.size() > 64) {
    Digest d = nested(lower, bytesOf(k));
    std::memcpy(key, d.data(), d.size());
  } else {
    std::memcpy(key, k.data(), k.size());
  }
  // HMAC is built by hand as H((k^0x5c) | H((k^0x36) | msg)), because the inner hash is this
  // function at a lower depth, not an EVP digest. Each depth calls the one below twice, so a
  // three-element path costs 8 base HMACs.
  Bytes inner(64 + msg.size()), outer(64 + 32);
  for (int i = 0; i < 64; ++i) {
    inner[i] = key[i] ^ 0x36;
    outer[i] = key[i] ^ 0x5c;
  }
  std::copy(msg.begin(), msg.end(), inner.begin() + 64);
  Digest ih = nested(lower, inner);
  std::copy(ih.begin(), ih.end(), outer.begin() + 64);
  return nested(lower, outer);
}

// Bitwise CRC-32 with the reflected polynomial, starting from all ones and inverted at the end. (0
// - (c & 1)) is all ones when the low bit is set, so the polynomial is XORed in without a branch.
std::uint32_t crc32(std::span<const std::uint8_t> data) {
  std::uint32_t c = 0xFFFFFFFF;
  for (std::uint8_t b : data) {
    c ^= b;
    for (int i = 0; i < 8; ++i) c = (c >> 1) ^ (0xEDB88320 & (0 - (c & 1)));
  }
  return ~c;
}

// 32-bit FNV-1a: each byte is XORed in, then the product with the FNV prime wraps mod 2^32.
std::uint32_t fnv1a(std::span<const std::uint8_t> data) {
  std::uint32_t h = 2166136261u;
  for (std::uint8_t b : data) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

// Writes the low n bytes of v, most significant first. Example: v = 0x1234 and n = 2 give 0x12,
// 0x34; higher bytes are dropped.
void putBE(Bytes& out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Block md5(std::span<const std::uint8_t> data) {
  Block out{};
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

// One-shot AES-128-GCM with additional data (the header's seals).
Bytes gcmSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
              std::span<const std::uint8_t> plain, std::span<const std::uint8_t> ad) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(plain.size() + 16);
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data());
  // Additional data goes in through an update with a null output, before the plaintext; the output
  // is the ciphertext followed by the 16-byte tag.
  EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::optional<Bytes> gcmOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                             std::span<const std::uint8_t> sealed) {
  // Input shorter than the tag is refused before any cipher work. A failed tag check returns
  // nullopt, never partial plaintext.
  if (sealed.size() < 16) return std::nullopt;
  size_t n = sealed.size() - 16;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(n);
  int len = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data());
  EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(n));
  // The expected tag must be set before Final, which is where GCM checks it.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(sealed.data() + n));
  bool ok = EVP_DecryptFinal_ex(ctx, out.data() + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// The body's cipher for one direction: AES-128-GCM with the key, or ChaCha20-Poly1305 with
// MD5(key) | MD5(MD5(key)).
EVP_CIPHER_CTX* bodyCipher(Security s, const Block& key, bool encrypt) {
  // No security means no context; the sealer and opener then copy bytes and add no tag.
  if (s == Security::kNone) return nullptr;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (s == Security::kAes128Gcm) {
    // The nonce stays null here. Each chunk sets it later through an init with a null cipher and
    // key, which keeps the key schedule.
    EVP_CipherInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nullptr, encrypt);
  } else {
    Block a = md5(key);
    Block b = md5(a);
    std::uint8_t k[32];
    std::memcpy(k, a.data(), 16);
    std::memcpy(k + 16, b.data(), 16);
    EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, k, nullptr, encrypt);
  }
  return ctx;
}

// The nonce is the IV's first 12 bytes, with the first two replaced by the big-endian count.
// Example: count 258 writes 0x01, 0x02.
void chunkNonce(std::uint8_t nonce[12], std::uint16_t count, const Block& iv) {
  std::memcpy(nonce, iv.data(), 12);
  nonce[0] = static_cast<std::uint8_t>(count >> 8);
  nonce[1] = static_cast<std::uint8_t>(count);
}

constexpr size_t kTag = 16;

}  // namespace

// MD5 of the 16 UUID bytes followed by a fixed salt string.
Block CmdKey(const Uuid& id) {
  static constexpr std::string_view kSalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
  Bytes in(id.begin(), id.end());
  in.insert(in.end(), kSalt.begin(), kSalt.end());
  return md5(in);
}

std::array<std::uint8_t, 32> KDF(std::span<const std::uint8_t> key,
                                 std::initializer_list<std::string_view> path) {
  // Copied so that nested can take elements off the end. The last path element keys the outermost
  // HMAC; the first sits just above the fixed salt.
  std::vector<std::string_view> p(path);
  return nested(p, key);
}

// Builds one 16-byte block: 8-byte big-endian time, 4-byte random and the CRC-32 of those 12
// bytes. It is encrypted as a single AES-128-ECB block with padding off, under the first 16 bytes
// of the derived key.
Block AuthID(const Block& cmdKey, std::int64_t unixTime, std::uint32_t random) {
  Bytes plain;
  putBE(plain, static_cast<std::uint64_t>(unixTime), 8);
  putBE(plain, random, 4);
  putBE(plain, crc32(plain), 4);
  auto key = KDF(cmdKey, {"AES Auth ID Encryption"});
  Block out{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

base::Result<Bytes> SealRequest(const Request& r) {
  // The padding length shares a byte with the security value, in the upper 4 bits, so at most 15
  // fits. Example: 5 bytes of padding and security s give (5 << 4) | s.
  if (r.padding.size() > 15) return base::Fail("vmess: too much header padding");
  Bytes h;
  h.push_back(1);
  h.insert(h.end(), r.bodyIV.begin(), r.bodyIV.end());
  h.insert(h.end(), r.bodyKey.begin(), r.bodyKey.end());
  h.push_back(r.responseAuth);
  h.push_back(r.options);
  h.push_back(static_cast<std::uint8_t>(r.padding.size() << 4 | static_cast<int>(r.security)));
  h.push_back(0);
  h.push_back(static_cast<std::uint8_t>(r.command));
  if (auto st = AppendPortAddress(h, r.target); !st) return std::unexpected(st.error());
  h.insert(h.end(), r.padding.begin(), r.padding.end());
  // The checksum covers every header byte before it, padding included.
  putBE(h, fnv1a(h), 4);

  Block auth = AuthID(r.cmdKey, r.time, r.authRandom);
  std::string_view a = viewOf(auth), n = viewOf(r.nonce);
  // Every header key and nonce has the auth ID and the request nonce in its path, so each request
  // seals under different keys.
  auto lenKey = KDF(r.cmdKey, {"VMess Header AEAD Key_Length", a, n});
  auto lenNonce = KDF(r.cmdKey, {"VMess Header AEAD Nonce_Length", a, n});
  auto key = KDF(r.cmdKey, {"VMess Header AEAD Key", a, n});
  auto nonce = KDF(r.cmdKey, {"VMess Header AEAD Nonce", a, n});
  Bytes len;
  // The header length is sealed on its own, with the auth ID as additional data, so a reader
  // learns how many sealed bytes follow.
  putBE(len, h.size(), 2);

  // Layout: auth ID (16) | sealed length (2 + 16) | nonce | sealed header (h.size() + 16).
  Bytes out(auth.begin(), auth.end());
  Bytes sealedLen = gcmSeal(std::span(lenKey).first(16), std::span(lenNonce).first(12), len, auth);
  out.insert(out.end(), sealedLen.begin(), sealedLen.end());
  out.insert(out.end(), r.nonce.begin(), r.nonce.end());
  Bytes sealed = gcmSeal(std::span(key).first(16), std::span(nonce).first(12), h, auth);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

// The first 16 bytes of SHA-256 of the body key.
Block ResponseKey(const Block& bodyKey) {
  std::uint8_t d[32];
  unsigned len = 0;
  EVP_Digest(bodyKey.data(), bodyKey.size(), d, &len, EVP_sha256(), nullptr);
  Block out{};
  std::memcpy(out.data(), d, 16);
  return out;
}

base::Result<size_t> OpenResponse(const Block& respKey, const Block& respIV,
                                  std::uint8_t responseAuth, std::span<const std::uint8_t> data) {
  // 18 is the 2-byte length plus its tag. Fewer bytes return 0, meaning incomplete, and so does a
  // header body that has not fully arrived below.
  if (data.size() < 18) return 0;
  auto lenKey = KDF(respKey, {"AEAD Resp Header Len Key"});
  auto lenIV = KDF(respIV, {"AEAD Resp Header Len IV"});
  auto len = gcmOpen(std::span(lenKey).first(16), std::span(lenIV).first(12), data.first(18));
  if (!len) return base::Fail("vmess: the response header does not open (wrong UUID?)");
  // Example: a length that opens to 0x00, 0x04 needs 18 + 4 + 16 = 38 bytes, and 38 is returned as
  // the size used.
  size_t n = size_t{(*len)[0]} << 8 | (*len)[1];
  if (data.size() < 18 + n + kTag) return 0;
  auto key = KDF(respKey, {"AEAD Resp Header Key"});
  auto iv = KDF(respIV, {"AEAD Resp Header IV"});
  auto head =
      gcmOpen(std::span(key).first(16), std::span(iv).first(12), data.subspan(18, n + kTag));
  if (!head) return base::Fail("vmess: the response header does not open");
  // The first opened byte must equal the responseAuth this request sent, and at least 4 bytes must
  // be present.
  if (head->size() < 4 || (*head)[0] != responseAuth)
    return base::Fail("vmess: the response header does not belong to this request");
  return 18 + n + kTag;
}

// The seed is absorbed once. absorbed_ itself is never finalized, so Next can copy it again
// whenever it needs longer output.
Shake::Shake(std::span<const std::uint8_t> seed) : absorbed_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(absorbed_, EVP_shake128(), nullptr);
  EVP_DigestUpdate(absorbed_, seed.data(), seed.size());
}

Shake::~Shake() { EVP_MD_CTX_free(absorbed_); }

std::uint16_t Shake::Next() {
  // Example: the first call squeezes 256 bytes. After 128 calls pos_ is 256, and the next call
  // squeezes 512 from a fresh copy, whose first 256 bytes are the ones already read.
  if (pos_ + 2 > out_.size()) {
    // OpenSSL 3.0 squeezes only once per context: squeeze a longer output from a copy of the
    // absorbed state (a prefix of it is what was read so far) and go on from pos_.
    out_.resize(std::max<size_t>(256, out_.size() * 2));
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(c, absorbed_);
    EVP_DigestFinalXOF(c, out_.data(), out_.size());
    EVP_MD_CTX_free(c);
  }
  std::uint16_t v = static_cast<std::uint16_t>(out_[pos_] << 8 | out_[pos_ + 1]);
  pos_ += 2;
  return v;
}

ChunkSealer::ChunkSealer(Security s, std::uint8_t options, const Block& key, const Block& iv)
    : security_(s), options_(options), iv_(iv), ctx_(bodyCipher(s, key, true)) {
  // Sealer and opener seed the mask stream with the same IV, so their masks match only while they
  // draw in the same order.
  if (options & kChunkMasking) shake_ = std::make_unique<Shake>(iv);
}

ChunkSealer::~ChunkSealer() { EVP_CIPHER_CTX_free(ctx_); }

void ChunkSealer::sealOne(std::span<const std::uint8_t> payload, Bytes& out) {
  // Padding needs masking: without a Shake none is drawn. The padding value is drawn before the
  // mask, the same order ChunkOpener::Next uses.
  size_t padding = (options_ & kGlobalPadding) && shake_ ? shake_->Next() % 64 : 0;
  size_t tag = ctx_ ? kTag : 0;
  // The wire size counts payload, tag and padding. Example: 100 bytes of payload, a 16-byte tag
  // and padding 7 give 123, which is then XORed with the mask.
  auto size = static_cast<std::uint16_t>(payload.size() + tag + padding);
  std::uint16_t mask = shake_ ? shake_->Next() : 0;
  putBE(out, static_cast<std::uint16_t>(size ^ mask), 2);
  size_t at = out.size();
  out.resize(at + payload.size() + tag);
  if (ctx_) {
    std::uint8_t nonce[12];
    chunkNonce(nonce, count_++, iv_);
    int len = 0;
    // An init with only a nonce changes the nonce for this chunk; count_ advances once per sealed
    // chunk.
    EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(ctx_, out.data() + at, &len, payload.data(),
                      static_cast<int>(payload.size()));
    EVP_EncryptFinal_ex(ctx_, out.data() + at + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + at + payload.size());
  } else {
    std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  }
  // Padding is random bytes after the tag, outside what the AEAD covers.
  if (padding) {
    size_t p = out.size();
    out.resize(p + padding);
    RAND_bytes(out.data() + p, static_cast<int>(padding));
  }
}

void ChunkSealer::Seal(std::span<const std::uint8_t> data, Bytes& out) {
  while (!data.empty()) {
    // Data is cut into chunks of at most kMaxChunkPayload bytes. Empty data writes nothing, so an
    // empty write never looks like the end marker.
    size_t n = std::min(data.size(), kMaxChunkPayload);
    sealOne(data.first(n), out);
    data = data.subspan(n);
  }
}

// The end marker is a chunk with no payload: its size is only tag plus padding, which
// ChunkOpener::Next takes as the end.
void ChunkSealer::SealEnd(Bytes& out) { sealOne({}, out); }

ChunkOpener::ChunkOpener(Security s, std::uint8_t options, const Block& key, const Block& iv)
    : security_(s), options_(options), iv_(iv), ctx_(bodyCipher(s, key, false)) {
  if (options & kChunkMasking) shake_ = std::make_unique<Shake>(iv);
}

ChunkOpener::~ChunkOpener() { EVP_CIPHER_CTX_free(ctx_); }

void ChunkOpener::Push(std::span<const std::uint8_t> in) {
  // Once every buffered byte is consumed the buffer is reset, not grown. Input that is only partly
  // consumed stays, and the new bytes follow it.
  if (pos_ > 0 && pos_ == in_.size()) {
    in_.clear();
    pos_ = 0;
  }
  in_.insert(in_.end(), in.begin(), in.end());
}

base::Result<ChunkOpener::State> ChunkOpener::Next(Bytes& payload) {
  // After the end marker every call returns kEnd.
  if (ended_) return State::kEnd;
  size_t tag = ctx_ ? kTag : 0;
  // haveSize_ keeps the decoded size across kNeedMore returns, so padding and mask are drawn once
  // per chunk even when the body arrives in pieces.
  if (!haveSize_) {
    if (in_.size() - pos_ < 2) return State::kNeedMore;
    padding_ = (options_ & kGlobalPadding) && shake_ ? shake_->Next() % 64 : 0;
    std::uint16_t mask = shake_ ? shake_->Next() : 0;
    size_ = static_cast<std::uint16_t>((in_[pos_] << 8 | in_[pos_ + 1]) ^ mask);
    pos_ += 2;
    haveSize_ = true;
    // A size below tag plus padding cannot hold the parts it claims to contain.
    if (size_ < tag + padding_) return base::Fail("vmess: bad chunk length");
    // A size equal to tag plus padding has an empty payload: the marker SealEnd writes.
    if (size_ == tag + padding_) {
      ended_ = true;
      return State::kEnd;
    }
  }
  if (in_.size() - pos_ < size_) return State::kNeedMore;
  // body leaves out the trailing padding, but pos_ later moves past the whole size, padding
  // included.
  std::span<const std::uint8_t> body(in_.data() + pos_, size_ - padding_);
  payload.resize(body.size() - tag);
  if (ctx_) {
    std::uint8_t nonce[12];
    chunkNonce(nonce, count_++, iv_);
    int len = 0;
    EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(ctx_, payload.data(), &len, body.data(), static_cast<int>(payload.size()));
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16,
                        const_cast<std::uint8_t*>(body.data() + payload.size()));
    if (EVP_DecryptFinal_ex(ctx_, payload.data() + len, &len) != 1)
      return base::Fail("vmess: a chunk does not open");
  } else {
    std::copy(body.begin(), body.end(), payload.begin());
  }
  pos_ += size_;
  haveSize_ = false;
  // Keep the buffer from growing without bound on a long stream.
  if (pos_ > 64 * 1024) {
    // payload has already been copied out of body, so erasing the consumed front does not change
    // it.
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  return State::kChunk;
}

}  // namespace borvanek::engine::outbound::vmess
