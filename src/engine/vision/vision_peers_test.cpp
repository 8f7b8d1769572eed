#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <fstream>

#include "base/sha256.h"
#include "engine/tls/reality.h"
#include "engine/tls/testpeers.h"
#include "engine/vision/vision.h"

// GCC 12 takes Asio's coroutine-frame allocation pair for a mismatch (see tls/client.cpp).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace borvanek::engine::vision {
namespace {

using namespace tls::testing;
using tls::Task;

std::string hexSum(std::string_view data) {
  auto d = base::SHA256(data);
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

const Uuid kUuid = {0x57, 0x83, 0xa3, 0xe7, 0xe3, 0x73, 0x51, 0xcd,
                    0x86, 0x42, 0xc8, 0x37, 0x82, 0xb8, 0x07, 0xc5};

// ---- Against the reference server ------------------------------------------------------
//
// xray serves VLESS with the Vision flow over REALITY and over TLS; the target behind it is a
// real TLS 1.3 server (openssl s_server -WWW serving a file, -rev echoing lines). The
// application's own TLS runs inside, so the switch to the direct copy really happens.

struct Rig {
  Certs certs;
  KeyPair keys = x25519();
  std::unique_ptr<Server> files, echo, site, xray;
  std::uint16_t realityPort = 0, tlsPort = 0;
  std::string fileSum, why;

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
    // A 6 MiB file of random bytes.
    std::string data(6 << 20, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(data.data()), static_cast<int>(data.size()));
    std::ofstream(certs.tmp / "big.bin", std::ios::binary) << data;
    fileSum = hexSum(data);
    std::string cert = " -cert " + (certs.tmp / "ec.pem") + " -key " + (certs.tmp / "ec.key");
    std::uint16_t filePort = freePort();
    files = std::make_unique<Server>("cd " + certs.tmp.dir.string() +
                                         " && exec openssl s_server -quiet -accept 127.0.0.1:" +
                                         std::to_string(filePort) + " -WWW -tls1_3" + cert,
                                     filePort);
    std::uint16_t echoPort = freePort();
    echo = std::make_unique<Server>("exec openssl s_server -quiet -accept 127.0.0.1:" +
                                        std::to_string(echoPort) + " -rev -tls1_3" + cert,
                                    echoPort);
    // REALITY's target gets a server of its own: s_server serves one connection at a time.
    std::uint16_t sitePort = freePort();
    site = std::make_unique<Server>("exec openssl s_server -quiet -accept 127.0.0.1:" +
                                        std::to_string(sitePort) + " -www -tls1_3" + cert,
                                    sitePort);
    realityPort = freePort();
    tlsPort = freePort();
    std::string client =
        R"({"id": "5783a3e7-e373-51cd-8642-c83782b807c5", "flow": "xtls-rprx-vision"})";
    std::ofstream(certs.tmp / "xray.json") << R"({
      "log": {"loglevel": "warning"},
      "inbounds": [
        {"listen": "127.0.0.1", "port": )" + std::to_string(realityPort) +
                                                  R"(, "protocol": "vless",
         "settings": {"clients": [)" + client + R"(], "decryption": "none"},
         "streamSettings": {"network": "raw", "security": "reality",
           "realitySettings": {"target": "127.0.0.1:)" +
                                                  std::to_string(sitePort) + R"(",
             "serverNames": ["tls.test"], "privateKey": ")" +
                                                  b64url(keys.priv) + R"(",
             "shortIds": ["a1b2"]}}},
        {"listen": "127.0.0.1", "port": )" + std::to_string(tlsPort) +
                                                  R"(, "protocol": "vless",
         "settings": {"clients": [)" + client + R"(], "decryption": "none"},
         "streamSettings": {"network": "raw", "security": "tls",
           "tlsSettings": {"certificates": [{"certificateFile": ")" +
                                                  (certs.tmp / "ec.pem") + R"(", "keyFile": ")" +
                                                  (certs.tmp / "ec.key") +
                                                  R"("}]}}}],
      "outbounds": [{"protocol": "freedom"}]})";
    xray = std::make_unique<Server>("exec " + bin + " run -c " + (certs.tmp / "xray.json"),
                                    realityPort);
    echoTarget = echoPort;
    fileTarget = filePort;
    return true;
  }
  std::uint16_t echoTarget = 0, fileTarget = 0;
};

