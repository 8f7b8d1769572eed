// The protocol table: every protocol x transport x security combination the configuration
// builder can produce from a share link, against each reference server that serves it (see
// reference.h). For each row the share link goes through links::Parse, the builder and the
// engine; then, through the adapter, a download by name must match its checksum (the name is
// resolved through the proxy too: the engine's DNS server sits behind it) and a UDP echo must
// come back. Wrong credentials and paths must fail clearly, without a hang.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/sha256.h"
#include "base/text.h"
#include "engine/e2e/netns.h"
#include "engine/e2e/reference.h"
#include "engine/engine.h"
#include "engineconf/engineconf.h"
#include "links/links.h"
#include "model/model.h"
#include "tunnel/internal.h"

namespace borvanek::engine {
namespace {

using namespace e2e;

// The engine's DNS server for this table, behind the proxy: a second dnsmasq on the web
// target's address.
const std::string kDns = kWeb;

// The inbounds of the reference servers.
const std::vector<Inbound> kInbounds = {
    {Peer::kXray, 10001, "vless", "raw"},
    {Peer::kXray, 10002, "vless", "raw", true},
    {Peer::kXray, 10003, "vless", "ws", false, false, "/vws"},
    {Peer::kXray, 10004, "vless", "ws", true, false, "/vws"},
    {Peer::kXray, 10005, "vless", "httpupgrade", true, false, "/vhu"},
    {Peer::kXray, 10006, "vless", "raw", false, true},
    {Peer::kXray, 10007, "vless", "xhttp", true, false, "/vxh"},
    {Peer::kXray, 10011, "vmess", "raw"},
    {Peer::kXray, 10012, "vmess", "raw", true},
    {Peer::kXray, 10013, "vmess", "ws", true, false, "/mws"},
    {Peer::kXray, 10014, "vmess", "httpupgrade", false, false, "/mhu"},
    {Peer::kXray, 10015, "vmess", "raw", false, true},
    {Peer::kXray, 10021, "trojan", "raw", true},
    {Peer::kXray, 10022, "trojan", "ws", true, false, "/tws"},
    {Peer::kXray, 10031, "vless", "grpc", true, false, "vg"},
    {Peer::kXray, 10032, "vless", "grpc", true, false, "vgm", true},
    {Peer::kXray, 10033, "vmess", "grpc", true, false, "mg"},
    {Peer::kXray, 10034, "trojan", "grpc", true, false, "tg", true},
    {Peer::kXray, 10035, "vless", "grpc", false, false, "plain"},
    {Peer::kXray, 10041, "vless", "kcp"},
    {Peer::kXray, 10042, "vless", "kcp", false, false, "", false, "wechat-video", "kcp-seed"},
    {Peer::kXray, 10043, "vmess", "kcp", false, false, "", false, "srtp"},
    {Peer::kXray, 10044, "vless", "kcp", true, false, "", false, "dtls"},
    {Peer::kV2ray, 20001, "vless", "raw"},
    {Peer::kV2ray, 20002, "vless", "ws", true, false, "/vws"},
    {Peer::kV2ray, 20011, "vmess", "raw", true},
    {Peer::kV2ray, 20012, "vmess", "ws", false, false, "/mws"},
    {Peer::kV2ray, 20013, "vmess", "raw", false, true},
    {Peer::kV2ray, 20021, "vless", "kcp", false, false, "", false, "utp", "kcp-seed"},
    {Peer::kV2ray, 20022, "vmess", "kcp", false, false, "", false, "wireguard"},
    {Peer::kSingBox, 30001, "vless", "raw", true},
    {Peer::kSingBox, 30002, "vless", "httpupgrade", false, false, "/vhu"},
    {Peer::kSingBox, 30003, "vless", "ws", true, false, "/vws"},
    {Peer::kSingBox, 30011, "vmess", "ws", true, false, "/mws"},
    {Peer::kSingBox, 30012, "vmess", "raw"},
    {Peer::kSingBox, 30021, "trojan", "ws", true, false, "/tws"},
    {Peer::kSingBox, 30031, "vless", "grpc", true, false, "vg"},
    {Peer::kSingBox, 30032, "vmess", "grpc", false, false, "mg"},
};

const Inbound& inbound(int port) {
  for (const auto& in : kInbounds)
    if (in.port == port) return in;
  throw std::logic_error("no inbound on port " + std::to_string(port));
}

// How a row's share link differs from the plain one for its inbound.
struct Row {
  int port;
  std::string vmessSecurity{};  // "scy": auto, aes-128-gcm, chacha20-poly1305, none, zero
  bool earlyData = false;       // "?ed=2048" on a WebSocket path
  std::string fingerprint{};
  std::string credential{};  // empty = the right one
  std::string path{};        // empty = the right one
  std::string mode{};        // XHTTP "mode"
  std::string alpn{};        // TLS "alpn" (XHTTP: "http/1.1" asks for HTTP/1.1)
};

std::string pct(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

std::string shareLink(const Row& r) {
  const Inbound& in = inbound(r.port);
  std::string path = r.path.empty() ? in.path : r.path;
  if (r.earlyData) path += "?ed=2048";
  std::string name = PeerName(in.peer) + "-" + std::to_string(in.port);
  if (in.protocol == "vmess") {
    nlohmann::json j = {{"v", "2"},
                        {"ps", name},
                        {"add", "10.200.1.2"},
                        {"port", in.port},
                        {"id", r.credential.empty() ? kUuid : r.credential},
                        {"aid", 0},
                        {"scy", r.vmessSecurity.empty() ? "auto" : r.vmessSecurity},
                        {"net", in.network == "raw" ? "tcp" : in.network},
                        {"type", in.httpHeader           ? "http"
                                 : !in.kcpHeader.empty() ? in.kcpHeader
                                                         : "none"},
                        {"host", in.httpHeader ? "a.test,b.test" : ""},
                        {"path", path},
                        {"tls", in.tls ? "tls" : ""},
                        {"sni", in.tls ? "proxy.test" : ""},
                        {"fp", r.fingerprint}};
    return "vmess://" + base::EncodeBase64(j.dump());
  }
  std::string cred = !r.credential.empty()     ? r.credential
                     : in.protocol == "trojan" ? kTrojanPassword
                                               : kUuid;
  std::string q = "type=" + std::string(in.network == "raw" ? "tcp" : in.network);
  q += "&security=" + std::string(in.tls ? "tls" : "none");
  if (in.tls) q += "&sni=proxy.test";
  if (!r.fingerprint.empty()) q += "&fp=" + r.fingerprint;
  if (in.network == "grpc") {
    q += "&serviceName=" + pct(path);
    if (in.multiMode) q += "&mode=multi";
  } else if (!path.empty()) {
    q += "&path=" + pct(path);
  }
  if (!r.mode.empty()) q += "&mode=" + r.mode;
  if (!r.alpn.empty()) q += "&alpn=" + pct(r.alpn);
  if (!in.kcpHeader.empty()) q += "&headerType=" + in.kcpHeader;
  if (!in.seed.empty()) q += "&seed=" + pct(in.seed);
  if (in.httpHeader) q += "&headerType=http&host=" + pct("a.test,b.test");
  if (in.protocol == "vless") q += "&encryption=none";
  return in.protocol + "://" + cred + "@10.200.1.2:" + std::to_string(in.port) + "?" + q + "#" +
         name;
}

Namespaces* env = nullptr;
std::string skipReason;
std::vector<Peer> running;
std::string missingPeers;

class ProxyTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env = new Namespaces;
    if (!env->Setup(skipReason) || !MakeCertificates(env->dir)) {
      if (skipReason.empty()) skipReason = "the test certificates could not be made";
      env->Teardown();
      delete env;
      env = nullptr;
      return;
    }
    env->Spawn("dns-web",
               "dnsmasq -k -C /dev/null --no-resolv --no-hosts --pid-file= "
               "--listen-address=" +
                   kDns + " --bind-interfaces --address=/web.test/" + kWeb);
    running = StartReferenceServers(*env, kInbounds, missingPeers);
    // The test CA is the only one the engine trusts in this process.
    ::setenv("SSL_CERT_FILE", (env->dir + "/ca.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", env->dir.c_str(), 1);
    bool up = eventually(
        [&] {
          if (!env->Listening(kDns + ":53")) return false;
          for (const auto& in : kInbounds)
            if (started(in.peer) && !env->Listening("10.200.1.2:" + std::to_string(in.port)))
              return false;
          return true;
        },
        std::chrono::seconds(30));
    if (!up) {
      skipReason = "the reference servers did not come up; logs in " + env->dir;
      ADD_FAILURE() << skipReason;
    }
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    if (env) env->Teardown();
    delete env;
    env = nullptr;
  }
  static bool started(Peer p) {
    return std::find(running.begin(), running.end(), p) != running.end();
  }
  void SetUp() override {
    if (!env) GTEST_SKIP() << skipReason;
    // Servers that were found but did not serve are a failure, not a reason to skip.
    if (!skipReason.empty()) FAIL() << skipReason;
  }
  void TearDown() override {
    if (instance_) {
      EXPECT_TRUE(instance_->Close());
    }
    instance_.reset();
  }

  base::Status StartEngine(const std::string& link) {
    auto node = links::Parse(link);
    if (!node) return base::Fail("links::Parse: " + node.error().message);
    auto options = model::DefaultOptions();
    options.LogLevel = "info";
    auto text =
        engineconf::JSON({*node}, options, engineconf::WindowsTun(env->dir + "/engine.log"));
    if (!text) return base::Fail("engineconf: " + text.error().message);
    auto doc = nlohmann::json::parse(*text);
    doc["dns"]["servers"] = {kDns};
    auto cfg = Load(doc.dump(2));
    if (!cfg) return base::Fail("parse config: " + cfg.error().message);
    auto inst = Create(std::move(*cfg));
    if (!inst) return base::Fail("create: " + inst.error().message);
    instance_ = std::move(*inst);
    auto st = instance_->Start();
    if (!st) instance_.reset();
    return st;
  }
  void StopEngine() {
    if (instance_) {
      EXPECT_TRUE(instance_->Close());
    }
    instance_.reset();
  }

  std::unique_ptr<Instance> instance_;
};

std::string digestOfXs(size_t n) {
  auto d = base::SHA256(std::string(n, 'x'));
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

TEST_F(ProxyTable, EachCombinationCarriesTcpAndUdp) {
  const Row rows[] = {
      // xray: VLESS over every transport and security, VMess with every "scy", Trojan.
      {10001},
      {10002, "", false, "chrome"},
      {10003},
      {10004, "", true},
      {10005, "", false, "firefox"},
      {10006},
      // XHTTP over TLS: HTTP/2 (no ALPN in the link) and HTTP/1.1, in each mode.
      {.port = 10007, .mode = "auto"},
      {.port = 10007, .mode = "packet-up"},
      {.port = 10007, .mode = "stream-up"},
      {.port = 10007, .mode = "stream-one", .alpn = ""},
      {.port = 10007, .mode = "packet-up", .alpn = "http/1.1"},
      {.port = 10007, .mode = "stream-up", .alpn = "http/1.1"},
      {.port = 10007, .mode = "stream-one", .alpn = "http/1.1"},
      {10011, "aes-128-gcm"},
      {10012, "chacha20-poly1305"},
      {10013, "auto", true},
      {10014, "none"},
      {10015, "zero"},
      {10021},
      {10022, "", true},
      {10031},
      {10032},
      {10033, "aes-128-gcm"},
      {10034},
      {10035},
      {10041},
      {10042},
      {10043, "chacha20-poly1305"},
      {10044},
      // v2ray 4.34
      {20001},
      {20002},
      {20011, "aes-128-gcm"},
      {20012, "chacha20-poly1305"},
      {20013, "none"},
      {20021},
      {20022, "auto"},
      // sing-box
      {30001, "", false, "safari"},
      {30002},
      {30003, "", true},
      {30011, "auto", true},
      {30012, "chacha20-poly1305"},
      {30021, "", true},
      {30031},
      {30032, "aes-128-gcm"},
  };
  constexpr size_t kSize = 1'000'000;
  const std::string want = digestOfXs(kSize);
  std::string table;
  for (const auto& r : rows) {
    const Inbound& in = inbound(r.port);
    std::string link = shareLink(r);
    std::string row =
        PeerName(in.peer) + " " + in.protocol + " " + in.network + (in.httpHeader ? "+http" : "") +
        (in.multiMode ? "+multi" : "") + (in.kcpHeader.empty() ? "" : "+" + in.kcpHeader) +
        (in.seed.empty() ? "" : "+seed") + (in.tls ? " tls" : "") +
        (r.vmessSecurity.empty() ? "" : " " + r.vmessSecurity) + (r.earlyData ? " ed" : "") +
        (r.mode.empty() ? "" : " " + r.mode) + (r.alpn.empty() ? "" : " " + r.alpn);
    SCOPED_TRACE(row + ": " + link);
    if (!started(in.peer)) {
      table += row + ": skipped (" + PeerName(in.peer) + " not available)\n";
      continue;
    }
    auto st = StartEngine(link);
    ASSERT_TRUE(st) << st.error().message;
    e2e::Run page, big, udp;
    bool ok = false;
    // sing-box's HTTP upgrade server takes the connection over from Go's HTTP server after
    // answering and drops what that server had already read: when the client's first byte
    // arrives in between (about one connection in 60 here) it is lost, and sing-box reports
    // "unknown version" for the VLESS header that follows. Its own client has the same race,
    // so such a row gets a second try.
    bool racy = in.peer == Peer::kSingBox && in.network == "httpupgrade";
    for (int attempt = 0; attempt < (racy ? 2 : 1) && !ok; ++attempt) {
      page = env->Curl("http://web.test/");
      big = env->InClient("sh -c 'curl -sS --max-time 20 http://web.test/big/" +
                          std::to_string(kSize) + " | sha256sum'");
      udp = env->Udp(kWeb, 5353);
      ok = page.out.starts_with("from ") && page.out != "from 10.200.1.1" &&
           big.out.starts_with(want) && udp.out == "echo ping\n";
    }
    EXPECT_TRUE(page.out.starts_with("from ") && page.out != "from 10.200.1.1") << page.out;
    EXPECT_TRUE(big.out.starts_with(want)) << big.out;
    EXPECT_EQ(udp.out, "echo ping\n");
    table += row + ": " + (ok ? "pass" : "FAIL") + "\n";
    StopEngine();
  }
  std::printf("%s", table.c_str());
  if (!missingPeers.empty()) std::printf("skipped peers: %s\n", missingPeers.c_str());
}

// VLESS UDP goes through XUDP: one application socket reaches several destinations, and an
// answer from an address the socket never wrote to still reaches it (full cone). Flows of one
// socket that start together share one stream: the server then sends every datagram from one
// socket of its own, which the two "seen" peers report.
TEST_F(ProxyTable, XudpCarriesManyDestinationsOnOneStream) {
  struct Case {
    int port;
    Peer peer;
  } cases[] = {{10001, Peer::kXray}, {30001, Peer::kSingBox}};
  for (const auto& c : cases) {
    SCOPED_TRACE(PeerName(c.peer) + " " + std::to_string(c.port));
    if (!started(c.peer)) continue;
    auto st = StartEngine(shareLink({c.port}));
    ASSERT_TRUE(st) << st.error().message;
    auto r = env->InClient(
        "python3 -c \"import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
        "s.settimeout(5)\n"
        "for p in (5353, 5354, 5355): s.sendto(b'ping', ('" +
        kWeb +
        "', p))\n"
        "got=set()\n"
        "try:\n"
        "  while len(got) < 3: d, a = s.recvfrom(100); got.add('%s:%d %s' % (a[0], a[1], "
        "d.decode()))\n"
        "except OSError: pass\n"
        "print(';'.join(sorted(got)))\"");
    EXPECT_EQ(r.out,
              kWeb + ":5353 echo ping;" + kWeb + ":5354 echo ping;" + kWeb + ":5356 other ping\n");
    auto seen = env->InClient(
        "python3 -c \"import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
        "s.settimeout(5)\n"
        "for p in (5357, 5358): s.sendto(b'x', ('" +
        kWeb +
        "', p))\n"
        "got=[]\n"
        "try:\n"
        "  while len(got) < 2: got.append(s.recvfrom(100)[0].decode())\n"
        "except OSError: pass\n"
        "print(len(got), len(set(got)))\"");
    EXPECT_EQ(seen.out, "2 1\n") << "two answers from one server socket";
    StopEngine();
  }
}

// A burst of datagrams queues while the session's stream is dialled and is sent from the
// queue: every one reaches the echo and comes back whole, in every framing that carries them.
TEST_F(ProxyTable, ABurstOfDatagramsArrivesWhole) {
  const int ports[] = {10021, 10022, 10034, 30021, 10011, 10001};
  for (int port : ports) {
    const Inbound& in = inbound(port);
    SCOPED_TRACE(PeerName(in.peer) + " " + in.protocol + " " + in.network);
    if (!started(in.peer)) continue;
    auto st = StartEngine(shareLink({port}));
    ASSERT_TRUE(st) << st.error().message;
    auto r = env->InClient(
        "python3 -c \"import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
        "s.settimeout(5)\n"
        "sent=[(b'%03d' % i) * 66 for i in range(100)]\n"
        "for d in sent: s.sendto(d, ('" +
        kWeb +
        "', 5353))\n"
        "got=set()\n"
        "try:\n"
        "  while len(got) < len(sent):\n"
        "    r=s.recv(1000)\n"
        "    if r.startswith(b'echo ') and r[5:] in sent: got.add(r[5:])\n"
        "except OSError: pass\n"
        "print(len(got))\"");
    EXPECT_EQ(r.out, "100\n");
    StopEngine();
  }
}

// Through VLESS and VMess: a server that speaks first reaches a client that sends nothing.
TEST_F(ProxyTable, ServerSpeaksFirst) {
  const int ports[] = {10001, 10004, 10011, 10013, 10041, 20011, 30001, 30011};
  for (int port : ports) {
    const Inbound& in = inbound(port);
    SCOPED_TRACE(PeerName(in.peer) + " " + std::to_string(port));
    if (!started(in.peer)) continue;
    auto st = StartEngine(shareLink({port}));
    ASSERT_TRUE(st) << st.error().message;
    auto banner = env->InClient("python3 -c \"import socket; c=socket.create_connection(('" + kWeb +
                                "', 2222), timeout=8); print(c.recv(100).decode())\"");
    EXPECT_EQ(banner.out, "banner\n");
    StopEngine();
  }
}

// The application ends its side and then reads: the end goes to the server (the TCP end on raw,
// VMess's empty chunk, close_notify and the TCP end over TLS), and the connection then either
// brings the target's answer or ends. No server here passes the end on to the target: xray's
// direct outbound never ends its side there and only times the downlink out a second after the
// uplink ended; sing-box and v2ray end the whole connection. So the answer is lost, but the
// connection ends at once instead of hanging until the server's idle time-out (300 s in xray),
// which it would if the end never reached it.
TEST_F(ProxyTable, HalfCloseEndsTheUplink) {
  const std::string payload(100'000, 'h');
  auto d = base::SHA256(payload);
  const std::string answer =
      "100000 " +
      base::HexLower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())) + "\n";
  // TLS rows without a fingerprint use OpenSSL's client, those with one our own.
  const Row rows[] = {
      {10001},
      {10011},
      {30012},
      {10002},
      {10002, "", false, "chrome"},
      {10012, "aes-128-gcm"},
      {10021},
      {10021, "", false, "firefox"},
      {10005},
      {20011},
      {30001},
      {30001, "", false, "safari"},
  };
  for (const auto& row : rows) {
    const Inbound& in = inbound(row.port);
    SCOPED_TRACE(PeerName(in.peer) + " " + std::to_string(row.port) + " " + row.fingerprint);
    if (!started(in.peer)) continue;
    auto st = StartEngine(shareLink(row));
    ASSERT_TRUE(st) << st.error().message;
    auto r = env->InClient(
        "python3 -c \"import socket; c=socket.create_connection(('" + kWeb +
        "', 2223), timeout=20); c.sendall(b'h' * 100000); c.shutdown(socket.SHUT_WR)\n"
        "got=b''\n"
        "while True:\n"
        "  d=c.recv(4096)\n"
        "  if not d: break\n"
        "  got+=d\n"
        "print(got.decode())\"");
    EXPECT_EQ(r.rc, 0) << "the connection hung until the client's time-out: " << r.out;
    EXPECT_TRUE(r.out == answer || r.out == "\n") << r.out;
    std::printf("%s %d %s: %s\n", PeerName(in.peer).c_str(), row.port, row.fingerprint.c_str(),
                r.out == answer ? "the target answered" : "ended without the answer");
    StopEngine();
  }
}

// 5 % of the packets lost in each direction between client and server (a random drop on the
// link's way out of both namespaces; nftables, since netem is not in every kernel): mKCP
// retransmits, TCP does, and the download still arrives whole.
//
// mKCP rows download 512 KB: about 390 segments, so losses both ways are all but certain
// (0.95^390 < 1e-8 for none) and every retransmission path runs. A larger body proves nothing
// more and costs time: mKCP moves only some hundred KB/s under this loss (the protocol
// benchmark's lossy row sets it against xray's own client).
TEST_F(ProxyTable, DownloadsSurviveLossBothWays) {
  if (!started(Peer::kXray)) GTEST_SKIP() << "xray is not available";
  auto loss = [&](const std::string& ns, bool on) {
    std::string nft = "ip netns exec " + ns + " nft ";
    if (!on) return sh(nft + "delete table inet bvloss").rc == 0;
    return sh(nft + "add table inet bvloss").rc == 0 &&
           sh(nft + "'add chain inet bvloss out { type filter hook output priority 0; }'").rc ==
               0 &&
           sh(nft + "add rule inet bvloss out oifname eth0 numgen random mod 100 '<' 5 drop").rc ==
               0;
  };
  ASSERT_TRUE(loss(env->client, true) && loss(env->server, true)) << "nftables is not usable";
  struct Case {
    int port;
    size_t size;
  } cases[] = {{10041, 512'000}, {10042, 512'000}, {10001, 2'000'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    auto st = StartEngine(shareLink({c.port}));
    ASSERT_TRUE(st) << st.error().message;
    auto big = env->InClient("sh -c 'curl -sS --max-time 60 http://" + kWeb + "/big/" +
                             std::to_string(c.size) + " | sha256sum'");
    EXPECT_TRUE(big.out.starts_with(digestOfXs(c.size))) << big.out;
    StopEngine();
  }
  loss(env->client, false);
  loss(env->server, false);
}

// "?ed=" puts early data into the Sec-WebSocket-Protocol header, where xray and sing-box read
// it. Debian's v2ray 4.34 reads it only from the path and drops the header, so the request
// never arrives: the start fails clearly (the server does not answer), it does not hang, and
// the same server without "?ed=" carries traffic (the table's row).
TEST_F(ProxyTable, V2rayLosesEarlyDataInTheHeader) {
  if (!started(Peer::kV2ray)) GTEST_SKIP() << "v2ray is not available";
  std::filesystem::remove(env->dir + "/engine.log");
  auto st = StartEngine(shareLink({20002, "", true}));
  ASSERT_FALSE(st) << "v2ray 4.34 took early data from the header";
  EXPECT_TRUE(tunnel::explain(st.error()).message.starts_with("Сервер не отвечает."))
      << tunnel::explain(st.error()).message;
}

// A wrong UUID, password or path: the start fails within its check's time (it used to report
// success and then carry nothing), the user is told the server does not carry traffic, and the
// engine's log says why without the credential.
TEST_F(ProxyTable, WrongCredentialsFailClearly) {
  if (!started(Peer::kXray)) GTEST_SKIP() << "xray is not available";
  const std::string wrongId = "11111111-2222-4333-8444-555555555555";
  struct Case {
    Row row;
    std::string logged;         // in the engine's log
    std::string orLogged = "";  // or this instead
  } cases[] = {
      {{10001, "", false, "", wrongId}, "vless"},
      {{10012, "aes-128-gcm", false, "", wrongId}, "vmess"},
      {{10021, "", false, "", "not-the-password"}, "trojan"},
      {{10003, "", false, "", "", "/elsewhere"}, "websocket"},
      {{10031, "", false, "", "", "elsewhere"}, "grpc"},
      // Over mKCP xray sometimes ends a refused session at once and sometimes keeps it open
      // without a word until the check runs out.
      {{10041, "", false, "", wrongId}, "vless", "did not answer"},
  };
  for (const auto& c : cases) {
    std::string link = shareLink(c.row);
    SCOPED_TRACE(link);
    std::filesystem::remove(env->dir + "/engine.log");
    auto begin = std::chrono::steady_clock::now();
    auto st = StartEngine(link);
    auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_FALSE(st) << "a start with a wrong credential reported success";
    EXPECT_LT(took, kCheckTimeout + std::chrono::seconds(2));
    // Xray closes on a wrong VLESS UUID or Trojan password (Trojan hands the bytes to its
    // fallback) and drains a wrong VMess header until its own time-out.
    std::string said = tunnel::explain(st.error()).message;
    EXPECT_TRUE(said.starts_with("Сервер отвечает, но не пропускает трафик") ||
                said.starts_with("Сервер не отвечает."))
        << said;
    std::ifstream log(env->dir + "/engine.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(text.find(c.logged) != std::string::npos ||
                (!c.orLogged.empty() && text.find(c.orLogged) != std::string::npos))
        << text;
    EXPECT_EQ(text.find(kUuid), std::string::npos);  // never a credential
    EXPECT_EQ(text.find(wrongId), std::string::npos);
    StopEngine();
  }
}

}  // namespace
}  // namespace borvanek::engine
