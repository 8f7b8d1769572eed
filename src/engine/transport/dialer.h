// The stream pipeline: one dialer per proxy outbound composes what its "streamSettings" say,
//
//   connection (TCP; mKCP over UDP)  ->  security (TLS)  ->  framing (raw, raw with the HTTP
//   header camouflage, WebSocket, HTTP upgrade, gRPC)  ->  the protocol (VLESS, VMess, ...)
//
// so TLS over a KCP session or a WebSocket over TLS are compositions, not special cases. The
// settings are checked when the dialer is made: whatever the engine cannot carry is refused
// there with the reason, so a start fails by name instead of every connection failing later.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/config/config.h"
#include "engine/transport/log.h"
#include "engine/transport/stream.h"
#include "engine/transport/tls.h"

namespace borvanek::engine::transport {

// What the pipeline needs from the engine around it.
struct Environment {
  // The machine's physical interface: every socket of the engine is bound to it so that
  // nothing loops back into the adapter. Empty = no binding.
  std::string interface;
  // Turns a host name or address text into addresses (throws when there are none).
  std::function<Task<std::vector<asio::ip::address>>(const std::string& host)> resolve;
  Log* log = nullptr;
  std::chrono::milliseconds connectTimeout{10'000};
};

// Addresses for a host, literal or by name.
Task<std::vector<asio::ip::address>> Resolve(Environment& env, const std::string& host);

// The server a dialer reaches.
struct Server {
  std::string host;  // name or address text
  std::uint16_t port = 0;
};

// Step 1: a fresh connection to the server (TCP, or a KCP session over UDP).
class Connector {
 public:
  virtual ~Connector() = default;
  virtual Task<std::unique_ptr<Stream>> Connect() = 0;
};

// Step 2: the security layer over that connection (TLS; REALITY joins here).
class Security {
 public:
  virtual ~Security() = default;
  virtual Task<std::unique_ptr<Stream>> Secure(std::unique_ptr<Stream> conn) = 0;
};

// Step 3: a transport's framing over a secured connection. Open may call open() for a new
// connection or carry the stream inside one it already holds (gRPC's HTTP/2 connection).
class Framing {
 public:
  using Open = std::function<Task<std::unique_ptr<Stream>>()>;
  virtual ~Framing() = default;
  virtual Task<std::unique_ptr<Stream>> OpenStream(const Open& open) = 0;
};

class Dialer {
 public:
  // Checks settings and builds the steps; refuses what the engine cannot carry, naming it.
  static base::Result<std::unique_ptr<Dialer>> Make(const config::StreamSettings& settings,
                                                    const Server& server, Environment& env);

  // One stream to the server, ready for the protocol's header. Everything up to that point
  // (connect, TLS and transport handshakes) is bounded by the connect time-out.
  Task<std::unique_ptr<Stream>> Dial();

  // A connection with its security layer, without the framing (XHTTP's download side).
  Task<std::unique_ptr<Stream>> Connect() { return open(); }

  // The server this dialer reaches.
  const Server& server() const { return server_; }

 private:
  Dialer(Server server, Environment& env) : server_(std::move(server)), env_(env) {}
  Task<std::unique_ptr<Stream>> open();

  Server server_;
  Environment& env_;
  std::unique_ptr<Connector> connector_;
  std::unique_ptr<Security> security_;  // null = none
  std::unique_ptr<Framing> framing_;    // null = raw
  // A plain TCP connect to an address given as such: its one connect has a time-out of its own
  // within the dial's, so no second timer is raced against it.
  bool connectOnly_ = false;
};

// The steps, each in its own file; the dialer's switches call these.
std::unique_ptr<Connector> MakeTcpConnector(const Server& server, Environment& env);
base::Result<std::unique_ptr<Security>> MakeTlsSecurity(const config::TlsSettings& tls,
                                                        const Server& server);
std::unique_ptr<Framing> MakeHttpHeaderFraming(const config::RawSettings& raw,
                                               const Server& server);
std::unique_ptr<Framing> MakeWebSocketFraming(const config::WsSettings& ws, const Server& server,
                                              const config::TlsSettings* tls,
                                              std::chrono::milliseconds limit);
// gRPC: a new HTTP/2 stream per dial on one shared connection (grpc.cpp).
std::unique_ptr<Framing> MakeGrpcFraming(const config::GrpcSettings& grpc, const Server& server,
                                         const config::TlsSettings* tls, Log* log);
// mKCP: the connection as an ARQ session over UDP (kcp.cpp).
base::Result<std::unique_ptr<Connector>> MakeKcpConnector(const config::KcpSettings& kcp,
                                                          const Server& server, Environment& env);
// XHTTP: HTTP/2 or HTTP/1.1 requests carry the stream (xhttp.cpp).
base::Result<std::unique_ptr<Framing>> MakeXhttpFraming(const config::StreamSettings& s,
                                                        const Server& server, Environment& env);
std::unique_ptr<Framing> MakeHttpUpgradeFraming(const config::HttpUpgradeSettings& hu,
                                                const Server& server,
                                                const config::TlsSettings* tls);

}  // namespace borvanek::engine::transport
