// The subkey derivation runs once per datagram: it uses SHA-1's own state (on the stack, nothing
// looked up or allocated) rather than the generic key derivation interface, which looks the
// digest and the MAC up by name and allocates contexts on every call. That interface counts
// as deprecated in OpenSSL 3; the functions stay and are what the fast path needs.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "engine/outbound/shadowsocks/aead.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <initializer_list>
#include <stdexcept>

namespace borvanek::engine::outbound::shadowsocks {
namespace {

// Fetched once for the process: the built-in EVP_aes_256_gcm() and friends look their
// implementation up by name again at every context set-up, which a connection pays twice.
const EVP_CIPHER* fetched(const char* name, const EVP_CIPHER* builtin) {
  // EVP_CIPHER_fetch returns null when the default provider has no such cipher; in that case the
  // built-in pointer is returned instead, so this helper does not return null. The result is kept
  // in the function-local statics of evpCipher for the life of the process.
  const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  return c ? c : builtin;
}

// The statics are initialised once, at the first call, under the language's thread-safe rule for
// local statics. Both ChaCha variants map to ChaCha20-Poly1305, because XChaCha20 is built on top
// of it through HChaCha20 in extend and keyed.
const EVP_CIPHER* evpCipher(Cipher c) {
  static const EVP_CIPHER* aes128 = fetched("AES-128-GCM", EVP_aes_128_gcm());
  static const EVP_CIPHER* aes256 = fetched("AES-256-GCM", EVP_aes_256_gcm());
  static const EVP_CIPHER* chacha = fetched("ChaCha20-Poly1305", EVP_chacha20_poly1305());
  switch (c) {
    case Cipher::kAes128Gcm:
      return aes128;
    case Cipher::kAes256Gcm:
      return aes256;
    case Cipher::kChacha20Poly1305:
    case Cipher::kXChacha20Poly1305:
      return chacha;
  }
  return nullptr;
}

// The cipher and direction are set first with no key, and the IV length is set to 12 before any IV
// is given. The nonce itself is supplied later, per operation, by SealAt, OpenAt or keyed. An
// empty key, as PacketCipher passes, leaves the context unkeyed. Any failure frees the context and
// throws std::bad_alloc.
EVP_CIPHER_CTX* makeCtx(Cipher c, std::span<const std::uint8_t> key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // XChaCha20 sets its key per operation, a datagram's context with each datagram.
  const std::uint8_t* k = c == Cipher::kXChacha20Poly1305 || key.empty() ? nullptr : key.data();
  if (!ctx || EVP_CipherInit_ex(ctx, evpCipher(c), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      (k && EVP_CipherInit_ex(ctx, nullptr, nullptr, k, nullptr, encrypt) != 1)) {
    EVP_CIPHER_CTX_free(ctx);
    throw std::bad_alloc();
  }
  return ctx;
}

// The callers here only pass n = 16, 12, 8 or 7, so both shift counts stay between 7 and 25.
inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// One ChaCha quarter round on the four state words at indices a to d: add, xor, then rotate by 16,
// 12, 8 and 7.
inline void quarterRound(std::uint32_t* s, int a, int b, int c, int d) {
  s[a] += s[b];
  s[d] = rotl(s[d] ^ s[a], 16);
  s[c] += s[d];
  s[b] = rotl(s[b] ^ s[c], 12);
  s[a] += s[b];
  s[d] = rotl(s[d] ^ s[a], 8);
  s[c] += s[d];
  s[b] = rotl(s[b] ^ s[c], 7);
}

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

}  // namespace

// The state is four fixed words, then eight key words, then four nonce words, all little-endian.
// The loop runs ten column-plus-diagonal double rounds, which is 20 rounds. The output is words
// 0–3 and 12–15 of the state, with no feed-forward of the input state. Every key byte is read into
// s before out is written, so out may alias key, as keyed() relies on.
void HChaCha20(const std::uint8_t* key, const std::uint8_t* nonce, std::uint8_t* out) {
  std::uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) s[4 + i] = le32(key + 4 * i);
  for (int i = 0; i < 4; ++i) s[12 + i] = le32(nonce + 4 * i);
  for (int i = 0; i < 10; ++i) {
    quarterRound(s, 0, 4, 8, 12);
    quarterRound(s, 1, 5, 9, 13);
    quarterRound(s, 2, 6, 10, 14);
    quarterRound(s, 3, 7, 11, 15);
    quarterRound(s, 0, 5, 10, 15);
    quarterRound(s, 1, 6, 11, 12);
    quarterRound(s, 2, 7, 8, 13);
    quarterRound(s, 3, 4, 9, 14);
  }
  const int words[8] = {0, 1, 2, 3, 12, 13, 14, 15};
  for (int i = 0; i < 8; ++i)
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(s[words[i]] >> (8 * b));
}

// Only AES-128-GCM uses 16 bytes; every other cipher uses 32. The salt length is taken from this
// same value.
size_t KeySize(Cipher c) { return c == Cipher::kAes128Gcm ? 16 : 32; }

size_t NonceSize(Cipher c) { return c == Cipher::kXChacha20Poly1305 ? 24 : 12; }

// Each round hashes the previous digest followed by the password; the first round hashes the
// password alone. Example for size 32: D1 = MD5(pw), D2 = MD5(D1‖pw), key = D1‖D2. Size 16 needs
// one round, and size 0 returns an empty key.
Bytes DeriveKey(std::string_view password, size_t size) {
  Bytes key;
  Bytes prev;
  while (key.size() < size) {
    Bytes input = prev;
    input.insert(input.end(), password.begin(), password.end());
    std::uint8_t md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(input.data(), input.size(), md, &len, EVP_md5(), nullptr);
    prev.assign(md, md + len);
    key.insert(key.end(), prev.begin(), prev.end());
  }
  key.resize(size);
  return key;
}

namespace {

// HMAC-SHA1 of the concatenated parts under key (at most one block long, as every key here is).
void hmacSha1(std::span<const std::uint8_t> key,
              std::initializer_list<std::span<const std::uint8_t>> parts, std::uint8_t* out) {
  // The key is zero-padded into one SHA-1 block, so it must be at most 64 bytes long; subkeySha1
  // checks this for every caller. The inner hash is SHA1(ipad‖parts…) and the outer hash is
  // SHA1(opad‖inner).
  std::uint8_t pad[SHA_CBLOCK] = {};
  std::memcpy(pad, key.data(), key.size());
  for (auto& b : pad) b ^= 0x36;
  SHA_CTX ctx;
  SHA1_Init(&ctx);
  SHA1_Update(&ctx, pad, sizeof pad);
  for (auto part : parts) SHA1_Update(&ctx, part.data(), part.size());
  std::uint8_t inner[SHA_DIGEST_LENGTH];
  SHA1_Final(inner, &ctx);
  // Xoring with 0x36^0x5c turns the inner pad into the outer pad in place, without copying the key
  // again.
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  SHA1_Init(&ctx);
  SHA1_Update(&ctx, pad, sizeof pad);
  SHA1_Update(&ctx, inner, sizeof inner);
  SHA1_Final(out, &ctx);
  // Both the pad and the SHA state are derived from the key, so they are wiped before returning.
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(&ctx, sizeof ctx);
}

// HKDF-SHA1 (RFC 5869) with the info "ss-subkey": out gets out.size() bytes (at most 40).
void subkeySha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                std::span<std::uint8_t> out) {
  static const std::uint8_t kInfo[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
  // The salt keys the extract step and prk keys the expand step, so both must fit one block. out
  // may be at most two SHA-1 outputs, which is 40 bytes. This one message is thrown for any of the
  // three limits.
  if (key.size() > SHA_CBLOCK || salt.size() > SHA_CBLOCK || out.size() > 2 * SHA_DIGEST_LENGTH)
    throw std::runtime_error("HKDF: key or salt too long");
  std::uint8_t prk[SHA_DIGEST_LENGTH], t[2 * SHA_DIGEST_LENGTH];
  // Extract computes PRK = HMAC(salt, key). Expand computes T1 = HMAC(PRK, info‖1), and T2 =
  // HMAC(PRK, T1‖info‖2) only when more than 20 bytes are wanted. Example: a 32-byte key takes T1
  // plus the first 12 bytes of T2; a 16-byte key takes the first 16 bytes of T1, and T2 is never
  // computed.
  hmacSha1(salt, {key}, prk);
  const std::uint8_t one = 1, two = 2;
  hmacSha1(prk, {kInfo, std::span(&one, 1)}, t);
  if (out.size() > SHA_DIGEST_LENGTH)
    hmacSha1(prk, {std::span(t, SHA_DIGEST_LENGTH), kInfo, std::span(&two, 1)},
             t + SHA_DIGEST_LENGTH);
  std::memcpy(out.data(), t, out.size());
  OPENSSL_cleanse(prk, sizeof prk);
  OPENSSL_cleanse(t, sizeof t);
}

}  // namespace

Bytes Subkey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt) {
  // The subkey has the same length as the master key.
  Bytes out(key.size());
  subkeySha1(key, salt, out);
  return out;
}

