// TLS as a layer over any Stream: plain TCP, a KCP session, whatever carries the bytes.
// OpenSSL runs over two memory buffers; this layer moves their bytes to and from the stream
// below, so the same code serves every composition the dialer builds.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/transport/stream.h"

namespace borvanek::engine::transport {

struct TlsOptions {
  std::string serverName;  // sent as SNI (names only) and checked against the certificate
  std::vector<std::string> alpn;
  bool allowInsecure = false;  // skip certificate checks (the server's link asked for it)
  // Browser whose ClientHello to resemble ("chrome", "firefox", "safari", ...): OpenSSL lets
  // us order cipher suites, groups and signature algorithms like it; extension order and
  // GREASE stay OpenSSL's own. Empty = OpenSSL's defaults.
  std::string fingerprint;
};

// One OpenSSL context per outbound (roots, ALPN and the hello's shape are set once).
class TlsContext;

base::Result<std::shared_ptr<TlsContext>> MakeTlsContext(const TlsOptions& options);

// WrapTLS runs the client handshake over inner and returns the encrypted stream. A failed
// handshake throws with OpenSSL's reason ("certificate verify failed: self-signed
// certificate", "tlsv1 alert ...").
Task<std::unique_ptr<Stream>> WrapTLS(std::unique_ptr<Stream> inner,
                                      std::shared_ptr<TlsContext> context,
                                      const TlsOptions& options);

}  // namespace borvanek::engine::transport
