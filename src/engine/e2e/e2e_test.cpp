// End-to-end tests of the engine with real peers in two network namespaces of their own (see
// netns.h). This process enters the client namespace and runs the engine there; curl and
// python run in it through `ip netns exec`.
//
// Configurations come from the real builder (engineconf::JSON) fed with share links
// (links::Parse). Two values are changed for the test: the DNS servers (dnsmasq instead of
// public resolvers) and, for the balancer test, the probe interval.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/sha256.h"
#include "base/text.h"
#include "engine/e2e/netns.h"
#include "engine/engine.h"
#include "engine/testing.h"
#include "engineconf/engineconf.h"
#include "links/links.h"
#include "model/model.h"
#include "tunnel/internal.h"

namespace borvanek::engine {
namespace {

using namespace e2e;

Namespaces* env = nullptr;
std::string skipReason;

class EngineE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env = new Namespaces;
    if (!env->Setup(skipReason)) {
      env->Teardown();
      delete env;
      env = nullptr;
    }
  }
  static void TearDownTestSuite() {
    if (env) env->Teardown();
    delete env;
    env = nullptr;
  }
  void SetUp() override {
    if (!env) GTEST_SKIP() << skipReason;
  }
  void TearDown() override {
    if (instance_) {
      EXPECT_TRUE(instance_->Close());
      instance_.reset();
    }
    if (env) ExpectNothingLeft();
  }

  static std::string ssLink(const std::string& name) {
    auto s = Namespaces::Shadowsocks(name);
    return "ss://" + base::EncodeBase64(std::string(s.method) + ":" + name + "-secret") +
           "@10.200.1.2:" + std::to_string(s.port) + "#" + name;
  }
  // A Shadowsocks link to any port of the server host, with any password.
  static std::string ssAt(int port, const std::string& password) {
    return "ss://" + base::EncodeBase64("aes-256-gcm:" + password) +
           "@10.200.1.2:" + std::to_string(port) + "#p" + std::to_string(port);
  }
  // A TCP listener on the server host that accepts and says nothing for hold seconds, then
  // closes; it writes the most connections it held at once to dir/<name>.max.
  static void SpawnSilent(const std::string& name, int port, double hold) {
    std::string script = env->dir + "/silent.py";
    std::ofstream(script) << "import socket, sys, threading, time\n"
                             "s = socket.socket()\n"
                             "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                             "s.bind(('10.200.1.2', int(sys.argv[1])))\n"
                             "s.listen(200)\n"
                             "lock = threading.Lock()\n"
                             "state = {'now': 0, 'top': 0}\n"
                             "def serve(c):\n"
                             "    with lock:\n"
                             "        state['now'] += 1\n"
                             "        state['top'] = max(state['top'], state['now'])\n"
                             "        open(sys.argv[3], 'w').write(str(state['top']))\n"
                             "    time.sleep(float(sys.argv[2]))\n"
                             "    with lock:\n"
                             "        state['now'] -= 1\n"
                             "    c.close()\n"
                             "while True:\n"
                             "    c, _ = s.accept()\n"
                             "    threading.Thread(target=serve, args=(c,), daemon=True).start()\n";
    env->Spawn(name, "python3 " + script + " " + std::to_string(port) + " " + std::to_string(hold) +
                         " " + env->dir + "/" + name + ".max");
    EXPECT_TRUE(eventually([&] { return env->Listening("10.200.1.2:" + std::to_string(port)); },
                           std::chrono::seconds(10)));
  }
  static std::string trojanLink() {
    return "trojan://trojan-secret@10.200.1.2:8443?security=tls&sni=trojan.test&allowInsecure=1"
           "#trojan";
  }

  // The configuration the program would build for these links, pointed at the test's DNS.
  std::string Build(const std::vector<std::string>& links, model::Options options = {},
                    const std::string& probeInterval = "") {
    std::vector<model::ProxyNode> nodes;
    for (const auto& l : links) {
      auto n = links::Parse(l);
      EXPECT_TRUE(n) << l << ": " << (n ? "" : n.error().message);
      if (n) nodes.push_back(*n);
    }
    auto tun = engineconf::WindowsTun(env->dir + "/engine.log");
    auto text = engineconf::JSON(nodes, options, tun);
    EXPECT_TRUE(text) << (text ? "" : text.error().message);
    if (!text) return "";
    auto doc = nlohmann::json::parse(*text);
    doc["dns"]["servers"] = {"10.200.1.2"};
    if (!probeInterval.empty()) doc["observatory"]["probeInterval"] = probeInterval;
    return doc.dump(2);
  }

