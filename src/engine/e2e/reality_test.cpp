// REALITY and Vision end to end: xray as the server in the server namespace, a real TLS 1.3 web
// server as REALITY's target ("dest") in a namespace of its own behind it. Each row's share
// link goes through links::Parse, the builder and the engine; then, through the adapter, a
// download by name (over plain HTTP, and over HTTPS so that Vision's inner TLS really switches
// to the direct copy) must match its checksum, and UDP must come back where the row carries it.
// Also: a plain TLS client that connects to the REALITY server reaches the web server behind
// it unchanged, and a wrong public key or short ID fails clearly and quickly.
//
//   server namespace 10.200.1.2: xray (REALITY :11001 plain, :11002 Vision, :11004 XHTTP;
//                                TLS :11003 Vision; XHTTP without security :11005; REALITY
//                                XHTTP :11006 on every address, for rows whose download goes
//                                to 10.200.3.1 with REALITY settings of its own; fronts
//                                on every address that hand XHTTP on to :11005, so that one
//                                session's halves may come over different securities:
//                                TLS :11007 and REALITY :11008)
//   dest namespace   10.200.3.2: HTTPS :443 for "dest.test" (certificate from the test CA)
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/sha256.h"
#include "engine/e2e/netns.h"
#include "engine/e2e/reference.h"
#include "engine/engine.h"
#include "engine/tls/testpeers.h"
#include "engineconf/engineconf.h"
#include "links/links.h"
#include "model/model.h"

