// TLS over a stream that is not a socket: the client runs over a layer that hands on one byte
// per read and splits every write, against an OpenSSL server on a real socket (certificate
// made in the test).
#include "engine/transport/tls.h"

#include <gtest/gtest.h>

#include <asio/ssl.hpp>
#include <cstdlib>
#include <filesystem>

#include "engine/tls/client.h"
#include "engine/tls/shape.h"
#include "engine/transport/dialer.h"
#include "testsupport/certificate.h"
#include "testsupport/testsupport.h"

namespace borvanek::engine::transport {
namespace {

using asio::ip::tcp;

// Delivers at most one byte per read and writes in 7-byte pieces: every record and the
// handshake's messages arrive cut at every possible place.
class Trickle final : public Stream {
 public:
  explicit Trickle(std::unique_ptr<Stream> s) : s_(std::move(s)) {}
  // Hands the inner stream a one-byte window, so every read yields at most one byte; a zero from
  // below still means the end.
  Task<size_t> ReadSome(std::span<std::uint8_t> buf) override {
    co_return co_await s_->ReadSome(buf.first(1));
  }
  Task<void> Write(std::span<const std::uint8_t> data) override {
    // Each piece is awaited before the next is sent, so order is kept: a 20-byte write goes out as
    // 7, 7 and 6 bytes.
    for (size_t at = 0; at < data.size(); at += 7)
      co_await s_->Write(data.subspan(at, std::min<size_t>(7, data.size() - at)));
  }
  Task<void> CloseWrite() override { co_await s_->CloseWrite(); }
  void Close() override { s_->Close(); }

