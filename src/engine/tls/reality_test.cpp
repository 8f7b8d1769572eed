// REALITY against the reference server (xray, built by scripts/peers) with a real TLS 1.3 web
// server (openssl s_server) as its target, all on loopback.
#include "engine/tls/reality.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <fstream>

#include "base/text.h"
#include "engine/tls/testpeers.h"

// GCC 12 takes Asio's coroutine-frame allocation pair for a mismatch (see client.cpp).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace borvanek::engine::tls {
namespace {

using namespace testing;

// The client id in the text form written into the server's config.
const char* kUuid = "5783a3e7-e373-51cd-8642-c83782b807c5";
// The same id as the 16 raw bytes sent in the VLESS request; the server only accepts the request
// if both forms agree.
const Bytes kUuidBytes = {0x57, 0x83, 0xa3, 0xe7, 0xe3, 0x73, 0x51, 0xcd,
                          0x86, 0x42, 0xc8, 0x37, 0x82, 0xb8, 0x07, 0xc5};

// The reference server: VLESS over REALITY, borrowing the web server's "tls.test".
struct Rig {
  // Destroyed last, after both servers, so its temporary directory (certificates and xray.json)
  // outlives the processes that read it.
  Certs certs;
  // A fresh X25519 pair per rig: the private half goes into the server's config, the public half
  // into every client's options.
  KeyPair keys = x25519();
  // Members are destroyed in reverse order, so xray is stopped before the web server it forwards
  // to.
  std::unique_ptr<Server> web, xray;
  std::uint16_t echoPort = 0;
  // Why Start failed; the test suite reports it as the skip reason.
  std::string why;

  // Returns false with why set if the xray binary or the openssl tool is missing; otherwise it
  // starts the web server first, because the config written next names its port as the REALITY
  // target.
  bool Start() {
    std::string bin = peerPath("xray");
    if (bin.empty() || !fs::exists(bin)) {
      why = "xray is not built (scripts/peers builds it; needs Go)";
      return false;
    }
    if (!certs.ok) {
      why = "the openssl command is not installed";
      return false;
    }
    std::uint16_t webPort = freePort();
    // TLS 1.3 only, using the EC leaf for "tls.test"; -www answers each GET with a status page.
    web = std::make_unique<Server>("openssl s_server -accept 127.0.0.1:" + std::to_string(webPort) +
                                       " -www -tls1_3 -cert " + (certs.tmp / "ec.pem") + " -key " +
                                       (certs.tmp / "ec.key"),
                                   webPort);
    std::uint16_t port = freePort();
    // The shortIds list holds the client's eight bytes in hex and also the empty ID, which the
    // last part of AuthenticatedConnectionCarriesData relies on.
    std::ofstream(certs.tmp / "xray.json") << R"({
      "log": {"loglevel": "warning"},
      "inbounds": [{"listen": "127.0.0.1", "port": )" +
                                                  std::to_string(port) + R"(,
        "protocol": "vless",
        "settings": {"clients": [{"id": ")" + kUuid +
                                                  R"("}], "decryption": "none"},
        "streamSettings": {"network": "raw", "security": "reality",
          "realitySettings": {"target": "127.0.0.1:)" +
                                                  std::to_string(webPort) + R"(",
            "serverNames": ["tls.test"], "privateKey": ")" +
                                                  b64url(keys.priv) + R"(",
            "shortIds": ["0123456789abcdef", ""]}}}],
      "outbounds": [{"protocol": "freedom"}]})";
    // Started only after the config file is written, since xray reads it at launch.
    xray = std::make_unique<Server>(bin + " run -c " + (certs.tmp / "xray.json"), port);
    return true;
  }
  std::uint16_t port() const { return xray->port; }
};

// Builds client options that match the rig's server config: the same name, the rig's public key
// and the short ID listed there, with the test CA as roots.
RealityOptions options(const Rig& rig) {
  RealityOptions o;
  o.serverName = "tls.test";
  std::copy(rig.keys.pub.begin(), rig.keys.pub.end(), o.publicKey.begin());
  o.shortId = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  o.spiderX = "/start";
  o.decoyTime = std::chrono::milliseconds(300);
  o.roots = rig.certs.roots();
  // The reference server holds its first connections to a new target for several seconds,
  // until it has learned the target's record lengths.
  o.timeout = std::chrono::seconds(60);
  return o;
}

