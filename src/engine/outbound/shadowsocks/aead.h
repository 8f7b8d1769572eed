// Shadowsocks AEAD wire format, without I/O.
//
// Stream: the sender's random salt, then chunks; each chunk is the sealed 2-byte big-endian
// payload length (at most 0x3FFF) followed by the sealed payload. Every seal and open uses the
// session subkey HKDF-SHA1(key, salt, "ss-subkey") and a 12-byte little-endian counter nonce
// that starts at zero and grows by one per operation. Datagram: a fresh salt, then the whole
// payload sealed once with nonce zero. The key comes from the password through the
// MD5-based EVP_BytesToKey derivation. XChaCha20-Poly1305 uses a 24-byte counter nonce.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace borvanek::engine::outbound::shadowsocks {

using Bytes = std::vector<std::uint8_t>;

enum class Cipher { kAes128Gcm, kAes256Gcm, kChacha20Poly1305, kXChacha20Poly1305 };

inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMaxPayload = 0x3FFF;

// Key (and salt) length of the cipher: 16 or 32 bytes.
size_t KeySize(Cipher c);
// Nonce length: 24 for XChaCha20-Poly1305, 12 otherwise.
size_t NonceSize(Cipher c);

// DeriveKey turns the password into the master key (EVP_BytesToKey with MD5, no salt).
Bytes DeriveKey(std::string_view password, size_t size);

// Subkey is HKDF-SHA1 over the master key with the salt and the info "ss-subkey".
Bytes Subkey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt);

// Aead seals and opens with one subkey and the counter nonce.
class Aead {
 public:
  enum class Side { kBoth, kSeal, kOpen };
  // side: the directions this instance is used for; a one-way stream or datagram sets up only
  // its cipher context (the other is absent, and using it is a caller's fault).
  Aead(Cipher c, std::span<const std::uint8_t> subkey, Side side = Side::kBoth);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // Appends ciphertext and tag of plain to out and advances the nonce.
  void Seal(std::span<const std::uint8_t> plain, Bytes& out);
  // Opens sealed (ciphertext + tag) into out (resized); false when authentication fails.
  // The nonce advances only on success.
  bool Open(std::span<const std::uint8_t> sealed, std::uint8_t* out);
  // The same with an explicit nonce of NonceSize bytes (the counter is left alone).
  void SealAt(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> plain, Bytes& out);
  bool OpenAt(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> sealed,
              std::uint8_t* out);

 private:
  void incrementNonce();
  // XChaCha20: the key and 12-byte nonce of the ChaCha20-Poly1305 operation for nonce.
  void extend(std::span<const std::uint8_t> nonce, std::uint8_t key[32], std::uint8_t iv[12]);
  Cipher cipher_;
  Bytes key_;  // kept for XChaCha20, whose subkey changes with the nonce
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
  std::uint8_t nonce_[24] = {};
};

// HChaCha20 of key (32 bytes) and the first 16 bytes of nonce, into out (32 bytes).
void HChaCha20(const std::uint8_t* key, const std::uint8_t* nonce, std::uint8_t* out);

// Encryptor produces the sending half of a stream.
class Encryptor {
 public:
  // salt must be KeySize(c) random bytes; it is sent before the first chunk.
  Encryptor(Cipher c, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt);
  // Appends the sealed form of data (split into chunks as needed; the salt first time).
  void Seal(std::span<const std::uint8_t> data, Bytes& out);

 private:
  Bytes salt_;
  bool saltSent_ = false;
  Aead aead_;
};

// Decryptor reads the receiving half of a stream, fed in pieces of any size.
class Decryptor {
 public:
  Decryptor(Cipher c, std::span<const std::uint8_t> key);
  // Takes received bytes and appends every payload that is complete to out. An error (bad
  // tag, oversized length) is final: the stream must be dropped.
  base::Status Feed(std::span<const std::uint8_t> in, Bytes& out);
  // The same, with the plaintext written straight into out (written = its length), which
  // must have room for in.size() + Held() bytes: the most that in can complete.
  base::Status FeedInto(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                        size_t& written);
  // Bytes of a unit split across reads, kept until the rest arrives.
  size_t Held() const { return buf_.size(); }

 private:
  Cipher cipher_;
  Bytes key_;
  std::unique_ptr<Aead> aead_;
  size_t unitSize() const;
  template <class Sink>
  base::Status open(std::span<const std::uint8_t> unit, Sink& sink);
  template <class Sink>
  base::Status feed(std::span<const std::uint8_t> in, Sink& sink);
  Bytes buf_;           // a unit split across reads, put together
  size_t pending_ = 0;  // length of the payload whose sealed length was read; 0 = none
};

// PacketCipher seals and opens the datagrams of one UDP session. Each datagram has its own
// salt and so its own subkey, which goes into the cipher context together with the nonce: a
// context then holds nothing of a session, and every session of a thread uses that thread's
// one context per cipher and direction (none is made per session).
class PacketCipher {
 public:
  PacketCipher(Cipher c, std::span<const std::uint8_t> key);
  ~PacketCipher();
  PacketCipher(const PacketCipher&) = delete;
  PacketCipher& operator=(const PacketCipher&) = delete;
  // out = salt + sealed payload.
  void Seal(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> payload, Bytes& out);
  // The payload of packet into out; false when the packet is short or fails authentication.
  bool Open(std::span<const std::uint8_t> packet, Bytes& out);

 private:
  // The context for one datagram under salt's subkey with the nonce zero.
  EVP_CIPHER_CTX* keyed(std::span<const std::uint8_t> salt, bool encrypt);
  Cipher cipher_;
  Bytes key_;
};

// Random bytes for datagram salts and nonces, taken from a per-thread store filled 1 KiB at a
// time: the generator's own per-call checks (a fork test that is a system call) would
// otherwise run for every datagram. Each byte is handed out once and wiped from the store.
void DatagramRandom(std::span<std::uint8_t> out);

// SealPacket / OpenPacket: one datagram (salt + sealed payload).
Bytes SealPacket(Cipher c, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> payload);
std::optional<Bytes> OpenPacket(Cipher c, std::span<const std::uint8_t> key,
                                std::span<const std::uint8_t> packet);

}  // namespace borvanek::engine::outbound::shadowsocks
