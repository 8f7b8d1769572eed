/*
 * Builds the client side of an outbound link from its stream settings: a connector that yields a
 * raw stream (TCP, or KCP), an optional framing and an optional security layer. Make chooses the
 * connector and framing by network first and the security layer second, because the TLS layer
 * needs that connector and the default ALPN the network picked. A Dial connects, then secures the
 * stream, and the framing, when there is one, drives that through open as a callback.
 * OwnTlsSecurity keeps a flag across calls, so once a server has answered with TLS 1.2 only, later
 * connections go straight to the OpenSSL fallback.
 */
#include "engine/transport/dialer.h"

#include <atomic>

#include "engine/tls/security.h"

namespace borvanek::engine::transport {

// An IP literal is returned as the only address without asking the resolver; any other host needs
// env.resolve, else this throws.
Task<std::vector<asio::ip::address>> Resolve(Environment& env, const std::string& host) {
  asio::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<asio::ip::address>{addr};
  if (!env.resolve) throw std::runtime_error("no resolver for " + host);
  co_return co_await env.resolve(host);
}

namespace {

class TcpConnector final : public Connector {
 public:
  TcpConnector(Server server, Environment& env) : server_(std::move(server)), env_(env) {}
  // Resolves on every call, so each new connection, including the redial after a TLS 1.2 answer,
  // looks the host up again.
  Task<std::unique_ptr<Stream>> Connect() override {
    auto addrs = co_await Resolve(env_, server_.host);
    co_return co_await DialTCP(addrs, server_.port, env_.interface, env_.connectTimeout);
  }

 private:
  Server server_;
  Environment& env_;
};

class TlsSecurity final : public Security {
 public:
  TlsSecurity(TlsOptions options, std::shared_ptr<TlsContext> ctx)
      : options_(std::move(options)), ctx_(std::move(ctx)) {}
  Task<std::unique_ptr<Stream>> Secure(std::unique_ptr<Stream> conn) override {
    co_return co_await WrapTLS(std::move(conn), ctx_, options_);
  }

 private:
  TlsOptions options_;
  std::shared_ptr<TlsContext> ctx_;
};

// Our own TLS 1.3 client: REALITY always, "tls" whenever a fingerprint is set, so that the hello
// has the browser's shape byte for byte. Our client speaks only TLS 1.3; a server that answers
// with 1.2 gets a fresh connection and OpenSSL's handshake ordered like the same browser (the
// closest shape OpenSSL can give), and the log says so. The outbound remembers such a server.
class OwnTlsSecurity final : public Security {
 public:
  OwnTlsSecurity(std::unique_ptr<tls::Securer> securer, Connector* connector, Log* log,
                 TlsOptions fallback, std::shared_ptr<TlsContext> fallbackCtx, std::string what)
      : securer_(std::move(securer)),
        connector_(connector),
        log_(log),
        fallback_(std::move(fallback)),
        fallbackCtx_(std::move(fallbackCtx)),
        what_(std::move(what)) {}

  Task<std::unique_ptr<Stream>> Secure(std::unique_ptr<Stream> conn) override {
    // Tries our own client unless a fallback exists and the server is already known to speak only
    // TLS 1.2. A Tls12OnlyError falls through to the fallback only when there is a fallback
    // context; for REALITY it is rethrown.
    if (!fallbackCtx_ || !tls12_.load()) {
      try {
        co_return co_await securer_->Secure(std::move(conn));
      } catch (const tls::Tls12OnlyError&) {
        if (!fallbackCtx_) throw;
      }
      // exchange sets the flag and reports its old value, so only the first connection that finds
      // TLS 1.2 writes the warning, even if several find it at the same time.
      if (!tls12_.exchange(true) && log_)
        log_->Warning("tls: " + what_ +
                      " speaks only TLS 1.2: using OpenSSL's handshake shaped like \"" +
                      securer_->fingerprint() +
                      "\" (cipher suites, groups and signature algorithms in the browser's "
                      "order; extension order is OpenSSL's)");
      // The first stream was moved into the failed handshake, so a fresh connection is dialled for
      // OpenSSL.
      conn = co_await connector_->Connect();
    }
    co_return co_await WrapTLS(std::move(conn), fallbackCtx_, fallback_);
  }