 private:
  std::unique_ptr<Stream> s_;
};

// A self-signed certificate for tls.test in a folder of its own (cert.pem, key.pem).
struct Certificate {
  testsupport::TempDir temp{"borvanek-tls-test"};
  std::filesystem::path dir = temp.path();
  // Runs during construction, after dir has its value, since members are set up in declaration
  // order. It is false if making or writing the certificate fails.
  bool ok = [this] {
    auto made = testsupport::MakeSelfSigned({.name = "tls.test"});
    return made && made->Write(dir);
  }();
};

// alpn is the server's ALPN choice as the server reports it; echoed is what came back after the
// '|'; error is the text of any exception on the client side.
struct Outcome {
  std::string sent, echoed, error, alpn;
};

// One connection: the server echoes what it reads (after telling its ALPN choice); the client
// sends 64 KiB through TLS over Trickle.
Outcome run(const Certificate& cert, TlsOptions options) {
  asio::io_context io;
  asio::ssl::context server(asio::ssl::context::tls_server);
  server.use_certificate_chain_file((cert.dir / "cert.pem").string());
  server.use_private_key_file((cert.dir / "key.pem").string(), asio::ssl::context::pem);
  // The server offers only http/1.1, as a length-prefixed list of 9 bytes. An offer without it
  // gets NOACK, so nothing is selected and the name written back is empty.
  SSL_CTX_set_alpn_select_cb(
      server.native_handle(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
         unsigned inlen, void*) {
        return SSL_select_next_proto(const_cast<unsigned char**>(out), outlen,
                                     reinterpret_cast<const unsigned char*>("\x08http/1.1"), 9, in,
                                     inlen) == OPENSSL_NPN_NEGOTIATED
                   ? SSL_TLSEXT_ERR_OK
                   : SSL_TLSEXT_ERR_NOACK;
      },
      nullptr);
  // Port 0 lets the system pick a free port, which the client reads back from local_endpoint.
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  Outcome out;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        asio::ssl::stream<tcp::socket> s(co_await acc.async_accept(asio::use_awaitable), server);
        // kNoThrow returns the error instead of throwing. A refused handshake, as in the
        // certificate case, just ends the server side, and the client records the reason.
        auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, kNoThrow);
        if (ec) co_return;
        const unsigned char* p = nullptr;
        unsigned n = 0;
        SSL_get0_alpn_selected(s.native_handle(), &p, &n);
        std::string alpn(reinterpret_cast<const char*>(p), n);
        // The ALPN name and a '|' go first, so the client can split the choice from the echo.
        co_await asio::async_write(s, asio::buffer(alpn + "|"), kNoThrow);
        std::vector<std::uint8_t> buf(16384);
        for (;;) {
          auto [rec, m] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
          // Any read error, including the client's end of stream, stops the echo.
          if (rec) break;
          co_await asio::async_write(s, asio::buffer(buf.data(), m), kNoThrow);
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        try {
          std::vector<asio::ip::address> local;
          local.push_back(asio::ip::address_v4::loopback());
          auto tcp =
              co_await DialTCP(local, acc.local_endpoint().port(), "", std::chrono::seconds(5));
          auto ctx = MakeTlsContext(options);
          if (!ctx) throw std::runtime_error(ctx.error().message);
          // TLS runs over Trickle, so every record reaches OpenSSL one byte at a time.
          auto tls = co_await WrapTLS(std::make_unique<Trickle>(std::move(tcp)), *ctx, options);
          std::string data(64 * 1024, 'x');
          // Cycling a to z makes a lost, doubled or misplaced piece show up as a mismatch.
          for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
          co_await tls->Write(
              std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
          std::string got;
          std::vector<std::uint8_t> buf(64 * 1024);
          // Reads until a '|' has come and as many bytes as were sent follow it: "http/1.1|" plus
          // 65536 makes 65545. A zero read ends it early.
          while (got.find('|') == std::string::npos ||
                 got.size() - got.find('|') - 1 < data.size()) {
            size_t n = co_await tls->ReadSome(buf);
            if (n == 0) break;
            got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
          }
          auto bar = got.find('|');
          out.alpn = got.substr(0, bar);
          out.echoed = bar == std::string::npos ? "" : got.substr(bar + 1);
          out.sent = std::move(data);
          tls->Close();
        } catch (const std::exception& e) {
          out.error = e.what();
        }
        // Closes the acceptor even when the client failed before connecting, which cancels a
        // pending accept so io.run can return.
        acc.close();
      },
      asio::detached);
  io.run();
  return out;
}

TEST(Tls, RunsOverAnyStream) {
  Certificate cert;
  if (!cert.ok) FAIL() << "no test certificate";
  struct Case {
    std::string serverName;
    bool allowInsecure;
    std::string fingerprint;
    std::vector<std::string> alpn;
    // A substring expected in the client's exception text.
    std::string error;  // empty: the data must come back
  } cases[] = {
      {"tls.test", true, "", {"h2", "http/1.1"}, ""},
      {"tls.test", true, "chrome", {"http/1.1"}, ""},
      {"tls.test", true, "firefox", {}, ""},
      {"127.0.0.1", true, "safari", {}, ""},
      // Checked against the system roots, the self-signed certificate is refused.
      {"tls.test", false, "", {}, "certificate verify failed"},
  };
  // Each case runs a whole connection with a fresh io_context and server context.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverName + " " + c.fingerprint);
    TlsOptions o;
    o.serverName = c.serverName;
    o.allowInsecure = c.allowInsecure;
    o.fingerprint = c.fingerprint;
    o.alpn = c.alpn;
    auto r = run(cert, o);
    if (c.error.empty()) {
      EXPECT_EQ(r.error, "");
      // sent must be non-empty, so a run that never reached the write cannot pass on two empty
      // strings.
      EXPECT_TRUE(r.echoed == r.sent && !r.sent.empty()) << r.echoed.size();
      // The server knows only http/1.1, so any offered list yields it; no list yields an empty
      // name.
      EXPECT_EQ(r.alpn, c.alpn.empty() ? "" : "http/1.1");
    } else {
      EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    }
  }
}