struct Result {
  std::string error, reply;
  std::chrono::milliseconds took{};
};

// Connects through REALITY and asks the server (VLESS, TCP command) for the echo service.
Task<void> realityTask(std::uint16_t port, RealityOptions o, std::uint16_t echoPort, Result& out) {
  // The clock starts before dialing, so took covers the connection, the handshake and the echo.
  auto start = std::chrono::steady_clock::now();
  try {
    std::vector<asio::ip::address> loopback = {asio::ip::address_v4::loopback()};
    auto tcp = co_await transport::DialTCP(loopback, port, "", std::chrono::seconds(5));
    auto c = co_await RealityHandshake(std::move(tcp), o);
    // VLESS request: version, UUID, no add-ons, TCP, port, IPv4 127.0.0.1.
    Bytes req(1 + 16 + 9, 0);
    // The zero-filled vector already gives version 0 at offset 0; the UUID fills offsets 1 to 16.
    std::copy(kUuidBytes.begin(), kUuidBytes.end(), req.begin() + 1);
    // Port in big-endian order: for echoPort 40000 (0x9C40) the bytes are 0x9C and 0x40.
    const std::uint8_t tail[9] = {0,
                                  1,
                                  static_cast<std::uint8_t>(echoPort >> 8),
                                  static_cast<std::uint8_t>(echoPort),
                                  1,
                                  127,
                                  0,
                                  0,
                                  1};
    // Offset 17 is 1 + 16, giving a 26-byte header before the payload.
    std::copy(tail, tail + 9, req.begin() + 17);
    std::string hello = "ping through reality";
    // The payload goes in the same write as the header, so the echo service gets it as soon as
    // xray connects.
    req.insert(req.end(), hello.begin(), hello.end());
    co_await c->Write(req);
    std::vector<std::uint8_t> buf(4096);
    // Waits for the 2-byte VLESS response header plus the echoed text, or stops at end of stream.
    while (out.reply.size() < 2 + hello.size()) {
      size_t n = co_await c->ReadSome(buf);
      if (n == 0) break;
      out.reply.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
  } catch (const std::exception& e) {
    // Errors become strings, so connect() can return them instead of propagating exceptions.
    out.error = e.what();
  }
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
}

// A one-connection echo server in the same loop.
Task<void> echoOnce(asio::ip::tcp::acceptor& acc) {
  // Accepts exactly one connection: the one xray opens to the echo target.
  auto s = co_await acc.async_accept(asio::use_awaitable);
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), transport::kNoThrow);
    if (ec || n == 0) break;
    co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::use_awaitable);
  }
}

// Uses a fresh loop per call; the acceptor binds port 0, and the port the OS assigns becomes the
// VLESS target.
Result connect(const Rig& rig, RealityOptions o) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  Result r;
  asio::co_spawn(io, echoOnce(acc), asio::detached);
  asio::co_spawn(io, realityTask(rig.port(), std::move(o), acc.local_endpoint().port(), r),
                 [&](std::exception_ptr) { io.stop(); });
  // 90 seconds is above the options' 60-second timeout, so the handshake's own timeout fires
  // first.
  io.run_for(std::chrono::seconds(90));
  return r;
}

