// TLS handshake messages without I/O: the ClientHello written from a browser shape, and the
// parsers of what a TLS 1.3 server sends (ServerHello or HelloRetryRequest, EncryptedExtensions,
// Certificate, CompressedCertificate, CertificateVerify, Finished), plus a ClientHello parser
// that tests and diagnostics use to see what went on the wire.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/tls/crypto.h"
#include "engine/tls/shape.h"

namespace borvanek::engine::tls {

enum HandshakeType : std::uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEndOfEarlyData = 5,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kCertificateRequest = 13,
  kCertificateVerify = 15,
  kFinished = 20,
  kKeyUpdate = 24,
  kCompressedCertificate = 25,
  kMessageHash = 254,
};

// What a ClientHello carries beyond its shape.
struct HelloParams {
  std::array<std::uint8_t, 32> random{};
  Bytes sessionId;                   // 32 bytes (middlebox compatibility), or REALITY's
  std::string serverName;            // empty: no server_name extension
  std::vector<std::string> alpn;     // empty: no ALPN extension
  std::vector<KeyShare> keyShares;   // in the order the shape lists them
  Bytes cookie;                      // from a HelloRetryRequest
  Grease grease;                     // this connection's GREASE values
  std::vector<std::uint16_t> order;  // extension order actually used (filled on first build)
  std::uint16_t echPayloadLength = 0;
  Bytes echGrease;  // fixed per connection: config id, enc and payload
};

// Encodes the whole handshake message (4-byte header included). The first build of a
// connection fixes the extension order in params.order (shuffled when the shape says so); a
// second ClientHello after a retry keeps it.
Bytes BuildClientHello(const Shape& shape, HelloParams& params);

// Offset of the legacy_session_id bytes inside a message BuildClientHello returned.
inline constexpr size_t kSessionIdOffset = 4 + 2 + 32 + 1;

struct ServerHello {
  bool retry = false;  // a HelloRetryRequest
  std::array<std::uint8_t, 32> random{};
  Bytes sessionId;
  std::uint16_t suite = 0;
  std::uint16_t version = 0;  // from supported_versions; 0 when the server did not send it
  std::uint16_t group = 0;    // key_share's group (the selected group in a retry)
  Bytes keyExchange;          // the server's share (empty in a retry)
  Bytes cookie;
};
// body: the message without its 4-byte header.
base::Result<ServerHello> ParseServerHello(ByteView body);

struct EncryptedExtensions {
  std::string alpn;
};
base::Result<EncryptedExtensions> ParseEncryptedExtensions(ByteView body);

struct CertificateMsg {
  Bytes context;
  std::vector<Bytes> chain;  // DER, leaf first
};
base::Result<CertificateMsg> ParseCertificate(ByteView body);
// Decompresses a CompressedCertificate message into the body of a Certificate message.
base::Result<Bytes> DecompressCertificate(ByteView body, const std::vector<std::uint16_t>& offered);

struct CertificateVerifyMsg {
  std::uint16_t scheme = 0;
  Bytes signature;
};
base::Result<CertificateVerifyMsg> ParseCertificateVerify(ByteView body);

// What the handshake needs of a certificate whose key is Ed25519 (REALITY's are), read with a
// strict DER walk: OpenSSL 3's full parse decodes the key through its provider decoders, which
// cost most of a handshake's CPU. Nothing when the DER is malformed or the key is another kind.
struct Ed25519Certificate {
  std::array<std::uint8_t, 32> publicKey{};
  ByteView signature;  // the signatureValue's bits, inside the DER given
};
std::optional<Ed25519Certificate> ReadEd25519Certificate(ByteView der);

// The parts of a ClientHello that fingerprints are computed from.
struct ClientHelloInfo {
  std::uint16_t legacyVersion = 0;
  Bytes random, sessionId;
  std::vector<std::uint16_t> ciphers;
  std::vector<std::uint16_t> extensions;  // in wire order
  std::vector<std::uint16_t> groups, sigAlgs, versions, keyShareGroups;
  std::vector<std::uint8_t> pointFormats;
  std::vector<std::string> alpn;
  std::string serverName;
  size_t length = 0;  // the handshake message's length, header included
};
base::Result<ClientHelloInfo> ParseClientHello(ByteView message);

// JA3 text and its MD5, and JA4 (TCP), of a parsed ClientHello.
std::string Ja3Text(const ClientHelloInfo& h);
std::string Ja3(const ClientHelloInfo& h);
std::string Ja4(const ClientHelloInfo& h);

// Byte helpers shared by the handshake code.
void Put16(Bytes& b, std::uint16_t v);
void Put24(Bytes& b, std::uint32_t v);

}  // namespace borvanek::engine::tls
