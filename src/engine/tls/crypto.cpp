/*
 * Implements the TLS 1.3 key schedule and record protection on OpenSSL's libcrypto. HMAC feeds
 * HKDF-Extract and HKDF-Expand-Label, and DeriveHandshakeSecrets and DeriveApplicationSecrets
 * chain these from the early secret through the handshake secret to the master secret. Transcript
 * holds messages until the suite's hash is known, then hashes as messages arrive. RecordCipher
 * owns one AEAD context; Init derives its key and IV from a traffic secret and must run before
 * Seal or Open, and seq_ gives each record its own nonce.
 */
#include "engine/tls/crypto.h"

#include <openssl/hmac.h>

#include <cstring>
#include <stdexcept>

namespace borvanek::engine::tls {

// The range 0x1301..0x1303 covers exactly the three Suite values.
bool IsTls13Suite(std::uint16_t id) { return id >= 0x1301 && id <= 0x1303; }

const EVP_MD* SuiteHash(Suite s) {
  // Only AES-256-GCM hashes with SHA-384; the other two suites use SHA-256.
  return s == Suite::kAes256GcmSha384 ? EVP_sha384() : EVP_sha256();
}

// Only AES-128-GCM takes a 16-byte key; AES-256-GCM and ChaCha20-Poly1305 both take 32.
size_t SuiteKeySize(Suite s) { return s == Suite::kAes128GcmSha256 ? 16 : 32; }

Bytes Hmac(const EVP_MD* md, ByteView key, ByteView data) {
  // Sized for the largest digest, then cut to what HMAC reports, e.g. 32 bytes for SHA-256 or 48
  // for SHA-384.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  if (!HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
            &len))
    throw std::runtime_error("HMAC failed");
  out.resize(len);
  return out;
}

Bytes Hash(const EVP_MD* md, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  if (!EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr))
    throw std::runtime_error("digest failed");
  out.resize(len);
  return out;
}

Bytes HkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm) {
  Bytes zeros(static_cast<size_t>(EVP_MD_get_size(md)), 0);
  // An empty salt stands for a hash-length string of zeros, as HKDF-Extract defines.
  if (salt.empty()) salt = zeros;
  return Hmac(md, salt, ikm);
}

