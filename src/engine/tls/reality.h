// REALITY client. The ClientHello is an ordinary browser hello whose session ID carries, sealed
// with AES-256-GCM, our version, the time and the short ID. The key is HKDF-SHA256 (salt: the
// first 20 bytes of the hello's random, info "REALITY") over the X25519 agreement between our
// key share and the server's public key; the nonce is the random's last 12 bytes and the
// additional data the whole hello with a zeroed session ID. A server that recognises us answers
// with a throw-away Ed25519 certificate whose signature field is HMAC-SHA512(key, public key);
// any other answer is the real site's certificate: then we act as a browser that visits the
// site ("spiderX" is the first path) and fail without sending proxied data.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "engine/tls/client.h"

namespace borvanek::engine::tls {

struct RealityOptions {
  std::string serverName;                     // the site the server borrows (SNI)
  std::array<std::uint8_t, 32> publicKey{};   // the server's X25519 public key
  std::vector<std::uint8_t> shortId;          // 0 to 8 bytes
  std::string spiderX;                        // path of the decoy visit; empty is "/"
  std::string fingerprint;                    // empty: "chrome"
  std::chrono::milliseconds decoyTime{2000};  // how long a failed check keeps browsing
  std::shared_ptr<X509_STORE> roots;          // for the site's own chain; null: the system's
  std::chrono::milliseconds timeout{15000};   // for the whole handshake
};

// The version the session ID announces (that of the reference server we follow).
inline constexpr std::uint8_t kRealityVersion[3] = {26, 3, 27};

// Pure parts, for tests.
// The 16 plain bytes of the session ID.
std::array<std::uint8_t, 16> RealityPlainSessionId(std::uint32_t unixTime,
                                                   const std::vector<std::uint8_t>& shortId);
// The authentication key: HKDF-SHA256(X25519(our key, server key), random[0:20], "REALITY").
Bytes RealityAuthKey(EVP_PKEY* ourX25519, ByteView serverPublicKey, ByteView helloRandom);
// Seals the session ID into hello (a whole ClientHello message with a zeroed session ID).
void RealitySeal(Bytes& hello, ByteView authKey, const std::array<std::uint8_t, 16>& plain);
// Whether a leaf certificate is the server's proof: Ed25519 and HMAC-SHA512(key, public key)
// as its signature.
bool RealityCertificateProves(ByteView leafDer, ByteView authKey);

class RealityError : public HandshakeError {
 public:
  using HandshakeError::HandshakeError;
};

// Runs the REALITY handshake over inner. On a failed proof it browses like a visitor for a
// while and then throws RealityError.
Task<std::unique_ptr<Client>> RealityHandshake(std::unique_ptr<Stream> inner,
                                               const RealityOptions& options);

}  // namespace borvanek::engine::tls
