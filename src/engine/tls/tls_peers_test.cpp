// The TLS client against real peers: the hellos of the browsers installed here, certificates
// made by the openssl program, and servers run as processes on loopback.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/tls/client.h"
#include "engine/tls/crypto.h"
#include "engine/tls/messages.h"
#include "engine/tls/security.h"
#include "engine/tls/shape.h"
#include "engine/tls/testhello.h"
#include "engine/tls/testpeers.h"

namespace borvanek::engine::tls {
namespace {

using namespace testing;

// Our tables against the hello a real browser on this machine sends to a local server. The
// browser's newer parts that this TLS library (OpenSSL 3.0) cannot do are listed per browser and
// left out of the comparison; everything else must be identical: the cipher suites in their
// order, the set of extensions (JA4 sorts them, so Chrome's shuffle does not matter), the
// groups, key shares, signature algorithms in order, versions and ALPN.
//
// Captured when written (these are the values the test prints):
//   Chromium 156.0.8078.149 (Debian 12), headless:
//     JA4 t13d1517h2_8daaf6152771_cb7bf5808d99 (JA3 changes with the shuffle)
//   our "chrome" (Chrome 120): JA4 t13d1516h2_8daaf6152771_02713d6af862, the value FoxIO's
//     database gives for Chrome 120; the cipher part (8daaf6152771) is Chromium 156's too.
//   Firefox 153.9.0esr (Debian 12), headless, "security.tls.enable_kyber" false:
//     JA4 t13d1617h2_86a278354501_3cbfd9057e0d, JA3 1697e72e696dd22f3869117c900e017a
//     (the same as our "firefox")
struct NewerParts {
  std::vector<std::uint16_t> extensions, groups, sigAlgs;
  std::uint16_t alpsFrom = 0, alpsTo = 0;  // a code point the newer browser moved
};

// Removes the listed values and GREASE; maps a moved code point.
std::vector<std::uint16_t> without(std::vector<std::uint16_t> v,
                                   const std::vector<std::uint16_t>& drop, std::uint16_t from = 0,
                                   std::uint16_t to = 0) {
  std::vector<std::uint16_t> out;
  for (auto x : v) {
    if (IsGrease(x) || x == kExtPadding) continue;
    if (std::find(drop.begin(), drop.end(), x) != drop.end()) continue;
    out.push_back(from && x == from ? to : x);
  }
  return out;
}

std::vector<std::uint16_t> sorted(std::vector<std::uint16_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Runs browser (a shell command to which the address is appended) and returns its first
// ClientHello as a local server receives it.
Bytes browserHello(const std::string& browser) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  std::string cmd = browser + " https://localhost:" + std::to_string(acc.local_endpoint().port()) +
                    "/ >/dev/null 2>&1";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
    ::_exit(127);
  }
  Bytes wire;
  asio::co_spawn(io, captureHello(acc, wire), asio::detached);
  io.run_for(std::chrono::seconds(60));
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return wire;
}

void compareWithBrowser(const std::string& word, const std::string& browser,
                        const NewerParts& newer) {
  Bytes wire = browserHello(browser);
  ASSERT_GT(wire.size(), 5u) << "no hello from: " << browser;
  auto real = ParseClientHello(ByteView(wire).subspan(5));
  ASSERT_TRUE(real);
  ClientHelloInfo ours = helloOf(*FindShape(word));
  std::printf("%s: real JA4 %s JA3 %s\n%s: ours JA4 %s JA3 %s\n", browser.c_str(),
              Ja4(*real).c_str(), Ja3(*real).c_str(), word.c_str(), Ja4(ours).c_str(),
              Ja3(ours).c_str());
  EXPECT_EQ(without(real->ciphers, {}), without(ours.ciphers, {}));
  EXPECT_EQ(sorted(without(real->extensions, newer.extensions, newer.alpsFrom, newer.alpsTo)),
            sorted(without(ours.extensions, {})));
  EXPECT_EQ(without(real->groups, newer.groups), without(ours.groups, {}));
  EXPECT_EQ(without(real->keyShareGroups, newer.groups), without(ours.keyShareGroups, {}));
  EXPECT_EQ(without(real->sigAlgs, newer.sigAlgs), without(ours.sigAlgs, {}));
  EXPECT_EQ(without(real->versions, {}), without(ours.versions, {}));
  EXPECT_EQ(real->alpn, ours.alpn);
  EXPECT_EQ(real->pointFormats, ours.pointFormats);
  // JA4's cipher part is the same hash.
  EXPECT_EQ(Ja4(*real).substr(10, 13), Ja4(ours).substr(10, 13));
}

TEST(Shapes, ChromeAndFirefoxTablesAgainstRealBrowsers) {
  testing::Tmp tmp;
  if (::access("/usr/bin/chromium", X_OK) != 0) {
    ADD_FAILURE() << "Debian's chromium is not installed (scripts/setup installs it)";
  } else {
    SCOPED_TRACE("chromium");
    // Chromium 131+ adds the X25519MLKEM768 group and key share and the ML-DSA signature
    // schemes (post-quantum: OpenSSL 3.0 has neither, and unlike Firefox, Chromium has no
    // switch for them outside enterprise policy), trust anchor IDs (0xca34, experimental) and
    // ALPS under its new code point (17613 for 17513). Chrome 120 is the newest Chrome without
    // them; everything else must be what the Chromium of today sends.
    NewerParts newer{{0xca34}, {0x11ec}, {0x0904, 0x0905, 0x0906}, kExtAlpsNew, kExtAlps};
    compareWithBrowser("chrome",
                       "exec /usr/bin/chromium --headless=new --no-sandbox --disable-gpu "
                       "--no-first-run --user-data-dir=" +
                           tmp / "chromium",
                       newer);
  }
  if (::access("/usr/bin/firefox-esr", X_OK) != 0) {
    ADD_FAILURE() << "Debian's firefox-esr is not installed (scripts/setup installs it)";
  } else {
    SCOPED_TRACE("firefox-esr");
    // With post-quantum key agreement off, as our table is: then nothing may differ.
    fs::create_directories(tmp.dir / "firefox");
    std::ofstream(tmp / "firefox/user.js") << "user_pref(\"security.tls.enable_kyber\", false);\n";
    compareWithBrowser(
        "firefox", "exec /usr/bin/firefox-esr --headless --no-remote --profile " + tmp / "firefox",
        {});
  }
}

// ---- Against real servers -------------------------------------------------------------

struct Outcome {
  std::string error;  // empty on success
  bool tls12 = false;
  std::string alpn;
  std::string reply;
};

Task<void> exchangeTask(std::uint16_t port, ClientConfig config, std::string request,
                        Outcome& out) {
  try {
    // (A braced list inside co_await trips GCC 12's coroutine lowering.)
    std::vector<asio::ip::address> loopback = {asio::ip::address_v4::loopback()};
    auto tcp = co_await transport::DialTCP(loopback, port, "", std::chrono::seconds(5));
    auto tls = co_await Client::Handshake(std::move(tcp), std::move(config));
    out.alpn = tls->Alpn();
    co_await tls->Write(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      size_t n = co_await tls->ReadSome(buf);
      if (n == 0) break;
      out.reply.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
  } catch (const Tls12OnlyError& e) {
    out.tls12 = true;
    out.error = e.what();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
}

Outcome exchange(std::uint16_t port, ClientConfig config, const std::string& request) {
  asio::io_context io;
  Outcome out;
  asio::co_spawn(io, exchangeTask(port, std::move(config), request, out), asio::detached);
  io.run_for(std::chrono::seconds(20));
  return out;
}

class RealServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs = new Certs;
    if (!certs->ok) {
      delete certs;
      certs = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete certs;
    certs = nullptr;
  }
  void SetUp() override {
    if (!certs) GTEST_SKIP() << "the openssl command is not installed (scripts/setup)";
  }
  static Certs* certs;
};
Certs* RealServers::certs = nullptr;

struct ServerCase {
  const char* name;
  const char* fingerprint;
  const char* serverArgs;  // appended to openssl s_server
  const char* key;         // "ec" or "rsa"
  const char* expect;      // "" for success, else a part of the error
};

TEST_F(RealServers, OpensslServer) {
  const ServerCase cases[] = {
      {"chrome, AES-128", "chrome", "-tls1_3", "ec", ""},
      {"firefox, AES-256", "firefox", "-tls1_3 -ciphersuites TLS_AES_256_GCM_SHA384", "ec", ""},
      {"safari, ChaCha20", "safari", "-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", "rsa",
       ""},
      {"chrome, RSA-PSS signature", "chrome", "-tls1_3", "rsa", ""},
      {"retry for P-256", "chrome", "-tls1_3 -groups P-256", "ec", ""},
      {"firefox sends a P-256 share", "firefox", "-tls1_3 -groups P-256", "ec", ""},
      {"P-384 by retry", "edge", "-tls1_3 -groups P-384", "rsa", ""},
      {"certificate requested", "safari", "-tls1_3 -verify 1", "ec", ""},
      {"key update", "android", "-tls1_3", "ec", ""},
      {"randomized", "randomized", "-tls1_3", "ec", ""},
      {"no common group", "chrome", "-tls1_3 -groups ffdhe2048", "ec", "handshake_failure"},
      {"TLS 1.2 only", "chrome", "-tls1_2", "ec", "TLS 1.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = freePort();
    std::string k = certs->tmp / (std::string(c.key) + ".key");
    std::string cert = certs->tmp / (std::string(c.key) + ".pem");
    Server server("openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " " +
                      "-www -cert " + cert + " -key " + k + " " + c.serverArgs,
                  port);
    ClientConfig config;
    config.serverName = "tls.test";
    config.shape = ShapeFor(c.fingerprint);
    config.roots = certs->roots();
    Outcome o = exchange(port, config, "GET / HTTP/1.0\r\n\r\n");
    if (*c.expect) {
      EXPECT_NE(o.error.find(c.expect), std::string::npos) << o.error;
      continue;
    }
    EXPECT_EQ(o.error, "");
    EXPECT_TRUE(o.reply.starts_with("HTTP/1.0 200 ok")) << o.reply.substr(0, 200);
    EXPECT_NE(o.reply.find("TLSv1.3"), std::string::npos);
  }
}

TEST_F(RealServers, CertificateChecks) {
  struct Case {
    const char* name;
    const char* serverName;
    bool insecure;
    bool ownRoots;
    const char* expect;
  };
  const Case cases[] = {
      {"good", "tls.test", false, true, ""},
      {"wrong name", "other.test", false, true, "certificate rejected"},
      {"unknown issuer", "tls.test", false, false, "certificate rejected"},
      {"allowInsecure skips the chain", "other.test", true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = freePort();
    Server server("openssl s_server -accept 127.0.0.1:" + std::to_string(port) +
                      " -www -tls1_3 -cert " + (certs->tmp / "ec.pem") + " -key " +
                      (certs->tmp / "ec.key"),
                  port);
    ClientConfig config;
    config.serverName = c.serverName;
    config.allowInsecure = c.insecure;
    config.shape = ShapeFor("chrome");
    if (c.ownRoots) config.roots = certs->roots();
    Outcome o = exchange(port, config, "GET / HTTP/1.0\r\n\r\n");
    if (*c.expect)
      EXPECT_NE(o.error.find(c.expect), std::string::npos) << o.error;
    else
      EXPECT_EQ(o.error, "");
  }
}

TEST_F(RealServers, AlpnAndLargeTransfers) {
  // openssl s_server -rev echoes each line reversed; a large body crosses many records.
  std::uint16_t port = freePort();
  Server server("openssl s_server -accept 127.0.0.1:" + std::to_string(port) +
                    " -rev -tls1_3 -alpn h2,http/1.1 -cert " + (certs->tmp / "ec.pem") + " -key " +
                    (certs->tmp / "ec.key"),
                port);
  ClientConfig config;
  config.serverName = "tls.test";
  config.shape = ShapeFor("firefox");
  config.roots = certs->roots();
  std::string line(10000, 'a');
  line += "b\n";
  std::string request;
  for (int i = 0; i < 20; ++i) request += line;
  request += "CLOSE\n";
  Outcome o = exchange(port, config, request);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.alpn, "h2");
  std::string expectLine = "b" + std::string(10000, 'a') + "\n";
  EXPECT_NE(o.reply.find(expectLine), std::string::npos);
  size_t count = 0;
  for (size_t at = 0; (at = o.reply.find(expectLine, at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 20u);
}

}  // namespace
}  // namespace borvanek::engine::tls