namespace borvanek::engine {
namespace {

using namespace e2e;

const std::string kDns = kWeb;  // the engine's DNS server, behind the proxy (as in proxy_test)
const std::string kDest = "10.200.3.2";
const std::string kShortId = "a1b2c3d4";
const std::string kDownShortId = "0f0f";  // the download side's own short ID

// The target site: a threaded HTTPS server (Python's, on OpenSSL: TLS 1.3 with X25519).
const char* kSite = R"(import http.server, socketserver, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"dest site " + self.path.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
s = S((sys.argv[1], 443), H)
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
c.minimum_version = ssl.TLSVersion.TLSv1_3
c.load_cert_chain(sys.argv[2], sys.argv[3])
s.socket = c.wrap_socket(s.socket, server_side=True)
s.serve_forever()
)";

Namespaces* env = nullptr;
std::string skipReason, dest;
tls::testing::KeyPair keys;

bool setupDest(std::string& why) {
  std::string id = std::to_string(::getpid());
  dest = "bvd" + id;
  std::string a = "bvd" + id.substr(0, 8) + "a", b = "bvd" + id.substr(0, 8) + "b";
  std::string d = env->dir;
  std::string script = "set -e\nip netns add " + dest + "\nip link add " + a +
                       " type veth peer name " + b + "\nip link set " + a + " netns " +
                       env->server + " name eth1\nip link set " + b + " netns " + dest +
                       " name eth0\nip -n " + dest + " link set lo up\nip -n " + env->server +
                       " addr add 10.200.3.1/24 dev eth1\nip -n " + dest + " addr add " + kDest +
                       "/24 dev eth0\nip -n " + env->server + " link set eth1 up\nip -n " + dest +
                       " link set eth0 up\ncd " + d +
                       "\nopenssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                       "-subj /CN=dest.test -keyout dest.key -out dest.csr 2>/dev/null\n"
                       "printf 'subjectAltName=DNS:dest.test\\n' > dest.cnf\n"
                       "openssl x509 -req -in dest.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                       "-days 2 -extfile dest.cnf -out dest.pem 2>/dev/null\n";
  std::ofstream(d + "/dest.sh") << script;
  if (auto r = sh("bash " + d + "/dest.sh"); r.rc != 0) {
    why = "dest namespace setup failed: " + r.out;
    return false;
  }
  std::ofstream(d + "/site.py") << kSite;
  env->Spawn("site",
             "python3 " + d + "/site.py " + kDest + " " + d + "/dest.pem " + d + "/dest.key", dest);
  return true;
}

bool startXray(std::string& why) {
  std::string bin = tls::testing::peerPath("xray");
  if (bin.empty()) {
    why = "xray is not available (scripts/peers builds it)";
    return false;
  }
  auto user = [](bool vision) {
    nlohmann::json u = {{"id", kUuid}};
    if (vision) u["flow"] = "xtls-rprx-vision";
    return nlohmann::json{{"clients", {u}}, {"decryption", "none"}};
  };
  auto reality = [&](int port, bool vision, const std::string& network = "raw",
                     const std::string& listen = "10.200.1.2") {
    auto in = nlohmann::json{{"listen", listen},
                             {"port", port},
                             {"protocol", "vless"},
                             {"settings", user(vision)},
                             {"streamSettings",
                              {{"network", network},
                               {"security", "reality"},
                               {"realitySettings",
                                {{"target", kDest + ":443"},
                                 {"serverNames", {"dest.test"}},
                                 {"privateKey", tls::testing::b64url(keys.priv)},
                                 {"shortIds", {kShortId, kDownShortId}}}}}}};
    if (network == "xhttp") in["streamSettings"]["xhttpSettings"] = {{"path", "/rxh"}};
    return in;
  };
  nlohmann::json plainXhttp = {
      {"listen", "10.200.1.2"},
      {"port", 11005},
      {"protocol", "vless"},
      {"settings", user(false)},
      {"streamSettings", {{"network", "xhttp"}, {"xhttpSettings", {{"path", "/rxh"}}}}}};
  nlohmann::json tlsVision = {{"listen", "10.200.1.2"},
                              {"port", 11003},
                              {"protocol", "vless"},
                              {"settings", user(true)},
                              {"streamSettings",
                               {{"network", "raw"},
                                {"security", "tls"},
                                {"tlsSettings",
                                 {{"certificates",
                                   {{{"certificateFile", env->dir + "/proxy.pem"},
                                     {"keyFile", env->dir + "/proxy.key"}}}}}}}}};
  // The reference server keeps an XHTTP session within one listener, so a session whose upload
  // and download come over different securities needs one XHTTP listener behind both: a TLS
  // and a REALITY front that pass what is not VLESS (our HTTP/2) on to the plain one.
  auto front = [&](int port, const std::string& security) {
    nlohmann::json in = {{"listen", "0.0.0.0"},
                         {"port", port},
                         {"protocol", "vless"},
                         {"settings",
                          {{"clients", {{{"id", kUuid}}}},
                           {"decryption", "none"},
                           {"fallbacks", {{{"dest", "10.200.1.2:11005"}}}}}},
                         {"streamSettings", {{"network", "raw"}, {"security", security}}}};
    if (security == "tls")
      in["streamSettings"]["tlsSettings"] = {
          {"alpn", {"h2", "http/1.1"}},
          {"certificates",
           {{{"certificateFile", env->dir + "/proxy.pem"}, {"keyFile", env->dir + "/proxy.key"}}}}};
    else
      in["streamSettings"]["realitySettings"] =
          reality(port, false)["streamSettings"]["realitySettings"];
    return in;
  };
  nlohmann::json doc = {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds",
       {reality(11001, false), reality(11002, true), tlsVision, reality(11004, false, "xhttp"),
        plainXhttp, reality(11006, false, "xhttp", "0.0.0.0"), front(11007, "tls"),
        front(11008, "reality")}},
      {"outbounds", {{{"protocol", "freedom"}}}}};
  std::ofstream(env->dir + "/xray-reality.json") << doc.dump(2);
  env->Spawn("xray", bin + " run -c " + env->dir + "/xray-reality.json");
  return true;
}

struct Row {
  std::string name;
  int port;
  std::string security;  // "reality" or "tls"
  std::string flow{};
  std::string fingerprint = "chrome";
  bool udp443 = false;  // whether UDP to port 443 must come back
  std::string mode{};   // XHTTP's mode; empty = raw
  // XHTTP: the download goes to this address of the server, with REALITY or TLS settings of its
  // own (short ID, fingerprint, host) given in "extra"'s "downloadSettings"; empty = none.
  std::string downloadAt{};
  int downloadPort = 0;  // 0: the upload's port
  std::string downloadSecurity = "reality";
};