// The contexts are keyed once here with the subkey. XChaCha20 is the exception: makeCtx leaves its
// key unset, and key_ keeps the subkey so that extend can derive a fresh key for each nonce.
Aead::Aead(Cipher c, std::span<const std::uint8_t> subkey, Side side)
    : cipher_(c),
      enc_(side != Side::kOpen ? makeCtx(c, subkey, true) : nullptr),
      dec_(side != Side::kSeal ? makeCtx(c, subkey, false) : nullptr) {
  if (c == Cipher::kXChacha20Poly1305) key_.assign(subkey.begin(), subkey.end());
}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

// Little-endian increment across NonceSize bytes: the carry moves on only while a byte wraps to
// zero. Example: FF 00 … becomes 00 01 …. If every byte wraps, the nonce returns to zero.
void Aead::incrementNonce() {
  for (size_t i = 0; i < NonceSize(cipher_); ++i)
    if (++nonce_[i] != 0) break;
}

// The ChaCha20 key is HChaCha20(key_, nonce[0..16)). The 12-byte IV is four zero bytes followed by
// nonce[16..24), so nonce must hold 24 bytes.
void Aead::extend(std::span<const std::uint8_t> nonce, std::uint8_t key[32], std::uint8_t iv[12]) {
  HChaCha20(key_.data(), nonce.data(), key);
  std::memset(iv, 0, 4);
  std::memcpy(iv + 4, nonce.data() + 16, 8);
}