  base::Status StartEngine(const std::string& text) {
    auto cfg = Load(text);
    if (!cfg) return base::Fail("parse config: " + cfg.error().message);
    auto inst = Create(std::move(*cfg));
    if (!inst) return base::Fail("create: " + inst.error().message);
    instance_ = std::move(*inst);
    auto st = instance_->Start();
    if (!st) instance_.reset();
    return st;
  }

  void ExpectNothingLeft() {
    auto links = env->InClient("ip link show");
    EXPECT_EQ(links.out.find("Borvanek"), std::string::npos) << links.out;
    auto routes = env->InClient("ip -4 route show");
    EXPECT_EQ(routes.out.find("0.0.0.0/1"), std::string::npos) << routes.out;
    EXPECT_EQ(routes.out.find("128.0.0.0/1"), std::string::npos) << routes.out;
    auto routes6 = env->InClient("ip -6 route show");
    EXPECT_EQ(routes6.out.find("::/1"), std::string::npos) << routes6.out;
  }

  std::unique_ptr<Instance> instance_;
};

TEST_F(EngineE2E, EachProtocolCarriesHTTPByHostName) {
  struct Case {
    std::string link;
    std::string from;  // the address the web server sees
  } cases[] = {
      {ssLink("ss1"), "from 10.200.2.11"},  // aes-256-gcm
      {ssLink("ss2"), "from 10.200.2.12"},  // chacha20-ietf-poly1305
      {ssLink("ss3"), "from 10.200.2.11"},  // aes-128-gcm
      {trojanLink(), "from " + kWeb},       // the trojan server reaches it from its own address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto options = model::DefaultOptions();
    options.LogLevel = "info";
    auto st = StartEngine(Build({c.link}, options));
    ASSERT_TRUE(st) << st.error().message;
    auto r = env->Curl("http://web.test/");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out, c.from);
    // A larger body exercises many chunks and the windows of both TCP stacks.
    auto big = env->Curl("-o /dev/null -w '%{size_download}' http://web.test/big/3000000");
    EXPECT_EQ(big.out, "3000000");
    // A server that speaks first: the client sends nothing, the protocol header must go out
    // all the same.
    auto banner = env->InClient("python3 -c \"import socket; s=socket.create_connection(('" + kWeb +
                                "', 2222), timeout=5); print(s.recv(100).decode())\"");
    EXPECT_EQ(banner.out, "banner\n");
    // The application ends its side and reads on: the end reaches the server (over Trojan as
    // close_notify), which then answers or ends the connection, instead of the read hanging.
    auto half =
        env->InClient("python3 -c \"import socket; c=socket.create_connection(('" + kWeb +
                      "', 2223), timeout=20); c.sendall(b'h' * 1000); c.shutdown(socket.SHUT_WR)\n"
                      "got=b''\n"
                      "while True:\n"
                      "  d=c.recv(4096)\n"
                      "  if not d: break\n"
                      "  got+=d\n"
                      "print(got.decode().split(' ')[0])\"");
    EXPECT_EQ(half.rc, 0) << "the half-closed connection hung: " << half.out;
    std::printf("half-close: %s\n", half.out == "1000\n" ? "the target answered" : "ended");
    // UDP through the same server.
    EXPECT_EQ(env->Udp(kWeb, 5353).out, "echo ping\n");
    ASSERT_TRUE(instance_->Close());
    instance_.reset();
    ExpectNothingLeft();
  }
}

