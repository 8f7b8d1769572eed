#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "engine/transport/stream.h"

namespace borvanek::engine::transport {
namespace {

using asio::use_awaitable;

class TlsStream final : public Stream {
 public:
  TlsStream(asio::ip::tcp::socket s, std::shared_ptr<asio::ssl::context> ctx)
      : ctx_(std::move(ctx)), stream_(std::move(s), *ctx_) {}
  asio::ssl::stream<asio::ip::tcp::socket>& stream() { return stream_; }

  Task<size_t> ReadSome(std::span<std::uint8_t> buf) override {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf.data(), buf.size()), kNoThrow);
    // A peer that closes the TCP connection without close_notify has still finished.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return 0;
    if (ec) throw asio::system_error(ec);
    // One read yields one TLS record (16 KiB at most). Take the records that are already
    // here as well, so the other side gets fewer, larger writes.
    while (n + kRecord <= buf.size() && more()) {
      auto [ec2, m] =
          co_await stream_.async_read_some(asio::buffer(buf.data() + n, buf.size() - n), kNoThrow);
      if (ec2 || m == 0) break;  // an error shows again on the next read
      n += m;
    }
    co_return n;
  }
  Task<void> Write(std::span<const std::uint8_t> data) override {
    co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()), use_awaitable);
  }
  // TLS has no half-close that every server honours; the reverse direction or the idle
  // time-out ends the connection.
  Task<void> CloseWrite() override { co_return; }
  void Close() override {
    asio::error_code ec;
    stream_.lowest_layer().close(ec);
  }

 private:
  static constexpr size_t kRecord = 16 * 1024 + 256;
  // Whether a read would complete at once: decrypted bytes pending, or ciphertext waiting in
  // the socket.
  bool more() {
    if (SSL_pending(stream_.native_handle()) > 0) return true;
    asio::error_code ec;
    return stream_.next_layer().available(ec) > 0 && !ec;
  }

  std::shared_ptr<asio::ssl::context> ctx_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
};

}  // namespace

std::shared_ptr<asio::ssl::context> MakeTlsContext(const TlsOptions& options) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1);
  if (options.allowInsecure) {
    ctx->set_verify_mode(asio::ssl::verify_none);
  } else {
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(asio::ssl::verify_peer);
  }
  return ctx;
}

Task<std::unique_ptr<Stream>> WrapTLS(std::unique_ptr<TcpStream> tcp,
                                      std::shared_ptr<asio::ssl::context> context,
                                      const TlsOptions& options) {
  auto tls = std::make_unique<TlsStream>(std::move(tcp->socket()), std::move(context));
  SSL* ssl = tls->stream().native_handle();
  // Each setting is checked: a name that silently failed to be set would leave the server's
  // certificate unchecked against it. Failing here fails the connection, with the reason.
  auto require = [](bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("TLS: cannot " + what);
  };
  if (!options.alpn.empty()) {
    std::vector<unsigned char> wire;
    for (const auto& p : options.alpn) {
      if (p.empty() || p.size() > 255) continue;
      wire.push_back(static_cast<unsigned char>(p.size()));
      wire.insert(wire.end(), p.begin(), p.end());
    }
    // 0 means success for this one call.
    require(SSL_set_alpn_protos(ssl, wire.data(), static_cast<unsigned>(wire.size())) == 0,
            "set the ALPN list");
  }
  if (!options.serverName.empty()) {
    asio::error_code ec;
    (void)asio::ip::make_address(options.serverName, ec);
    // SNI carries names only; an address is checked against the certificate's IP entries.
    if (ec) {
      require(SSL_set_tlsext_host_name(ssl, options.serverName.c_str()) == 1,
              "set the server name " + options.serverName);
      if (!options.allowInsecure)
        require(SSL_set1_host(ssl, options.serverName.c_str()) == 1,
                "check the certificate against " + options.serverName);
    } else if (!options.allowInsecure) {
      require(X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), options.serverName.c_str()) == 1,
              "check the certificate against " + options.serverName);
    }
  }
  co_await tls->stream().async_handshake(asio::ssl::stream_base::client, use_awaitable);
  co_return std::unique_ptr<Stream>(std::move(tls));
}

}  // namespace borvanek::engine::transport
