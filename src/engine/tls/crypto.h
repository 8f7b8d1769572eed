// TLS 1.3 cryptography without I/O: the key schedule (HKDF-Extract, HKDF-Expand-Label,
// Derive-Secret), traffic keys, Finished MACs and the record protection of one direction
// (AEAD with the per-record nonce). Primitives come from OpenSSL's libcrypto.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace borvanek::engine::tls {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The cipher suites a TLS 1.3 client can actually use.
enum class Suite : std::uint16_t {
  kAes128GcmSha256 = 0x1301,
  kAes256GcmSha384 = 0x1302,
  kChacha20Poly1305Sha256 = 0x1303,
};

bool IsTls13Suite(std::uint16_t id);
const EVP_MD* SuiteHash(Suite s);
size_t SuiteKeySize(Suite s);

Bytes HkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm);
Bytes HkdfExpandLabel(const EVP_MD* md, ByteView secret, std::string_view label, ByteView context,
                      size_t length);
// Derive-Secret(secret, label, messages) with the transcript hash of the messages given.
Bytes DeriveSecret(const EVP_MD* md, ByteView secret, std::string_view label,
                   ByteView transcriptHash);
Bytes Hash(const EVP_MD* md, ByteView data);
Bytes Hmac(const EVP_MD* md, ByteView key, ByteView data);

// The running hash over the handshake messages.
class Transcript {
 public:
  Transcript() = default;
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;
  // Starts hashing with md; messages added before keep their bytes until then.
  void Start(const EVP_MD* md);
  void Add(ByteView message);
  Bytes Current() const;
  // Replaces the transcript by the synthetic message_hash a HelloRetryRequest asks for.
  void RestartAfterRetry();

 private:
  const EVP_MD* md_ = nullptr;
  EVP_MD_CTX* ctx_ = nullptr;
  Bytes pending_;  // messages seen before the suite (and so the hash) was known
};

// The key schedule of one connection without a pre-shared key.
struct Secrets {
  Bytes clientHandshake, serverHandshake, master, clientApplication, serverApplication;
};
// Handshake secrets from the (EC)DHE shared secret and the hash of ClientHello..ServerHello.
void DeriveHandshakeSecrets(const EVP_MD* md, ByteView psk, ByteView shared, ByteView helloHash,
                            Secrets& out);
// Application secrets from the hash of ClientHello..server Finished.
void DeriveApplicationSecrets(const EVP_MD* md, const Secrets& in, ByteView finishedHash,
                              Secrets& out);
// The early secret alone (for test vectors and resumption): HKDF-Extract(0, psk or zeros).
Bytes EarlySecret(const EVP_MD* md, ByteView psk);
// verify_data of a Finished message.
Bytes FinishedMac(const EVP_MD* md, ByteView baseKey, ByteView transcriptHash);

struct TrafficKey {
  Bytes key, iv;
};
TrafficKey DeriveTrafficKey(Suite s, ByteView secret);

// Content types of the record layer.
enum ContentType : std::uint8_t {
  kEndOfStream = 0,  // not on the wire: the layer below ended between records
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

inline constexpr size_t kMaxPlaintext = 16384;
inline constexpr size_t kMaxCiphertext = 16384 + 256;
inline constexpr size_t kRecordHeader = 5;
inline constexpr size_t kTagSize = 16;

// One direction's record protection.
class RecordCipher {
 public:
  RecordCipher() = default;
  ~RecordCipher();
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  void Init(Suite s, ByteView secret);
  bool Ready() const { return ctx_ != nullptr; }
  // Appends a whole protected record (header, encrypted inner plaintext, tag) carrying
  // plain of the given type, with padding zero bytes after the type byte.
  void Seal(ContentType type, ByteView plain, Bytes& out, size_t padding = 0);
  // Opens the body of a protected record whose 5-byte header is given; on success the inner
  // plaintext replaces body's first bytes and the real content type and length are returned.
  struct Opened {
    ContentType type;
    size_t length;
  };
  std::optional<Opened> Open(ByteView header, std::span<std::uint8_t> body);

 private:
  void nonce(std::uint8_t out[12]) const;
  // Sets the next record's nonce (and the key on the first record of a direction).
  bool start(int enc);
  Suite suite_ = Suite::kAes128GcmSha256;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  Bytes key_, iv_;
  std::uint64_t seq_ = 0;
  int direction_ = -1;  // 1 sealing, 0 opening, -1 no key set yet
};

}  // namespace borvanek::engine::tls