std::string percentEncoded(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

std::string shareLink(const Row& r, const std::string& publicKey, const std::string& shortId) {
  std::string q = (r.mode.empty() ? "type=tcp" : "type=xhttp&path=%2Frxh&mode=" + r.mode) +
                  "&encryption=none&security=" + r.security;
  if (r.security != "none") q += "&fp=" + r.fingerprint;
  if (r.security == "reality")
    q += "&sni=dest.test&pbk=" + publicKey + "&sid=" + shortId + "&spx=%2Fabout";
  else if (r.security == "tls")
    q += "&sni=proxy.test";
  if (!r.flow.empty()) q += "&flow=" + r.flow;
  if (!r.downloadAt.empty()) {
    nlohmann::json down = {{"address", r.downloadAt},
                           {"port", r.downloadPort ? r.downloadPort : r.port},
                           {"network", "xhttp"},
                           {"security", r.downloadSecurity},
                           {"xhttpSettings", {{"path", "/rxh"}, {"host", "down.dest.test"}}}};
    if (r.downloadSecurity == "reality")
      down["realitySettings"] = {{"serverName", "dest.test"},
                                 {"publicKey", publicKey},
                                 {"shortId", kDownShortId},
                                 {"fingerprint", "firefox"}};
    else
      down["tlsSettings"] = {{"serverName", "proxy.test"}, {"fingerprint", "firefox"}};
    q += "&extra=" + percentEncoded(nlohmann::json{{"downloadSettings", down}}.dump());
  }
  return "vless://" + kUuid + "@10.200.1.2:" + std::to_string(r.port) + "?" + q + "#" + r.name;
}

class RealityTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys = tls::testing::x25519();
    env = new Namespaces;
    if (!env->Setup(skipReason) || !MakeCertificates(env->dir) || !setupDest(skipReason) ||
        !startXray(skipReason)) {
      if (skipReason.empty()) skipReason = "the test certificates could not be made";
      teardown();
      return;
    }
    env->Spawn("dns-web",
               "dnsmasq -k -C /dev/null --no-resolv --no-hosts --pid-file= "
               "--listen-address=" +
                   kDns + " --bind-interfaces --address=/web.test/" + kWeb);
    // The test CA is the only one the engine trusts in this process.
    ::setenv("SSL_CERT_FILE", (env->dir + "/ca.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", env->dir.c_str(), 1);
    bool up = eventually(
        [&] {
          return env->Listening(kDns + ":53") && env->Listening("10.200.1.2:11001") &&
                 env->Listening("10.200.1.2:11003") &&
                 sh("ip netns exec " + dest + " ss -Hltn | grep -q '" + kDest + ":443'").rc == 0;
        },
        std::chrono::seconds(30));
    if (!up) {
      skipReason = "xray or the target site did not come up; logs in " + env->dir;
      ADD_FAILURE() << skipReason;
      teardown();
    }
  }
  static void teardown() {
    if (env) env->Teardown();
    if (!dest.empty()) sh("ip netns del " + dest);
    delete env;
    env = nullptr;
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    teardown();
  }
  void SetUp() override {
    if (!env) GTEST_SKIP() << skipReason;
  }
  void TearDown() override { StopEngine(); }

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
    // The builder blocks UDP/443 (QUIC) for every server; without that rule the outbound's own
    // rule for it shows: plain Vision refuses it, "-udp443" and no flow carry it.
    auto& rules = doc["routing"]["rules"];
    for (auto it = rules.begin(); it != rules.end();)
      it = it->value("network", "") == "udp" && it->value("port", "") == "443" ? rules.erase(it)
                                                                               : it + 1;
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
  std::string engineLog() {
    std::ifstream log(env->dir + "/engine.log");
    return std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  }

  std::unique_ptr<Instance> instance_;
};