 private:
  std::unique_ptr<tls::Securer> securer_;
  Connector* connector_;
  Log* log_;
  TlsOptions fallback_;
  std::shared_ptr<TlsContext> fallbackCtx_;  // null for REALITY: it has no TLS 1.2 form
  std::string what_;
  // Shared by every Secure call on this object; nothing here sets it back to false.
  std::atomic<bool> tls12_{false};
};

base::Result<std::unique_ptr<Security>> makeTls(const config::TlsSettings& tls,
                                                const Server& server,
                                                std::vector<std::string> defaultAlpn,
                                                Connector* connector, Log* log) {
  // Refused before any context is built, so such a link never reaches a dial.
  if (!tls.echConfigList.empty())
    return base::Fail(
        "TLS \"echConfigList\" (Encrypted Client Hello) is not supported: this engine's TLS "
        "client has no ECH yet, and sending the server name in the clear instead would "
        "defeat the setting");
  TlsOptions o;
  // A setting left empty takes the default: with network ws and no ALPN in the link, o.alpn
  // becomes {"http/1.1"}.
  o.serverName = tls.serverName.empty() ? server.host : tls.serverName;
  o.alpn = tls.alpn.empty() ? defaultAlpn : tls.alpn;
  o.allowInsecure = tls.allowInsecure;
  o.fingerprint = tls.fingerprint;
  // Built on the own-client path too, where it serves as the TLS 1.2 fallback.
  auto ctx = MakeTlsContext(o);
  if (!ctx) return std::unexpected(ctx.error());
  // No fingerprint, or no connector to redial with, means OpenSSL alone.
  if (tls.fingerprint.empty() || !connector)
    return std::make_unique<TlsSecurity>(std::move(o), std::move(*ctx));
  // The own client's settings get the same default ALPN as the OpenSSL options.
  config::TlsSettings own = tls;
  if (own.alpn.empty()) own.alpn = std::move(defaultAlpn);
  auto securer = tls::Securer::ForTls(own, server.host);
  if (!securer) return std::unexpected(securer.error());
  return std::make_unique<OwnTlsSecurity>(std::move(*securer), connector, log, std::move(o),
                                          std::move(*ctx),
                                          server.host + ":" + std::to_string(server.port));
}

base::Result<std::unique_ptr<Security>> makeReality(const config::RealitySettings& r,
                                                    const Server& server, Connector* connector,
                                                    Log* log) {
  auto securer = tls::Securer::ForReality(r, server.host);
  if (!securer) return std::unexpected(securer.error());
  // With a null fallback context, a TLS 1.2 answer ends in the error rather than a retry.
  return std::make_unique<OwnTlsSecurity>(std::move(*securer), connector, log, TlsOptions{},
                                          nullptr, server.host + ":" + std::to_string(server.port));
}

}  // namespace

std::unique_ptr<Connector> MakeTcpConnector(const Server& server, Environment& env) {
  return std::make_unique<TcpConnector>(server, env);
}

base::Result<std::unique_ptr<Security>> MakeTlsSecurity(const config::TlsSettings& tls,
                                                        const Server& server) {
  // No connector is passed, so this always yields the OpenSSL-only security.
  return makeTls(tls, server, {}, nullptr, nullptr);
}

base::Result<std::unique_ptr<Dialer>> Dialer::Make(const config::StreamSettings& s,
                                                   const Server& server, Environment& env) {
  std::unique_ptr<Dialer> d(new Dialer(server, env));
  // Null unless security is TLS; the framings receive this pointer as is.
  const config::TlsSettings* tls = s.security == config::Security::kTls ? &s.tls : nullptr;
  // ALPN a transport needs when the link names none (a WebSocket must not land on HTTP/2).
  std::vector<std::string> alpn;
  // Declared at this scope so the tls pointer aimed at it stays valid through step 2.
  config::TlsSettings grpcTls;

  // Step 1 and 3: the connection and the framing, by network.
  switch (s.network) {
    case config::Network::kRaw:
      d->connector_ = MakeTcpConnector(server, env);
      if (s.raw.httpHeader) d->framing_ = MakeHttpHeaderFraming(s.raw, server);
      break;
    case config::Network::kWs:
      d->connector_ = MakeTcpConnector(server, env);
      // The framing gets twice the connect time-out, as the whole dial does.
      d->framing_ = MakeWebSocketFraming(s.ws, server, tls, 2 * env.connectTimeout);
      alpn = {"http/1.1"};
      break;
    case config::Network::kHttpUpgrade:
      d->connector_ = MakeTcpConnector(server, env);
      d->framing_ = MakeHttpUpgradeFraming(s.httpUpgrade, server, tls);
      alpn = {"http/1.1"};
      break;
    case config::Network::kGrpc:
      d->connector_ = MakeTcpConnector(server, env);
      d->framing_ = MakeGrpcFraming(s.grpc, server, tls, env.log);
      // HTTP/2 or nothing: the servers refuse gRPC over anything else.
      if (tls) {
        grpcTls = *tls;
        grpcTls.alpn = {"h2"};
        // Only this copy changes; the caller's settings keep their ALPN.
        tls = &grpcTls;
      }
      break;
    // KCP brings its own connector and sets no framing and no default ALPN.
    case config::Network::kKcp: {
      auto kcp = MakeKcpConnector(s.kcp, server, env);
      if (!kcp) return std::unexpected(kcp.error());
      d->connector_ = std::move(*kcp);
      break;
    }
    case config::Network::kXhttp: {
      d->connector_ = MakeTcpConnector(server, env);
      auto framing = MakeXhttpFraming(s, server, env);
      if (!framing) return std::unexpected(framing.error());
      d->framing_ = std::move(*framing);
      // What the reference client offers when the link names nothing.
      alpn = {"h2", "http/1.1"};
      break;
    }
  }

  // Step 2: the security layer.
  switch (s.security) {
    case config::Security::kNone:
      break;
    case config::Security::kTls: {
      // tls is not null here, as s.security is kTls.
      auto sec = makeTls(*tls, server, std::move(alpn), d->connector_.get(), env.log);
      if (!sec) return std::unexpected(sec.error());
      d->security_ = std::move(*sec);
      break;
    }
    case config::Security::kReality: {
      auto sec = makeReality(s.reality, server, d->connector_.get(), env.log);
      if (!sec) return std::unexpected(sec.error());
      d->security_ = std::move(*sec);
      break;
    }
  }
  asio::error_code ec;
  (void)asio::ip::make_address(server.host, ec);
  d->connectOnly_ = s.network == config::Network::kRaw && !d->framing_ && !d->security_ && !ec;
  return d;
}

// Connects and, when a security layer exists, secures the stream; the framing gets this as a
// callback and decides when to call it.
Task<std::unique_ptr<Stream>> Dialer::open() {
  auto conn = co_await connector_->Connect();
  if (!security_) co_return conn;
  co_return co_await security_->Secure(std::move(conn));
}

Task<std::unique_ptr<Stream>> Dialer::Dial() {
  if (connectOnly_) {
    try {
      co_return co_await open();
    } catch (const asio::system_error& e) {
      // Only a time-out is reworded; other errors pass through unchanged.
      if (e.code() != asio::error::timed_out) throw;
    }
    throw std::runtime_error(server_.host + ":" + std::to_string(server_.port) +
                             ": no answer within the time-out");
  }
  std::unique_ptr<Stream> out;
  // The lambda fills out by reference, which is valid because it is awaited here before out is
  // returned.
  auto dial = [&]() -> Task<void> {
    if (!framing_)
      out = co_await open();
    else
      out = co_await framing_->OpenStream([this] { return open(); });
  };
  // The connect itself has its own time-out per address; the handshakes get as long again.
  co_await Bounded(dial(), 2 * env_.connectTimeout,
                   server_.host + ":" + std::to_string(server_.port));
  co_return out;
}

}  // namespace borvanek::engine::transport