void Aead::Seal(std::span<const std::uint8_t> plain, Bytes& out) {
  // The current counter is used before it is advanced, so the first seal of a stream uses nonce
  // zero.
  SealAt(std::span<const std::uint8_t>(nonce_, NonceSize(cipher_)), plain, out);
  incrementNonce();
}

bool Aead::Open(std::span<const std::uint8_t> sealed, std::uint8_t* out) {
  // After a failed open the counter stays where it was.
  if (!OpenAt(std::span<const std::uint8_t>(nonce_, NonceSize(cipher_)), sealed, out)) return false;
  incrementNonce();
  return true;
}

void Aead::SealAt(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> plain,
                  Bytes& out) {
  // Output is appended to out as ciphertext followed by the 16-byte tag at at + plain.size(). Both
  // AEADs here are stream modes, so the ciphertext is as long as plain and Final adds no bytes.
  size_t at = out.size();
  out.resize(at + plain.size() + kTagSize);
  int len = 0;
  if (cipher_ == Cipher::kXChacha20Poly1305) {
    std::uint8_t key[32], iv[12];
    extend(nonce, key, iv);
    EVP_EncryptInit_ex(enc_, nullptr, nullptr, key, iv);
  } else {
    // A null cipher and key keep what the constructor set; only the nonce changes, which restarts
    // the AEAD state for a new message.
    EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce.data());
  }
  EVP_EncryptUpdate(enc_, out.data() + at, &len, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(enc_, out.data() + at + len, &len);
  EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + at + plain.size());
}