Bytes HkdfExpandLabel(const EVP_MD* md, ByteView secret, std::string_view label, ByteView context,
                      size_t length) {
  // HkdfLabel: uint16 length, opaque label<7..255> = "tls13 " + label, opaque context<0..255>.
  Bytes info;
  info.push_back(static_cast<std::uint8_t>(length >> 8));
  info.push_back(static_cast<std::uint8_t>(length));
  // The label's length byte counts the six-byte "tls13 " prefix, so "key" gives 9.
  info.push_back(static_cast<std::uint8_t>(6 + label.size()));
  for (char c : std::string_view("tls13 ")) info.push_back(static_cast<std::uint8_t>(c));
  for (char c : label) info.push_back(static_cast<std::uint8_t>(c));
  info.push_back(static_cast<std::uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  // HKDF-Expand: T(i) = HMAC(secret, T(i-1) | info | i).
  Bytes out, t;
  // Each round adds one hash-length block; a 12-byte IV under SHA-256 needs one round and resize
  // trims 32 to 12. The counter is one byte, so length must stay within 255 blocks.
  for (std::uint8_t i = 1; out.size() < length; ++i) {
    Bytes block = t;
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = Hmac(md, secret, block);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(length);
  return out;
}

Bytes DeriveSecret(const EVP_MD* md, ByteView secret, std::string_view label,
                   ByteView transcriptHash) {
  // The output always has the hash's length.
  return HkdfExpandLabel(md, secret, label, transcriptHash,
                         static_cast<size_t>(EVP_MD_get_size(md)));
}

Transcript::~Transcript() { EVP_MD_CTX_free(ctx_); }

void Transcript::Start(const EVP_MD* md) {
  md_ = md;
  // Start may run again; it drops any earlier context before feeding the queued bytes, so messages
  // added before the suite was known still count.
  EVP_MD_CTX_free(ctx_);
  ctx_ = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx_, md, nullptr);
  EVP_DigestUpdate(ctx_, pending_.data(), pending_.size());
  pending_.clear();
}

void Transcript::Add(ByteView message) {
  // Before Start, bytes queue in pending_ instead of being hashed.
  if (ctx_)
    EVP_DigestUpdate(ctx_, message.data(), message.size());
  else
    pending_.insert(pending_.end(), message.begin(), message.end());
}

Bytes Transcript::Current() const {
  if (!ctx_) throw std::logic_error("transcript hash not started");
  // Finalizing a copy leaves ctx_ open, so later Add calls keep extending the same running hash.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, ctx_);
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EVP_DigestFinal_ex(copy, out.data(), &len);
  EVP_MD_CTX_free(copy);
  out.resize(len);
  return out;
}

void Transcript::RestartAfterRetry() {
  // Called with only ClientHello1 in the transcript. For SHA-256 the synthetic message is 254, 0,
  // 0, 32 and then the 32-byte hash; Start with an empty pending_ resets the context before it is
  // added.
  Bytes h = Current();
  // message_hash handshake message: type 254, 24-bit length, Hash(ClientHello1).
  Bytes synthetic = {254, 0, 0, static_cast<std::uint8_t>(h.size())};
  synthetic.insert(synthetic.end(), h.begin(), h.end());
  Start(md_);
  Add(synthetic);
}

Bytes EarlySecret(const EVP_MD* md, ByteView psk) {
  Bytes zeros(static_cast<size_t>(EVP_MD_get_size(md)), 0);
  // Without a PSK the input keying material is a hash-length string of zeros; the empty salt also
  // becomes zeros in HkdfExtract.
  return HkdfExtract(md, {}, psk.empty() ? ByteView(zeros) : psk);
}

void DeriveHandshakeSecrets(const EVP_MD* md, ByteView psk, ByteView shared, ByteView helloHash,
                            Secrets& out) {
  Bytes early = EarlySecret(md, psk);
  // The "derived" steps use the hash of no messages as their context.
  Bytes empty = Hash(md, {});
  Bytes derived = DeriveSecret(md, early, "derived", empty);
  Bytes handshake = HkdfExtract(md, derived, shared);
  out.clientHandshake = DeriveSecret(md, handshake, "c hs traffic", helloHash);
  out.serverHandshake = DeriveSecret(md, handshake, "s hs traffic", helloHash);
  Bytes derived2 = DeriveSecret(md, handshake, "derived", empty);
  // With no further key input, the master secret is extracted from a hash-length string of zeros.
  Bytes zeros(static_cast<size_t>(EVP_MD_get_size(md)), 0);
  out.master = HkdfExtract(md, derived2, zeros);
}

void DeriveApplicationSecrets(const EVP_MD* md, const Secrets& in, ByteView finishedHash,
                              Secrets& out) {
  out.clientApplication = DeriveSecret(md, in.master, "c ap traffic", finishedHash);
  out.serverApplication = DeriveSecret(md, in.master, "s ap traffic", finishedHash);
}

Bytes FinishedMac(const EVP_MD* md, ByteView baseKey, ByteView transcriptHash) {
  // The finished key comes from the base key (the traffic secret of the side sending Finished);
  // the MAC is then over the transcript hash.
  Bytes key =
      HkdfExpandLabel(md, baseKey, "finished", {}, static_cast<size_t>(EVP_MD_get_size(md)));
  return Hmac(md, key, transcriptHash);
}

TrafficKey DeriveTrafficKey(Suite s, ByteView secret) {
  const EVP_MD* md = SuiteHash(s);
  // All three AEADs take a 12-byte IV.
  return {HkdfExpandLabel(md, secret, "key", {}, SuiteKeySize(s)),
          HkdfExpandLabel(md, secret, "iv", {}, 12)};
}

RecordCipher::~RecordCipher() { EVP_CIPHER_CTX_free(ctx_); }

void RecordCipher::Init(Suite s, ByteView secret) {
  suite_ = s;
  TrafficKey k = DeriveTrafficKey(s, secret);
  key_ = std::move(k.key);
  iv_ = std::move(k.iv);
  // A new secret restarts the sequence at zero, and direction_ = -1 makes the next start load the
  // new key.
  seq_ = 0;
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* c = s == Suite::kAes128GcmSha256   ? EVP_aes_128_gcm()
                        : s == Suite::kAes256GcmSha384 ? EVP_aes_256_gcm()
                                                       : EVP_chacha20_poly1305();
  // Only the cipher is chosen here; key and IV are given per record in start, and -1 keeps the
  // current direction.
  if (!EVP_CipherInit_ex(ctx_, c, nullptr, nullptr, nullptr, -1))
    throw std::runtime_error("cipher init failed");
  direction_ = -1;
}

bool RecordCipher::start(int enc) {
  std::uint8_t iv[12];
  nonce(iv);
  // The key schedule runs once per direction; later records change only the nonce.
  const std::uint8_t* key = direction_ == enc ? nullptr : key_.data();
  if (!EVP_CipherInit_ex(ctx_, nullptr, nullptr, key, iv, enc)) return false;
  direction_ = enc;
  return true;
}

void RecordCipher::nonce(std::uint8_t out[12]) const {
  std::memcpy(out, iv_.data(), 12);
  // The 64-bit sequence number is XORed big-endian into the last 8 IV bytes: seq 0x0102 XORs 0x02
  // into out[11] and 0x01 into out[10].
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
}

void RecordCipher::Seal(ContentType type, ByteView plain, Bytes& out, size_t padding) {
  // Inner plaintext is the content, one type byte and the padding zeros; 100 bytes with no padding
  // give inner 101, len 117 and a 122-byte record.
  size_t inner = plain.size() + 1 + padding;
  size_t len = inner + kTagSize;
  size_t at = out.size();
  out.resize(at + kRecordHeader + len);
  std::uint8_t* h = out.data() + at;
  // The outer header always says application_data with version 0x0303; the real type travels
  // encrypted, and these 5 bytes are the AAD.
  h[0] = kApplicationData;
  h[1] = 3;
  h[2] = 3;
  h[3] = static_cast<std::uint8_t>(len >> 8);
  h[4] = static_cast<std::uint8_t>(len);
  std::uint8_t* body = h + kRecordHeader;
  // The type byte and padding are placed first, right after where plain's ciphertext will land, so
  // the second update can encrypt them in place.
  body[plain.size()] = type;
  std::memset(body + plain.size() + 1, 0, padding);
  // The plaintext is encrypted straight from the caller's bytes into the record (no copy
  // first), then the type byte and padding.
  int n = 0, m = 0, f = 0;
  // The header goes in as AAD (null output) before any data. With empty plain the trailing bytes
  // encrypt at the body's start; the 16-byte tag is written after inner.
  if (!start(1) || !EVP_CipherUpdate(ctx_, nullptr, &n, h, kRecordHeader) ||
      (!plain.empty() &&
       !EVP_CipherUpdate(ctx_, body, &n, plain.data(), static_cast<int>(plain.size()))) ||
      !EVP_CipherUpdate(ctx_, body + (plain.empty() ? 0 : n), &m, body + plain.size(),
                        static_cast<int>(inner - plain.size())) ||
      !EVP_CipherFinal_ex(ctx_, body + inner, &f) ||
      !EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, body + inner))
    throw std::runtime_error("record encryption failed");
  // The sequence advances only after a whole record sealed; any failure throws first.
  ++seq_;
}