TEST_F(EngineE2E, RulesSendDirectBlockAdsAndDropIPv6AndQUIC) {
  auto options = model::DefaultOptions();
  options.DirectDomains = std::vector<std::string>{"direct.test", "quic.test"};
  options.BlockAds = true;
  auto st = StartEngine(Build({ssLink("ss1")}, options));
  ASSERT_TRUE(st) << st.error().message;

  EXPECT_EQ(env->Curl("http://web.test/").out, "from 10.200.2.11");    // through the proxy
  EXPECT_EQ(env->Curl("http://direct.test/").out, "from 10.200.1.1");  // straight out
  auto ads = env->Curl("http://doubleclick.net/");
  EXPECT_NE(ads.rc, 0) << ads.out;  // blocked: the connection closes without an answer

  // UDP is carried through the proxy, except to port 443 (QUIC), which is dropped.
  EXPECT_EQ(env->Udp(kWeb, 5353).out, "echo ping\n");
  EXPECT_EQ(env->Udp(kWeb, 443, 1).out, "none\n");
  // ... unless the QUIC server name (two Initial datagrams Chromium sent for quic.test) names a
  // direct site: then the datagrams go straight out and the echo comes back.
  std::string testdata = SourceDir() + "/src/engine/sniff/testdata/chromium_initial_";
  auto quic = env->InClient(
      "python3 -c \"import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
      "s.settimeout(5); a=('" +
      kWeb +
      "', 443); "
      "s.sendto(open('" +
      testdata +
      "1.bin','rb').read(), a); "
      "s.sendto(open('" +
      testdata + "2.bin','rb').read(), a); print(s.recv(65535)[:5])\"");
  EXPECT_EQ(quic.out, "b'echo '\n") << quic.out;

  // DNS over TCP to the adapter's DNS address is answered too.
  auto tcpDns = env->InClient(
      "python3 -c \"import socket, struct; "
      "q=struct.pack('>HHHHHH', 0x1234, 0x0100, 1, 0, 0, 0)+b'\\x03web\\x04test\\x00'+"
      "struct.pack('>HH', 1, 1); "
      "s=socket.create_connection(('198.18.0.2', 53), timeout=5); "
      "s.sendall(struct.pack('>H', len(q))+q); r=s.recv(2); n=struct.unpack('>H', r)[0]; "
      "a=b''\nwhile len(a) < n: a+=s.recv(n-len(a))\n"
      "print(socket.inet_ntoa(a[-4:]))\"");
  EXPECT_EQ(tcpDns.out, kWeb + "\n");

  // IPv6: names have no IPv6 addresses, and IPv6 destinations are dropped.
  auto aaaa = env->InClient(
      "python3 -c \"import socket; print(socket.getaddrinfo('web.test', 80, socket.AF_INET6))\"");
  EXPECT_NE(aaaa.rc, 0) << aaaa.out;
  auto v6 = env->InClient("curl -sS --max-time 2 -g http://[2001:db8::2]/");
  EXPECT_NE(v6.rc, 0) << v6.out;

  // The log names what happened and never a credential.
  std::ifstream log(env->dir + "/engine.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("ss1-secret"), std::string::npos);
}

// The adapter's packets are dropped at random (5 % each way, by nftables in the client
// namespace); the kernel's TCP on both sides of the adapter retransmits, and the segments
// that follow a loss arrive out of order. The download must still be complete and exact. It
// comes from a namespace behind the client's: the client's own TCP skips the adapter on Linux,
// routed TCP crosses it as packets.
TEST_F(EngineE2E, DownloadSurvivesPacketLossOnTheAdapter) {
  if (sh("command -v nft").rc != 0) GTEST_SKIP() << "nft is not installed";
  std::string why;
  ASSERT_TRUE(env->behind.empty() ? env->AddBehind(why) : true) << why;
  auto st = StartEngine(Build({ssLink("ss1")}));
  ASSERT_TRUE(st) << st.error().message;
  std::ofstream(env->dir + "/lossy.nft")
      << "table inet lossy {\n"
         "  chain in { type filter hook input priority 0; iifname \"Borvanek\" numgen random "
         "mod 100 < 5 counter drop; }\n"
         "  chain out { type filter hook output priority 0; oifname \"Borvanek\" numgen random "
         "mod 100 < 5 counter drop; }\n"
         "}\n";
  auto rules = env->InClient("nft -f " + env->dir + "/lossy.nft");
  if (rules.rc != 0) GTEST_SKIP() << "nftables cannot drop packets here: " << rules.out;
  constexpr size_t kSize = 2'000'000;
  auto r = env->InBehind("sh -c 'curl -sS --max-time 60 http://" + kWeb + "/big/" +
                         std::to_string(kSize) + " | sha256sum'");
  auto digest = base::SHA256(std::string(kSize, 'x'));
  std::string want =
      base::HexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  EXPECT_TRUE(r.out.starts_with(want)) << r.out;
  // Losses did happen (the counters of the drop rules).
  auto counted = env->InClient("nft list table inet lossy");
  long dropped = 0;
  for (size_t at = 0; (at = counted.out.find("counter packets ", at)) != std::string::npos;) {
    at += 16;
    dropped += std::stol(counted.out.substr(at));
  }
  EXPECT_GT(dropped, 0) << counted.out;
  env->InClient("nft delete table inet lossy");
}

TEST_F(EngineE2E, BalancerMovesToALiveServer) {
  auto st = StartEngine(Build({ssLink("ss1"), ssLink("ss2")}, model::DefaultOptions(), "1s"));
  ASSERT_TRUE(st) << st.error().message;
  auto via = [&] { return env->Curl("http://web.test/").out; };
  EXPECT_TRUE(
      eventually([&] { return via().starts_with("from 10.200.2.1"); }, std::chrono::seconds(10)));

  // With one server stopped, new connections go through the other once it is probed.
  env->Stop("ss1");
  EXPECT_TRUE(eventually([&] { return via() == "from 10.200.2.12"; }, std::chrono::seconds(15)));
  env->SpawnShadowsocks("ss1");
  env->Stop("ss2");
  EXPECT_TRUE(eventually([&] { return via() == "from 10.200.2.11"; }, std::chrono::seconds(15)));
  env->SpawnShadowsocks("ss2");
  EXPECT_TRUE(env->WaitForPeers());
}

TEST_F(EngineE2E, TrojanChecksTheServerCertificateUnlessTheLinkSaysNot) {
  // The test server's certificate is self-signed: without allowInsecure nothing gets through,
  // so the start fails (and says why) instead of looking connected.
  auto st =
      StartEngine(Build({"trojan://trojan-secret@10.200.1.2:8443?security=tls&sni=trojan.test#t"}));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find(kNotCarried), std::string::npos) << st.error().message;
  EXPECT_NE(st.error().message.find("certificate"), std::string::npos) << st.error().message;
  ExpectNothingLeft();
}