bool Aead::OpenAt(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> sealed,
                  std::uint8_t* out) {
  // Input shorter than one tag is rejected before the context is touched.
  if (sealed.size() < kTagSize) return false;
  size_t n = sealed.size() - kTagSize;
  int len = 0;
  if (cipher_ == Cipher::kXChacha20Poly1305) {
    std::uint8_t key[32], iv[12];
    extend(nonce, key, iv);
    EVP_DecryptInit_ex(dec_, nullptr, nullptr, key, iv);
  } else {
    EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce.data());
  }
  // The expected tag must be set before decryption. DecryptFinal_ex then checks it and returns a
  // value other than 1 on mismatch. out needs room for n bytes.
  EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kTagSize,
                      const_cast<std::uint8_t*>(sealed.data() + n));
  if (EVP_DecryptUpdate(dec_, out, &len, sealed.data(), static_cast<int>(n)) != 1) return false;
  return EVP_DecryptFinal_ex(dec_, out + len, &len) == 1;
}

// salt_ is declared before aead_, so it is filled first. Only the sealing context is created.
Encryptor::Encryptor(Cipher c, std::span<const std::uint8_t> key,
                     std::span<const std::uint8_t> salt)
    : salt_(salt.begin(), salt.end()), aead_(c, Subkey(key, salt), Aead::Side::kSeal) {}