Bytes requestHeader(std::uint16_t port) {
  Bytes h = {0};
  h.insert(h.end(), kUuid.begin(), kUuid.end());
  Bytes addons = FlowAddons("xtls-rprx-vision-udp443");
  h.insert(h.end(), addons.begin(), addons.end());
  h.push_back(1);  // TCP
  h.push_back(static_cast<std::uint8_t>(port >> 8));
  h.push_back(static_cast<std::uint8_t>(port));
  h.insert(h.end(), {1, 127, 0, 0, 1});
  return h;
}

struct Outcome {
  std::string error, body;
  bool directRead = false, directWrite = false;
};

// Opens the outer layer (REALITY or TLS), then Vision, then the application's own TLS 1.3 to
// the target, and runs exchange over it.
Task<void> run(Rig& rig, bool reality, std::uint16_t target, std::string request, Outcome& out) {
  try {
    std::vector<asio::ip::address> loopback = {asio::ip::address_v4::loopback()};
    auto tcp = co_await transport::DialTCP(loopback, reality ? rig.realityPort : rig.tlsPort, "",
                                           std::chrono::seconds(5));
    std::unique_ptr<tls::Client> outer;
    if (reality) {
      tls::RealityOptions o;
      o.serverName = "tls.test";
      std::copy(rig.keys.pub.begin(), rig.keys.pub.end(), o.publicKey.begin());
      o.shortId = {0xa1, 0xb2};
      o.roots = rig.certs.roots();
      // The reference server holds its first connections to a new target for several
      // seconds, until it has learned the target's record lengths.
      o.timeout = std::chrono::seconds(60);
      outer = co_await tls::RealityHandshake(std::move(tcp), o);
    } else {
      tls::ClientConfig c;
      c.serverName = "tls.test";
      c.shape = tls::ShapeFor("firefox");
      c.roots = rig.certs.roots();
      outer = co_await tls::Client::Handshake(std::move(tcp), c);
    }
    auto vision = std::make_unique<VisionStream>(std::move(outer), kUuid, requestHeader(target));
    VisionStream* v = vision.get();
    tls::ClientConfig inner;
    inner.serverName = "tls.test";
    inner.shape = tls::ShapeFor("chrome");
    inner.alpn = {"http/1.1"};
    inner.roots = rig.certs.roots();
    inner.timeout = std::chrono::seconds(60);  // see above: the first data may wait as well
    auto app = co_await tls::Client::Handshake(std::move(vision), inner);
    co_await app->Write(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      size_t n = co_await app->ReadSome(buf);
      if (n == 0) break;
      out.body.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      if (request.ends_with("CLOSE\n") && out.body.size() >= request.size() - 6) break;
    }
    out.directRead = v->DirectRead();
    out.directWrite = v->DirectWrite();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
}

Outcome exchange(Rig& rig, bool reality, std::uint16_t target, const std::string& request) {
  asio::io_context io;
  Outcome out;
  asio::co_spawn(io, run(rig, reality, target, request, out), asio::detached);
  io.run_for(std::chrono::seconds(120));
  return out;
}

class Vision : public ::testing::Test {
 protected:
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
Rig* Vision::rig = nullptr;
std::string Vision::skip;

TEST_F(Vision, LargeDownloadIntactOverRealityAndTls) {
  for (bool reality : {true, false}) {
    SCOPED_TRACE(reality ? "REALITY" : "TLS");
    Outcome o = exchange(*rig, reality, rig->fileTarget, "GET /big.bin HTTP/1.0\r\n\r\n");
    ASSERT_EQ(o.error, "");
    size_t body = o.body.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << o.body.substr(0, 200);
    EXPECT_EQ(hexSum(o.body.substr(body + 4)), rig->fileSum);
    // Our request is one whole inner record: the upload leaves the outer TLS. (The server
    // switches its side only at a read that ends on a record boundary, which a bulk download
    // may never give; then the blocks stay padded, and the body must still be intact.)
    EXPECT_TRUE(o.directWrite);
  }
}

TEST_F(Vision, LargeUploadIntact) {
  std::string request, expect;
  for (int i = 0; i < 200; ++i) {
    std::string line(5000, static_cast<char>('a' + i % 26));
    line += "!";
    request += line + "\n";
    expect += "!" + std::string(5000, static_cast<char>('a' + i % 26)) + "\n";
  }
  request += "CLOSE\n";
  for (bool reality : {true, false}) {
    SCOPED_TRACE(reality ? "REALITY" : "TLS");
    Outcome o = exchange(*rig, reality, rig->echoTarget, request);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.body.substr(0, expect.size()), expect);
    EXPECT_TRUE(o.directWrite);
    // Whether the server's side switched depends on where its reads of the target end, so it
    // is not asserted; whichever way, the data above is intact.
  }
}

}  // namespace
}  // namespace borvanek::engine::vision
