// Our own TLS 1.3 client over any transport::Stream. The ClientHello follows a browser shape
// byte for byte (shape.h); the rest of the handshake is plain RFC 8446: (EC)DHE with X25519 or
// P-256/P-384, AES-GCM or ChaCha20-Poly1305, the server's chain checked against the system's
// roots with the host name, and the CertificateVerify signature always checked. REALITY hooks
// into the session ID and the certificate check.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/tls/crypto.h"
#include "engine/tls/messages.h"
#include "engine/tls/shape.h"
#include "engine/transport/stream.h"

namespace borvanek::engine::tls {

using transport::Stream;
using transport::Task;

// A handshake failure with its reason.
class HandshakeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server answered with TLS 1.2 or older: the caller may dial again and use OpenSSL's own
// handshake (which speaks 1.2) instead.
class Tls12OnlyError : public HandshakeError {
 public:
  Tls12OnlyError() : HandshakeError("the server speaks only TLS 1.2 or older") {}
};

struct ClientConfig {
  std::string serverName;             // SNI and the name checked; an IP address is not sent
  std::vector<std::string> alpn;      // empty: the shape's own list
  bool allowInsecure = false;         // skip the chain and name check (the signature still counts)
  Shape shape;                        // ShapeFor(fingerprint word)
  std::shared_ptr<X509_STORE> roots;  // trusted roots; null: the system's default store
  // REALITY: fills the session ID of the finished hello (its bytes are zero when called),
  // given the X25519 key of our key share.
  std::function<void(Bytes& hello, EVP_PKEY* x25519)> sealHello;
  // REALITY: replaces the chain check; returns an empty text when the chain is accepted.
  std::function<std::string(const std::vector<Bytes>& chain)> checkChain;
  // The whole handshake must finish within this time.
  std::chrono::milliseconds timeout{15000};
};

// Checks a chain (DER, leaf first) against the roots and the name (a host name or an IP
// address); returns an empty text when it is good, else the reason.
std::string CheckChain(const std::vector<Bytes>& chain, const std::string& name, X509_STORE* roots);

// The system's trusted roots, for one ClientConfig::roots shared by many connections.
std::shared_ptr<X509_STORE> SystemRoots();

class Client final : public Stream {
 public:
  // Runs the handshake over inner. Throws HandshakeError (Tls12OnlyError for an old server) or
  // an I/O error.
  static Task<std::unique_ptr<Client>> Handshake(std::unique_ptr<Stream> inner,
                                                 ClientConfig config);
  ~Client() override;

  Task<size_t> ReadSome(std::span<std::uint8_t> buf) override;
  Task<void> Write(std::span<const std::uint8_t> data) override;
  Task<void> CloseWrite() override;
  void Close() override;
  size_t Available() override;

  const std::string& Alpn() const { return alpn_; }
  // The layer below, for Vision's direct copy once the inner TLS is in the clear.
  Stream& Inner() { return *inner_; }
  // Bytes read from the layer below but not yet opened as records (hands them over when a
  // layer above stops using TLS framing).
  Bytes TakeBuffered();
  // Whether an opened record still has bytes that ReadSome would return.
  bool HasPlaintext() const { return plainAt_ < plain_.size(); }
  // Reads return at most one record's data (a layer above may leave TLS after any record).
  void SetSingleRecordReads(bool on) { singleRecord_ = on; }

 private:
  explicit Client(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}
  Task<void> handshake(ClientConfig& config);
  struct Record {
    ContentType type;
    ByteView data;
  };
  Task<Record> readRecord();
  Task<Bytes> readHandshakeMessage();
  Task<void> writeRaw(ByteView bytes);
  Task<void> sendAlert(std::uint8_t description);
  void handlePostHandshake(ByteView message, Bytes& reply);

  std::unique_ptr<Stream> inner_;
  // Raw bytes from inner_: room for two whole records, so that one read takes in more than
  // one record's worth.
  static constexpr size_t kInBuffer = 2 * (kRecordHeader + kMaxCiphertext);
  Bytes in_;          // allocated on the first read
  size_t inAt_ = 0;   // start of the unread raw bytes
  size_t inEnd_ = 0;  // end of the raw bytes read
  Bytes hs_;          // handshake bytes not yet consumed as messages
  ByteView plain_;    // application data of the current record (opened in place in in_)
  size_t plainAt_ = 0;
  RecordCipher rx_, tx_;
  Suite suite_ = Suite::kAes128GcmSha256;
  Bytes rxSecret_, txSecret_;
  std::string alpn_;
  transport::WriteGate gate_;
  bool peerClosed_ = false;
  bool writeClosed_ = false;  // close_notify sent
  bool singleRecord_ = false;
};

}  // namespace borvanek::engine::tls
