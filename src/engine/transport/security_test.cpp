// The dialer's security step: which TLS client a setting gets, and the TLS 1.2 fallback.
// The server is OpenSSL on loopback, limited to TLS 1.2 or allowed TLS 1.3.
#include <gtest/gtest.h>

#include <asio/ssl.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "engine/tls/client.h"
#include "engine/transport/dialer.h"
#include "testsupport/certificate.h"
#include "testsupport/testsupport.h"

namespace borvanek::engine::transport {
namespace {

using asio::ip::tcp;

// A self-signed certificate for tls.test in a folder of its own (cert.pem, key.pem).
struct Certificate {
  testsupport::TempDir temp{"borvanek-security-test"};
  std::filesystem::path dir = temp.path();
  bool ok = [this] {
    auto made = testsupport::MakeSelfSigned({.name = "tls.test"});
    return made && made->Write(dir);
  }();
};

struct Dialed {
  std::string error;
  bool ownClient = false;           // the stream is our own TLS 1.3 client
  std::vector<int> serverVersions;  // what the server negotiated, per connection
  std::string echoed;
};

// Dials `dials` times through a dialer made from settings against an OpenSSL server that
// speaks at most maxVersion, sending a line and reading it back each time.
Dialed dial(const Certificate& cert, const config::StreamSettings& settings, int maxVersion,
            int dials, Log& log) {
  asio::io_context io;
  asio::ssl::context server(asio::ssl::context::tls_server);
  server.use_certificate_chain_file((cert.dir / "cert.pem").string());
  server.use_private_key_file((cert.dir / "key.pem").string(), asio::ssl::context::pem);
  SSL_CTX_set_max_proto_version(server.native_handle(), maxVersion);
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  Dialed out;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        for (;;) {
          auto [aec, sock] = co_await acc.async_accept(kNoThrow);
          if (aec) co_return;
          asio::co_spawn(
              io,
              [&, s = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(sock),
                                                                       server)]() -> Task<void> {
                auto [ec] = co_await s->async_handshake(asio::ssl::stream_base::server, kNoThrow);
                if (ec) co_return;
                out.serverVersions.push_back(SSL_version(s->native_handle()));
                std::vector<std::uint8_t> buf(4096);
                for (;;) {
                  auto [rec, m] = co_await s->async_read_some(asio::buffer(buf), kNoThrow);
                  if (rec) break;
                  co_await asio::async_write(*s, asio::buffer(buf.data(), m), kNoThrow);
                }
              },
              asio::detached);
        }
      },
      asio::detached);
  Environment env;
  env.log = &log;
  env.connectTimeout = std::chrono::seconds(5);
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        try {
          auto d = Dialer::Make(settings, {"127.0.0.1", acc.local_endpoint().port()}, env);
          if (!d) throw std::runtime_error(d.error().message);
          for (int i = 0; i < dials; ++i) {
            auto s = co_await (*d)->Dial();
            out.ownClient = dynamic_cast<tls::Client*>(s.get()) != nullptr;
            std::string line = "hello " + std::to_string(i) + "\n";
            co_await s->Write(
                std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
            std::vector<std::uint8_t> buf(256);
            std::string got;
            while (got.size() < line.size()) {
              size_t n = co_await s->ReadSome(buf);
              if (n == 0) break;
              got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            }
            out.echoed += got;
            s->Close();
          }
        } catch (const std::exception& e) {
          out.error = e.what();
        }
        acc.close();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(30));
  return out;
}

std::string readAll(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) s.append(buf, n);
  return s;
}

TEST(SecurityStep, FingerprintUsesOurClientAndTls12FallsBackToOpenSsl) {
  Certificate cert;
  if (!cert.ok) FAIL() << "no test certificate";
  struct Case {
    std::string fingerprint;
    int maxVersion;
    bool ownClient;
    bool logged;
  } cases[] = {
      {"firefox", TLS1_3_VERSION, true, false},
      {"chrome", TLS1_2_VERSION, false, true},  // our client cannot: OpenSSL, and a log line
      {"", TLS1_3_VERSION, false, false},       // no fingerprint: OpenSSL as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fingerprint + " " + std::to_string(c.maxVersion));
    config::StreamSettings st;
    st.security = config::Security::kTls;
    st.tls.serverName = "tls.test";
    st.tls.allowInsecure = true;  // the certificate is self-signed
    st.tls.fingerprint = c.fingerprint;
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::string text;
    {
      Log log(file, Log::Level::kInfo);
      Dialed d = dial(cert, st, c.maxVersion, 2, log);
      ASSERT_EQ(d.error, "");
      EXPECT_EQ(d.echoed, "hello 0\nhello 1\n");
      EXPECT_EQ(d.ownClient, c.ownClient);
      ASSERT_EQ(d.serverVersions.size(), 2u);
      for (int v : d.serverVersions) EXPECT_EQ(v, c.maxVersion);
      text = readAll(file);
    }  // the log closes the file
    if (c.logged) {
      // Said once, with the browser's name; the second connection goes straight to OpenSSL.
      auto at = text.find("speaks only TLS 1.2: using OpenSSL's handshake shaped like \"chrome\"");
      ASSERT_NE(at, std::string::npos) << text;
      EXPECT_EQ(text.find("speaks only TLS 1.2", at + 1), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("TLS 1.2"), std::string::npos) << text;
    }
  }
}

TEST(SecurityStep, MakeAcceptsRealityAndRefusesEchByName) {
  Environment env;
  config::StreamSettings reality;
  reality.security = config::Security::kReality;
  reality.reality.publicKey[0] = 1;
  reality.reality.serverName = "www.example.org";
  reality.reality.fingerprint = "firefox";
  EXPECT_TRUE(Dialer::Make(reality, {"127.0.0.1", 443}, env));

  config::StreamSettings ech;
  ech.security = config::Security::kTls;
  ech.tls.fingerprint = "chrome";
  ech.tls.echConfigList = "AEX+DQ==";
  auto d = Dialer::Make(ech, {"127.0.0.1", 443}, env);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message.find("echConfigList"), std::string::npos) << d.error().message;
}

}  // namespace
}  // namespace borvanek::engine::transport