std::string digestOfXs(size_t n) {
  auto d = base::SHA256(std::string(n, 'x'));
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Checked first: it also lets the reference server learn the site (it holds its first
// connections to a new target until it has).
TEST_F(RealityTable, PlainTlsClientReachesTheSiteUnchanged) {
  std::string direct =
      "curl -sS --max-time 20 --cacert " + env->dir + "/ca.pem https://dest.test/x";
  auto viaReality = env->InClient(direct + " --connect-to dest.test:443:10.200.1.2:11002");
  auto straight =
      sh("ip netns exec " + env->server + " " + direct + " --resolve dest.test:443:" + kDest);
  EXPECT_EQ(straight.out, "dest site /x");
  EXPECT_EQ(viaReality.out, straight.out);
  // The same certificate, the site's own, with the browser's view of it.
  auto cert = env->InClient(
      "sh -c 'openssl s_client -connect 10.200.1.2:11001 -servername dest.test -CAfile " +
      env->dir + "/ca.pem </dev/null 2>/dev/null | openssl x509 -noout -subject'");
  EXPECT_NE(cert.out.find("CN = dest.test"), std::string::npos) << cert.out;
}

TEST_F(RealityTable, EachCombinationCarriesTcpAndUdp) {
  const Row rows[] = {
      {"reality-raw", 11001, "reality"},
      {"reality-raw-firefox", 11001, "reality", "", "firefox"},
      {"reality-vision", 11002, "reality", "xtls-rprx-vision"},
      {"reality-vision-udp443", 11002, "reality", "xtls-rprx-vision-udp443", "safari", true},
      {"tls-vision", 11003, "tls", "xtls-rprx-vision"},
      {"reality-xhttp-auto", 11004, "reality", "", "chrome", true, "auto"},
      {"reality-xhttp-packet-up", 11004, "reality", "", "chrome", true, "packet-up"},
      {"reality-xhttp-stream-up", 11004, "reality", "", "chrome", true, "stream-up"},
      {"reality-xhttp-stream-one", 11004, "reality", "", "chrome", true, "stream-one"},
      {"plain-xhttp-auto", 11005, "none", "", "chrome", true, "auto"},
      {"plain-xhttp-stream-one", 11005, "none", "", "chrome", true, "stream-one"},
      {"reality-xhttp-download-auto", 11006, "reality", "", "chrome", true, "auto", "10.200.3.1"},
      {"reality-xhttp-download-packet-up", 11006, "reality", "", "chrome", true, "packet-up",
       "10.200.3.1"},
      // One session, its halves over different securities, addresses and ports.
      {"tls-up-reality-down-packet-up", 11007, "tls", "", "chrome", true, "packet-up", "10.200.3.1",
       11008, "reality"},
      {"reality-up-tls-down-stream-up", 11008, "reality", "", "chrome", true, "stream-up",
       "10.200.3.1", 11007, "tls"},
  };
  constexpr size_t kSize = 3'000'000;
  const std::string want = digestOfXs(kSize);
  const std::string big = "/big/" + std::to_string(kSize);
  std::string table;
  for (const auto& r : rows) {
    std::string link = shareLink(r, tls::testing::b64url(keys.pub), kShortId);
    SCOPED_TRACE(r.name + ": " + link);
    auto st = StartEngine(link);
    ASSERT_TRUE(st) << st.error().message;
    // The first connections may wait while the server learns its target.
    bool page = eventually(
        [&] {
          auto p = env->InClient("curl -sS --max-time 20 http://web.test/");
          return p.out.starts_with("from ") && p.out != "from 10.200.1.1";
        },
        std::chrono::seconds(40));
    auto plain =
        env->InClient("sh -c 'curl -sS --max-time 30 http://web.test" + big + " | sha256sum'");
    auto https =
        env->InClient("sh -c 'curl -sSk --max-time 30 https://web.test" + big + " | sha256sum'");
    auto udp = env->Udp(kWeb, 5353);
    auto udp443 = env->Udp(kWeb, 443, 2);
    bool ok = page && plain.out.starts_with(want) && https.out.starts_with(want) &&
              udp.out == "echo ping\n" &&
              (r.udp443 || r.flow.empty() ? udp443.out == "echo ping\n" : udp443.out == "none\n");
    EXPECT_TRUE(page);
    EXPECT_TRUE(plain.out.starts_with(want)) << plain.out;
    EXPECT_TRUE(https.out.starts_with(want)) << https.out;
    EXPECT_EQ(udp.out, "echo ping\n");
    // Plain Vision keeps QUIC's port out (as the reference client does); "-udp443" lets it in.
    EXPECT_EQ(udp443.out, r.udp443 || r.flow.empty() ? "echo ping\n" : "none\n");
    if (!r.downloadAt.empty()) {
      // Both addresses carry connections of the engine's: the download really went its way.
      auto connected = [&](const std::string& at, int port) {
        // xray listens on every address of both families: IPv4 shows as "[::ffff:a.b.c.d]".
        auto ss = sh("ip netns exec " + env->server + " ss -Htn state established src " + at + ":" +
                     std::to_string(port));
        return ss.rc == 0 && ss.out.find(at) != std::string::npos;
      };
      bool down = connected(r.downloadAt, r.downloadPort ? r.downloadPort : r.port),
           up = connected("10.200.1.2", r.port);
      EXPECT_TRUE(down) << "no connection to the download address";
      EXPECT_TRUE(up) << "no connection to the upload address";
      ok = ok && down && up;
    }
    table += r.name + ": " + (ok ? "pass" : "FAIL") + "\n";
    StopEngine();
  }
  std::printf("%s", table.c_str());
}

// UDP under Vision goes as the reference client sends it: XUDP on the Mux command, padded by
// Vision. One application socket reaches several destinations, an answer from an address it
// never wrote to still reaches it (full cone: only XUDP carries the true source), and plain
// Vision refuses port 443 even on the socket's shared stream, where "-udp443" carries it.
TEST_F(RealityTable, VisionCarriesUdpThroughXudp) {
  const Row rows[] = {
      {"reality-vision", 11002, "reality", "xtls-rprx-vision"},
      {"reality-vision-udp443", 11002, "reality", "xtls-rprx-vision-udp443", "chrome", true},
      {"tls-vision", 11003, "tls", "xtls-rprx-vision"},
  };
  for (const auto& r : rows) {
    std::string link = shareLink(r, tls::testing::b64url(keys.pub), kShortId);
    SCOPED_TRACE(r.name + ": " + link);
    auto st = StartEngine(link);
    ASSERT_TRUE(st) << st.error().message;
    auto got = env->InClient(
        "python3 -c \"import socket, time; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
        "s.settimeout(3)\n"
        "for p in (5353, 5354, 5355, 443):\n"
        "  s.sendto(b'ping', ('" +
        kWeb +
        "', p)); time.sleep(0.2)\n"
        "got=set()\n"
        "try:\n"
        "  while len(got) < 4: d, a = s.recvfrom(100); got.add('%s:%d %s' % (a[0], a[1], "
        "d.decode()))\n"
        "except OSError: pass\n"
        "print(';'.join(sorted(got)))\"");
    std::string want =
        kWeb + ":5353 echo ping;" + kWeb + ":5354 echo ping;" + kWeb + ":5356 other ping\n";
    if (r.udp443) want = kWeb + ":443 echo ping;" + want;
    EXPECT_EQ(got.out, want) << engineLog();
    if (!r.udp443) {
      EXPECT_NE(engineLog().find("refuses UDP to port 443"), std::string::npos) << engineLog();
    }
    StopEngine();
  }
}

// After Vision's switch the bytes move between the two sockets inside the kernel. An
// application that hangs up in the middle of a download ends only its connection: writing into
// its closed socket must not take the engine (or this process) down, and the next download
// arrives whole.
TEST_F(RealityTable, VisionDirectCopySurvivesAnApplicationThatHangsUp) {
  auto st = StartEngine(shareLink({"reality-vision", 11002, "reality", "xtls-rprx-vision"},
                                  tls::testing::b64url(keys.pub), kShortId));
  ASSERT_TRUE(st) << st.error().message;
  for (int i = 0; i < 3; ++i)
    env->InClient(
        "sh -c 'curl -sSk --max-time 30 https://web.test/big/50000000 | head -c 2000000 "
        ">/dev/null'");
  constexpr size_t kSize = 3'000'000;
  auto https = env->InClient("sh -c 'curl -sSk --max-time 30 https://web.test/big/" +
                             std::to_string(kSize) + " | sha256sum'");
  EXPECT_TRUE(https.out.starts_with(digestOfXs(kSize))) << https.out;
}

// A wrong public key or short ID: the REALITY server hands the connection to the site, our
// client sees the site's certificate, browses like a visitor for a moment and gives up. The
// start's check of the server fails so, well before any time-out: the start fails (it used to
// report success and then carry nothing), the log says why, no credential appears.
TEST_F(RealityTable, WrongKeyOrShortIdFailsClearly) {
  auto other = tls::testing::x25519();
  struct Case {
    std::string name, publicKey, shortId;
  } cases[] = {
      {"wrong public key", tls::testing::b64url(other.pub), kShortId},
      {"wrong short ID", tls::testing::b64url(keys.pub), "0102"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(env->dir + "/engine.log");
    auto begin = std::chrono::steady_clock::now();
    auto st = StartEngine(
        shareLink({"bad", 11002, "reality", "xtls-rprx-vision"}, c.publicKey, c.shortId));
    auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_FALSE(st) << "a start with a wrong key reported success";
    EXPECT_NE(st.error().message.find(kNotCarried), std::string::npos) << st.error().message;
    EXPECT_LT(took, kCheckTimeout) << "the failure took until a time-out";
    std::string text = engineLog();
    EXPECT_NE(text.find("REALITY: the server answered with the real site's certificate"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find(kUuid), std::string::npos);
    StopEngine();
  }
}

}  // namespace
}  // namespace borvanek::engine