// A half-close over TLS: the client sends its request, ends its side and reads on. An OpenSSL
// server reads to the end (close_notify), then answers with the byte count and closes. Both
// clients (OpenSSL's and ours), over TLS 1.2 and 1.3 where they speak it.
TEST(Tls, HalfCloseReachesTheServerAndTheAnswerStillArrives) {
  Certificate cert;
  if (!cert.ok) FAIL() << "no test certificate";
  struct Case {
    const char* name;
    // The own client goes over the plain TCP stream, not Trickle.
    bool own;        // our TLS 1.3 client instead of OpenSSL's
    int maxVersion;  // the server's
  } cases[] = {
      {"openssl 1.3", false, TLS1_3_VERSION},
      {"openssl 1.2", false, TLS1_2_VERSION},
      {"own 1.3", true, TLS1_3_VERSION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::ssl::context server(asio::ssl::context::tls_server);
    server.use_certificate_chain_file((cert.dir / "cert.pem").string());
    server.use_private_key_file((cert.dir / "key.pem").string(), asio::ssl::context::pem);
    // Caps the server at TLS 1.2 in that case, so our client is tested over both versions.
    SSL_CTX_set_max_proto_version(server.native_handle(), c.maxVersion);
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::string serverSaw, answer, error;
    bool writeRefused = false;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          asio::ssl::stream<tcp::socket> s(co_await acc.async_accept(asio::use_awaitable), server);
          auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, kNoThrow);
          if (ec) co_return;
          std::vector<std::uint8_t> buf(16384);
          size_t total = 0;
          for (;;) {
            auto [rec, m] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
            total += m;
            if (rec) {
              // asio reports eof on an SSL stream when close_notify arrives; any other error is
              // kept as its message, failing the check below.
              serverSaw = rec == asio::error::eof ? "close_notify" : rec.message();
              break;
            }
          }
          // Answers only after the client's end, sending the byte count as decimal text, then
          // shuts down TLS.
          co_await asio::async_write(s, asio::buffer(std::to_string(total)), kNoThrow);
          co_await s.async_shutdown(kNoThrow);
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          try {
            std::vector<asio::ip::address> local;
            local.push_back(asio::ip::address_v4::loopback());
            auto tcp =
                co_await DialTCP(local, acc.local_endpoint().port(), "", std::chrono::seconds(5));
            std::unique_ptr<Stream> tls;
            if (c.own) {
              tls::ClientConfig config;
              config.serverName = "tls.test";
              config.allowInsecure = true;
              config.shape = tls::ShapeFor("chrome");
              tls = co_await tls::Client::Handshake(std::move(tcp), std::move(config));
            } else {
              TlsOptions o;
              o.serverName = "tls.test";
              o.allowInsecure = true;
              auto ctx = MakeTlsContext(o);
              if (!ctx) throw std::runtime_error(ctx.error().message);
              tls = co_await WrapTLS(std::make_unique<Trickle>(std::move(tcp)), *ctx, o);
            }
            // 100000 bytes, so the expected answer is "100000".
            std::vector<std::uint8_t> data(100'000, 'h');
            co_await tls->Write(data);
            co_await tls->CloseWrite();
            co_await tls->CloseWrite();  // a second end changes nothing
            // A write after the end must throw; if it went out instead, the server's count would
            // be wrong too.
            try {
              co_await tls->Write(data);
            } catch (const std::exception&) {
              writeRefused = true;
            }
            std::vector<std::uint8_t> buf(4096);
            for (;;) {
              size_t n = co_await tls->ReadSome(buf);
              if (n == 0) break;
              answer.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            }
            tls->Close();
          } catch (const std::exception& e) {
            error = e.what();
          }
          acc.close();
        },
        asio::detached);
    // run_for bounds a hang at 20 seconds; the checks below then show which step never happened.
    io.run_for(std::chrono::seconds(20));
    EXPECT_EQ(error, "");
    EXPECT_EQ(serverSaw, "close_notify");
    EXPECT_EQ(answer, "100000");
    EXPECT_TRUE(writeRefused) << "a write after the end went out";
  }
}

}  // namespace
}  // namespace borvanek::engine::transport