class Reality : public ::testing::Test {
 protected:
  // Built once per suite because starting the processes is slow; if they fail to start, every test
  // is skipped with the reason.
  static void SetUpTestSuite() {
    rig = new Rig;
    if (!rig->Start()) {
      skip = rig->why;
      delete rig;
      rig = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete rig;
    rig = nullptr;
  }
  void SetUp() override {
    if (!rig) GTEST_SKIP() << skip;
  }
  static Rig* rig;
  static std::string skip;
};
Rig* Reality::rig = nullptr;
std::string Reality::skip;

TEST_F(Reality, AuthenticatedConnectionCarriesData) {
  // Each fingerprint opens a new connection through the same running servers.
  for (const char* fp : {"chrome", "firefox", "safari", "android", "360", "randomized"}) {
    SCOPED_TRACE(fp);
    RealityOptions o = options(*rig);
    o.fingerprint = fp;
    Result r = connect(*rig, o);
    EXPECT_EQ(r.error, "");
    // A two-argument string is needed: the plain literal "\0\0" would convert to an empty string.
    EXPECT_EQ(r.reply, std::string("\0\0", 2) + "ping through reality");
  }
  // The server's list also holds the empty short ID.
  RealityOptions o = options(*rig);
  o.shortId.clear();
  EXPECT_EQ(connect(*rig, o).error, "");
}

TEST_F(Reality, WrongKeyOrShortIdFailsClearlyAndQuickly) {
  RealityOptions wrongKey = options(*rig);
  // One flipped bit in the key makes authentication fail: the error must name the real site's
  // certificate, arrive without a reply and well inside the 60-second timeout.
  wrongKey.publicKey[5] ^= 0x40;
  RealityOptions wrongId = options(*rig);
  wrongId.shortId = {0xde, 0xad};
  RealityOptions unknownRoots = options(*rig);
  // A wrong key and no roots: the site's own chain cannot be checked either, so a plain
  // certificate rejection is expected.
  unknownRoots.publicKey[0] ^= 1;
  unknownRoots.roots = nullptr;  // the site's chain is not trusted either: a plain failure
  Result r = connect(*rig, unknownRoots);
  EXPECT_NE(r.error.find("certificate rejected"), std::string::npos) << r.error;
  for (const auto& o : {wrongKey, wrongId}) {
    Result r = connect(*rig, o);
    EXPECT_NE(r.error.find("real site's certificate"), std::string::npos) << r.error;
    EXPECT_EQ(r.reply, "");
    // Ten seconds is well below the options' timeout, so the failure has to come from the
    // handshake itself.
    EXPECT_LT(r.took, std::chrono::seconds(10));
  }
}

// A client without REALITY credentials reaches xray's port and is answered by the web server
// behind it, which checks that the fallback works.
TEST_F(Reality, PlainTlsClientReachesTheSiteUnchanged) {
  // An ordinary client (chain and name checked against the test CA) sees the web server.
  asio::io_context io;
  std::string reply, error;
  Certs& certs = rig->certs;
  // The coroutine uses the lambda's captures, which stay alive because run_for returns inside this
  // scope.
  auto task = [&]() -> Task<void> {
    try {
      std::vector<asio::ip::address> loopback = {asio::ip::address_v4::loopback()};
      auto tcp = co_await transport::DialTCP(loopback, rig->port(), "", std::chrono::seconds(5));
      ClientConfig c;
      c.serverName = "tls.test";
      c.shape = ShapeFor("chrome");
      c.alpn = {"http/1.1"};
      c.roots = certs.roots();
      auto tls = co_await Client::Handshake(std::move(tcp), c);
      std::string get = "GET / HTTP/1.0\r\n\r\n";
      co_await tls->Write(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(get.data()), get.size()));
      std::vector<std::uint8_t> buf(65536);
      for (;;) {
        size_t n = co_await tls->ReadSome(buf);
        if (n == 0) break;
        reply.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
  };
  asio::co_spawn(io, task(), asio::detached);
  // There is no stop handler, so this waits for the task to finish or for 20 seconds, whichever
  // comes first.
  io.run_for(std::chrono::seconds(20));
  EXPECT_EQ(error, "");
  EXPECT_TRUE(reply.starts_with("HTTP/1.0 200 ok")) << reply.substr(0, 100);
}

TEST(RealityWire, SessionIdLayout) {
  // In this layout byte 0 is the version, byte 3 is zero, bytes 4 to 7 hold the value in
  // big-endian order (0x01020304 gives 1 to 4) and the short ID starts at byte 8, followed by
  // zeros.
  auto p = RealityPlainSessionId(0x01020304, {0xaa, 0xbb});
  EXPECT_EQ(p[0], kRealityVersion[0]);
  EXPECT_EQ(p[3], 0);
  EXPECT_EQ(p[4], 1);
  EXPECT_EQ(p[7], 4);
  EXPECT_EQ(p[8], 0xaa);
  EXPECT_EQ(p[9], 0xbb);
  EXPECT_EQ(p[10], 0);
}

}  // namespace
}  // namespace borvanek::engine::tls