std::optional<RecordCipher::Opened> RecordCipher::Open(ByteView header,
                                                       std::span<std::uint8_t> body) {
  // A body needs at least one inner byte (the type) plus the tag, and the header must be exactly 5
  // bytes.
  if (body.size() < kTagSize + 1 || header.size() != kRecordHeader) return std::nullopt;
  size_t inner = body.size() - kTagSize;
  int n = 0;
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, body.data() + inner, kTagSize);
  // Decryption is in place over the inner bytes; the tag is handed over before Final, which fails
  // on a mismatch.
  if (!start(0) || !EVP_CipherUpdate(ctx_, nullptr, &n, header.data(), kRecordHeader) ||
      !EVP_CipherUpdate(ctx_, body.data(), &n, body.data(), static_cast<int>(inner)) ||
      !EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) ||
      !EVP_CipherFinal_ex(ctx_, body.data() + n, &n))
    return std::nullopt;
  // seq_ advances only after the tag matched.
  ++seq_;
  // The real type is the last non-zero byte; zeros after it are padding.
  while (inner > 0 && body[inner - 1] == 0) --inner;
  // An inner plaintext of only zeros has no type byte and is rejected.
  if (inner == 0) return std::nullopt;
  return Opened{static_cast<ContentType>(body[inner - 1]), inner - 1};
}

}  // namespace borvanek::engine::tls