// The salt is emitted even when data is empty, but only on the first call. Each chunk is a sealed
// 2-byte length (18 bytes) followed by the sealed payload (n + 16), and uses two nonces. Example
// with a 32-byte salt and 20000 bytes: chunks of 16383 and 3617 bytes give 32 + 18 + 16399 + 18 +
// 3633 = 20100 bytes, and the counter advances by 4.
void Encryptor::Seal(std::span<const std::uint8_t> data, Bytes& out) {
  if (!saltSent_) {
    out.insert(out.end(), salt_.begin(), salt_.end());
    saltSent_ = true;
  }
  while (!data.empty()) {
    size_t n = std::min(data.size(), kMaxPayload);
    std::uint8_t len[2] = {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    aead_.Seal(len, out);
    aead_.Seal(data.first(n), out);
    data = data.subspan(n);
  }
}

Decryptor::Decryptor(Cipher c, std::span<const std::uint8_t> key)
    : cipher_(c), key_(key.begin(), key.end()) {}

// The next unit of the stream: the salt, a sealed length, or a sealed payload.
size_t Decryptor::unitSize() const {
  // Before a salt has been read, the next unit is the salt of KeySize bytes. After that, units
  // alternate between a sealed length of 2 + 16 = 18 bytes and a sealed payload of pending_ + 16
  // bytes.
  if (!aead_) return KeySize(cipher_);
  return (pending_ == 0 ? 2 : pending_) + kTagSize;
}

// sink(n) gives where the next n bytes of plaintext go.
template <class Sink>
base::Status Decryptor::open(std::span<const std::uint8_t> unit, Sink& sink) {
  // The first unit is the salt, and it only creates aead_ with the stream's subkey. A length unit
  // is read as big-endian; zero or anything over 0x3FFF is rejected. Example: 01 00 gives 256, so
  // the next unit is 272 bytes. A payload unit is opened into sink(pending_), and pending_ then
  // returns to zero.
  if (!aead_) {
    aead_ = std::make_unique<Aead>(cipher_, Subkey(key_, unit), Aead::Side::kOpen);
  } else if (pending_ == 0) {
    std::uint8_t len[2];
    if (!aead_->Open(unit, len))
      return base::Fail("shadowsocks: authentication failed (wrong password or method?)");
    pending_ = size_t{len[0]} << 8 | len[1];
    if (pending_ == 0 || pending_ > kMaxPayload) return base::Fail("shadowsocks: bad chunk length");
  } else {
    if (!aead_->Open(unit, sink(pending_))) return base::Fail("shadowsocks: authentication failed");
    pending_ = 0;
  }
  return {};
}

// Units are processed in two phases. First, a unit held in buf_ from an earlier call is completed
// with bytes from in and opened. Then every whole unit is opened directly from in, and the
// remainder is kept. Example with AES-256-GCM, feeding 40 bytes: the 32-byte salt is opened in
// place, and 8 bytes stay held. A later 20-byte feed adds 10 bytes to complete the length unit,
// then carries on with the remaining 10.
template <class Sink>
base::Status Decryptor::feed(std::span<const std::uint8_t> in, Sink& sink) {
  // Units are opened where they lie in the input; only a unit split across reads is put
  // together here, so a bulk read is not copied once more before it is decrypted.
  while (!buf_.empty()) {
    size_t need = unitSize() - buf_.size();
    size_t take = std::min(need, in.size());
    buf_.insert(buf_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
    in = in.subspan(take);
    if (take < need) return {};
    if (auto st = open(buf_, sink); !st) return st;
    buf_.clear();
  }
  for (size_t unit; in.size() >= (unit = unitSize()); in = in.subspan(unit))
    if (auto st = open(in.first(unit), sink); !st) return st;
  buf_.assign(in.begin(), in.end());
  // A large unit's room is not kept for the connection's life.
  if (buf_.empty() && buf_.capacity() > 4096) buf_ = Bytes();
  return {};
}

base::Status Decryptor::Feed(std::span<const std::uint8_t> in, Bytes& out) {
  // Each payload enlarges out by exactly its length and is decrypted straight into the new tail.
  auto sink = [&out](size_t n) {
    size_t at = out.size();
    out.resize(at + n);
    return out.data() + at;
  };
  return feed(in, sink);
}

base::Status Decryptor::FeedInto(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                 size_t& written) {
  written = 0;
  // The plaintext is always shorter than the bytes it came from, because salt, lengths and tags
  // are dropped, so in.size() + Held() is enough room. The sink hands out consecutive regions, and
  // written ends up as the sum of the payload lengths.
  if (out.size() < in.size() + buf_.size())
    return base::Fail("shadowsocks: no room for the plaintext");
  auto sink = [&](size_t n) {
    std::uint8_t* at = out.data() + written;
    written += n;
    return at;
  };
  return feed(in, sink);
}

PacketCipher::PacketCipher(Cipher c, std::span<const std::uint8_t> key)
    : cipher_(c), key_(key.begin(), key.end()) {}

PacketCipher::~PacketCipher() = default;

// The context slot is chosen by cipher value (0–3) and direction, and it is created unkeyed once
// per thread. Each datagram then rekeys it with its own subkey and nonce zero. The pointer
// returned is shared, so it must be used before the next keyed call for the same cipher and
// direction on that thread. sub has 32 bytes, so key_ must be at most 32 bytes long.
EVP_CIPHER_CTX* PacketCipher::keyed(std::span<const std::uint8_t> salt, bool encrypt) {
  struct Free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  // [cipher][encrypt]: made at a thread's first datagram of that kind, freed when it ends.
  thread_local std::unique_ptr<EVP_CIPHER_CTX, Free> contexts[4][2];
  auto& ctx = contexts[static_cast<int>(cipher_)][encrypt];
  if (!ctx) ctx.reset(makeCtx(cipher_, {}, encrypt));
  static const std::uint8_t kZeroNonce[24] = {};
  std::uint8_t sub[32];
  subkeySha1(key_, salt, std::span<std::uint8_t>(sub, key_.size()));
  // XChaCha20 with the nonce zero: ChaCha20-Poly1305 under HChaCha20(subkey, zero) with the
  // 12-byte nonce zero.
  if (cipher_ == Cipher::kXChacha20Poly1305) HChaCha20(sub, kZeroNonce, sub);
  int ok = EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, sub, kZeroNonce, encrypt);
  OPENSSL_cleanse(sub, sizeof sub);
  if (ok != 1) throw std::runtime_error("cipher key setup failed");
  return ctx.get();
}

void PacketCipher::Seal(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> payload,
                        Bytes& out) {
  EVP_CIPHER_CTX* ctx = keyed(salt, true);
  // out is replaced, not appended to: it becomes salt, then ciphertext, then tag. Example:
  // AES-128-GCM with a 16-byte salt and a 100-byte payload gives 132 bytes. Any OpenSSL failure
  // throws.
  out.resize(salt.size() + payload.size() + kTagSize);
  std::memcpy(out.data(), salt.data(), salt.size());
  std::uint8_t* at = out.data() + salt.size();
  int len = 0;
  if (EVP_EncryptUpdate(ctx, at, &len, payload.data(), static_cast<int>(payload.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, at + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, at + payload.size()) != 1)
    throw std::runtime_error("datagram seal failed");
}

bool PacketCipher::Open(std::span<const std::uint8_t> packet, Bytes& out) {
  // The salt is the first KeySize bytes of the packet. A packet holding only salt and tag opens to
  // an empty payload. out is resized to n even when authentication fails.
  size_t saltSize = KeySize(cipher_);
  if (packet.size() < saltSize + kTagSize) return false;
  EVP_CIPHER_CTX* ctx = keyed(packet.first(saltSize), false);
  size_t n = packet.size() - saltSize - kTagSize;
  const std::uint8_t* sealed = packet.data() + saltSize;
  out.resize(n);
  int len = 0;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize,
                             const_cast<std::uint8_t*>(sealed + n)) == 1 &&
         EVP_DecryptUpdate(ctx, out.data(), &len, sealed, static_cast<int>(n)) == 1 &&
         EVP_DecryptFinal_ex(ctx, out.data() + len, &len) == 1;
}

// Requests larger than the store go straight to RAND_bytes. Smaller requests are served from the
// unused tail of the store, starting at offset 1024 − left. Example: taking 32 bytes from a full
// store uses offsets 0–31 and leaves 992. When fewer bytes are left than asked for, the whole
// store is refilled and the leftover bytes are overwritten. A failed refill leaves left unchanged,
// so the next call tries again. This exact message is what the outbound test expects.
void DatagramRandom(std::span<std::uint8_t> out) {
  struct Store {
    std::uint8_t bytes[1024];
    size_t left = 0;
    ~Store() { OPENSSL_cleanse(bytes, sizeof bytes); }
  };
  thread_local Store store;
  if (out.size() > sizeof store.bytes) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
      throw std::runtime_error(
          "no random bytes for the Shadowsocks salt (the system's random source failed)");
    return;
  }
  if (out.size() > store.left) {
    if (RAND_bytes(store.bytes, sizeof store.bytes) != 1)
      throw std::runtime_error(
          "no random bytes for the Shadowsocks salt (the system's random source failed)");
    store.left = sizeof store.bytes;
  }
  std::uint8_t* from = store.bytes + sizeof store.bytes - store.left;
  std::memcpy(out.data(), from, out.size());
  // Each byte handed out is wiped from the store, and the destructor wipes the rest when the
  // thread ends.
  OPENSSL_cleanse(from, out.size());
  store.left -= out.size();
}

// A new Aead starts its counter at zero, so this produces the same salt‖ciphertext‖tag layout as
// PacketCipher::Seal, but creates and frees a context on every call.
Bytes SealPacket(Cipher c, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> payload) {
  Bytes out(salt.begin(), salt.end());
  Aead aead(c, Subkey(key, salt), Aead::Side::kSeal);
  aead.Seal(payload, out);
  return out;
}

std::optional<Bytes> OpenPacket(Cipher c, std::span<const std::uint8_t> key,
                                std::span<const std::uint8_t> packet) {
  size_t saltSize = KeySize(c);
  // Returns nullopt for a packet shorter than salt plus tag, and for a packet that fails
  // authentication.
  if (packet.size() < saltSize + kTagSize) return std::nullopt;
  Aead aead(c, Subkey(key, packet.first(saltSize)), Aead::Side::kOpen);
  Bytes out(packet.size() - saltSize - kTagSize);
  if (!aead.Open(packet.subspan(saltSize), out.data())) return std::nullopt;
  return out;
}

}  // namespace borvanek::engine::outbound::shadowsocks