// A start returns only once the server has carried a check (a DNS question through it to the
// configuration's DNS server). Before, "connected" came at once even with nobody listening.
TEST_F(EngineE2E, StartFailsUnlessTheServerCarriesTraffic) {
  SpawnSilent("silent", 8391, 30);
  const std::string kNoAnswerText =
      "Сервер не отвечает. Попробуйте другой сервер или обновите подписку.\n\n";
  struct Case {
    std::string what, link, phrase, russian;
  } cases[] = {
      {"closed port", ssAt(8399, "ss1-secret"), kRefused,
       "Сервер не принимает подключения. Попробуйте другой сервер или обновите подписку.\n\n"},
      {"silent server", ssAt(8391, "ss1-secret"), kNoAnswer, kNoAnswerText},
      // ss-server keeps a connection that fails to authenticate open and silent (so that a
      // prober learns nothing): to the client that is a server that does not answer.
      {"wrong password", ssAt(8388, "not-the-secret"), kNoAnswer, kNoAnswerText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto begin = std::chrono::steady_clock::now();
    auto st = StartEngine(Build({c.link}));
    auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_FALSE(st) << "reported as started";
    EXPECT_NE(st.error().message.find(c.phrase), std::string::npos) << st.error().message;
    EXPECT_LT(took, kCheckTimeout + std::chrono::seconds(2));
    // What the user reads (the tunnel runtime's words; the application puts its own sentence
    // in front).
    EXPECT_TRUE(tunnel::explain(st.error()).message.starts_with(c.russian))
        << tunnel::explain(st.error()).message;
    ExpectNothingLeft();
  }
  // Several servers: one that answers is enough, and it is the one new connections take.
  auto st = StartEngine(Build({ssAt(8399, "x"), ssLink("ss2")}));
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(instance_->Count().outbound, "proxy-1");
  EXPECT_EQ(env->Curl("http://web.test/").out, "from 10.200.2.12");
  ASSERT_TRUE(instance_->Close());
  instance_.reset();
  // None answers: the user hears it of all of them.
  st = StartEngine(Build({ssAt(8399, "x"), ssAt(8388, "y")}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(tunnel::explain(st.error())
                  .message.starts_with(
                      "Ни один сервер не отвечает. Попробуйте позже или обновите подписку.\n\n"))
      << tunnel::explain(st.error()).message;
  // A live server starts, and a later check of the running engine answers too.
  st = StartEngine(Build({ssLink("ss1")}));
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(instance_->CheckNow().get(), "");
}

// The figures count what went through the proxy server, not what went straight out.
TEST_F(EngineE2E, CountersFollowTheProxiedBytes) {
  auto options = model::DefaultOptions();
  options.DirectDomains = std::vector<std::string>{"direct.test"};
  auto st = StartEngine(Build({ssLink("ss1")}, options));
  ASSERT_TRUE(st) << st.error().message;
  Figures before = instance_->Count();
  EXPECT_EQ(before.outbound, "proxy");
  ASSERT_TRUE(before.answered);  // the start's own check
  constexpr std::int64_t kSize = 3'000'000;
  auto big =
      env->Curl("-o /dev/null -w '%{size_download}' http://web.test/big/" + std::to_string(kSize));
  ASSERT_EQ(big.out, std::to_string(kSize));
  Figures after = instance_->Count();
  // The body and the response's header; the request's few hundred bytes up.
  EXPECT_GE(after.down - before.down, kSize);
  EXPECT_LE(after.down - before.down, kSize + 1000);
  EXPECT_GT(after.up - before.up, 50);
  EXPECT_LT(after.up - before.up, 1000);
  ASSERT_TRUE(after.answered);
  EXPECT_GT(*after.answered, *before.answered);
  auto direct = env->Curl("-o /dev/null -w '%{size_download}' http://direct.test/big/100000");
  ASSERT_EQ(direct.out, "100000");
  Figures last = instance_->Count();
  EXPECT_EQ(last.down, after.down);
  EXPECT_EQ(last.up, after.up);
}

// Measuring many servers keeps to the bound of checks at once and tells each server's answer.
TEST_F(EngineE2E, MeasureRunsChecksConcurrentlyWithinTheBound) {
  SpawnSilent("slow", 8392, 0.6);
  std::vector<Config> configs;
  std::vector<std::string> links(12, ssAt(8392, "ss1-secret"));
  links.push_back(ssLink("ss1"));
  links.push_back(ssAt(8399, "ss1-secret"));
  for (const auto& l : links) {
    auto cfg = Load(Build({l}));
    ASSERT_TRUE(cfg) << cfg.error().message;
    configs.push_back(std::move(*cfg));
  }
  auto begin = std::chrono::steady_clock::now();
  auto times = Measure(configs, kCheckTimeout, 4);
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_EQ(times.size(), configs.size());
  for (std::size_t i = 0; i < 12; ++i) EXPECT_FALSE(times[i]) << i;  // closed without answer
  ASSERT_TRUE(times[12]);
  EXPECT_GT(times[12]->count(), 0);
  EXPECT_FALSE(times[13]);
  std::ifstream top(env->dir + "/slow.max");
  int most = 0;
  top >> most;
  EXPECT_EQ(most, 4) << "checks held at once";
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(EngineE2E, UnsupportedSettingFailsTheStartByName) {
  auto st =
      StartEngine(Build({"vless://0b7d2a4e-3c1f-4d5e-8a9b-1c2d3e4f5a6b@10.200.1.2:9443"
                         "?security=tls&type=ws&flow=xtls-rprx-vision#v"}));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("vless"), std::string::npos) << st.error().message;
  EXPECT_NE(st.error().message.find("xtls-rprx-vision\" works only on the transport \"raw\""),
            std::string::npos)
      << st.error().message;
}

// A traffic loop that dies (an injected fault standing for any broken part) is not hidden: the
// instance logs why and calls its failure handler once. Until Close, the dead adapter keeps
// its routes, so nothing goes around the tunnel; after Close the machine's own route works.
TEST_F(EngineE2E, ADeadTrafficLoopIsReportedAndLeaksNothing) {
  auto cfg = Load(Build({ssLink("ss1")}));
  ASSERT_TRUE(cfg) << cfg.error().message;
  auto inst = Create(std::move(*cfg));
  ASSERT_TRUE(inst) << inst.error().message;
  instance_ = std::move(*inst);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reasons;
  instance_->SetOnFailure([&](std::string reason) {
    std::lock_guard lock(mu);
    reasons.push_back(std::move(reason));
    cv.notify_all();
  });
  ASSERT_TRUE(instance_->Start());
  const std::string kByAddress = "http://" + kWeb + "/";
  EXPECT_EQ(env->Curl(kByAddress).out, "from 10.200.2.11");

  FailForTesting(*instance_, "injected fault");
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return !reasons.empty(); });
    EXPECT_EQ(reasons, std::vector<std::string>{"the traffic loop failed: injected fault"});
  }
  auto dead = env->InClient("curl -sS --max-time 2 " + kByAddress);
  EXPECT_NE(dead.rc, 0) << dead.out;
  std::ifstream log(env->dir + "/engine.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("the traffic loop failed: injected fault; traffic stopped"),
            std::string::npos)
      << text;

  ASSERT_TRUE(instance_->Close());
  instance_.reset();
  EXPECT_EQ(env->Curl(kByAddress).out, "from 10.200.1.1");
  std::lock_guard lock(mu);
  EXPECT_EQ(reasons.size(), 1u);
}

}  // namespace
}  // namespace borvanek::engine
