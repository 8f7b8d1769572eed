// End-to-end tests of the engine with real peers, in two network namespaces of their own:
//
//   client namespace: the engine (this process enters it) with its adapter; curl and python
//                     run there through `ip netns exec`, with 198.18.0.2 as their resolver.
//   server namespace: ss-server (three ciphers), the trojan server, dnsmasq and peers.py (HTTP,
//                     HTTPS probe target, UDP echo), joined to the client by a veth pair.
//
// Addresses: 10.200.1.1 (client) and 10.200.1.2 (server) on the veth pair; 10.200.2.11 and
// 10.200.2.12 are the two Shadowsocks servers' outgoing addresses, so the web server can tell
// which one carried a request. The web target is 172.32.0.2: private ranges always go direct
// by the configuration's rules, so the target needs an address outside them. It exists only in
// the server namespace, and the client namespace has no way out but the veth pair, so nothing
// leaves the machine.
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
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/text.h"
#include "engine/engine.h"
#include "engineconf/engineconf.h"
#include "links/links.h"
#include "model/model.h"

namespace borvanek::engine {
namespace {

namespace fs = std::filesystem;

struct Run {
  int rc = -1;
  std::string out;
};

Run sh(const std::string& cmd) {
  Run r;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return r;
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), f)) r.out.append(buf.data(), n);
  int status = ::pclose(f);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Polls until check() holds or the deadline passes.
bool eventually(const std::function<bool()>& check, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return check();
}

const std::string kWeb = "172.32.0.2";

class Namespaces {
 public:
  std::string client, server, dir;
  std::map<std::string, pid_t> peers;  // the processes this test started, by name
  int home = -1;                       // this process's own namespace

  bool Setup(std::string& why) {
    if (::geteuid() != 0) {
      why = "needs root for network namespaces";
      return false;
    }
    if (sh("ip netns list").rc != 0) {
      why = "`ip netns` is not available";
      return false;
    }
    for (const char* tool : {"ss-server", "trojan", "dnsmasq", "curl", "python3", "openssl"}) {
      if (sh(std::string("command -v ") + tool).rc != 0) {
        why = std::string(tool) + " is not installed (scripts/setup installs it)";
        return false;
      }
    }
    std::string id = std::to_string(::getpid());
    client = "bvc" + id;
    server = "bvs" + id;
    dir = (fs::temp_directory_path() / ("borvanek-e2e-" + id)).string();
    fs::create_directories(dir);
    std::string vc = "bvc" + id.substr(0, 8) + "a", vs = "bvc" + id.substr(0, 8) + "b";
    std::string script =
        "set -e\n"
        "ip netns add " +
        client +
        "\n"
        "ip netns add " +
        server +
        "\n"
        "ip link add " +
        vc + " type veth peer name " + vs +
        "\n"
        "ip link set " +
        vc + " netns " + client +
        " name eth0\n"
        "ip link set " +
        vs + " netns " + server +
        " name eth0\n"
        "ip -n " +
        client +
        " link set lo up\n"
        "ip -n " +
        server +
        " link set lo up\n"
        "ip -n " +
        client +
        " addr add 10.200.1.1/24 dev eth0\n"
        "ip -n " +
        server +
        " addr add 10.200.1.2/24 dev eth0\n"
        "ip -n " +
        client +
        " link set eth0 up\n"
        "ip -n " +
        server +
        " link set eth0 up\n"
        "ip -n " +
        client +
        " route add default via 10.200.1.2\n"
        "ip -n " +
        server + " addr add " + kWeb +
        "/32 dev lo\n"
        "ip -n " +
        server +
        " addr add 10.200.2.11/32 dev lo\n"
        "ip -n " +
        server +
        " addr add 10.200.2.12/32 dev lo\n"
        "mkdir -p /etc/netns/" +
        client + " /etc/netns/" + server +
        "\n"
        "echo 'nameserver 198.18.0.2' > /etc/netns/" +
        client +
        "/resolv.conf\n"
        "echo 'nameserver 10.200.1.2' > /etc/netns/" +
        server +
        "/resolv.conf\n"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=trojan.test -keyout " +
        dir + "/key.pem -out " + dir + "/cert.pem\n";
    std::ofstream(dir + "/setup.sh") << script;
    if (auto r = sh("bash " + dir + "/setup.sh"); r.rc != 0) {
      why = "namespace setup failed: " + r.out;
      return false;
    }
    StartPeers();
    home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int ns = ::open(("/var/run/netns/" + client).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      why = "cannot enter the client namespace";
      return false;
    }
    ::close(ns);
    if (!WaitForPeers()) {
      why = "the peers did not come up; logs in " + dir;
      return false;
    }
    return true;
  }

  void StartPeers() {
    nlohmann::json trojan = {
        {"run_type", "server"}, {"local_addr", "10.200.1.2"},
        {"local_port", 8443},   {"remote_addr", "127.0.0.1"},
        {"remote_port", 81},    {"password", {"trojan-secret"}},
        {"log_level", 1},       {"ssl", {{"cert", dir + "/cert.pem"}, {"key", dir + "/key.pem"}}},
    };
    std::ofstream(dir + "/trojan.json") << trojan.dump();
    Spawn("web", "python3 " + std::string(std::getenv("BORVANEK_SOURCE_DIR")) +
                     "/src/engine/e2e/peers.py " + kWeb + " " + dir + "/cert.pem " + dir +
                     "/key.pem");
    Spawn("dns",
          "dnsmasq -k -C /dev/null --no-resolv --no-hosts --pid-file= "
          "--listen-address=10.200.1.2 --bind-interfaces "
          "--address=/web.test/" +
              kWeb + " --address=/direct.test/" + kWeb + " --address=/doubleclick.net/" + kWeb +
              " --address=/probe.example.com/" + kWeb);
    SpawnShadowsocks("ss1");
    SpawnShadowsocks("ss2");
    SpawnShadowsocks("ss3");
    Spawn("trojan", "trojan -c " + dir + "/trojan.json");
  }

  struct SS {
    const char* method;
    int port;
    const char* source;
  };
  static SS Shadowsocks(const std::string& name) {
    if (name == "ss1") return {"aes-256-gcm", 8388, "10.200.2.11"};
    if (name == "ss2") return {"chacha20-ietf-poly1305", 8389, "10.200.2.12"};
    return {"aes-128-gcm", 8390, "10.200.2.11"};
  }
  void SpawnShadowsocks(const std::string& name) {
    SS s = Shadowsocks(name);
    Spawn(name, "ss-server -s 10.200.1.2 -p " + std::to_string(s.port) + " -k " + name +
                    "-secret -m " + s.method + " -u -b " + s.source + " -d 10.200.1.2");
  }

  void Spawn(const std::string& name, const std::string& cmd) {
    std::string log = dir + "/" + name + ".log";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::string full = "exec ip netns exec " + server + " " + cmd;
      ::execl("/bin/sh", "sh", "-c", full.c_str(), nullptr);
      ::_exit(127);
    }
    peers[name] = pid;
  }

  void Stop(const std::string& name) {
    auto it = peers.find(name);
    if (it == peers.end()) return;
    ::kill(it->second, SIGTERM);
    ::waitpid(it->second, nullptr, 0);
    peers.erase(it);
  }

  bool Listening(const std::string& what) {
    return sh("ip netns exec " + server + " ss -Hltnu | grep -q '" + what + "'").rc == 0;
  }

  bool WaitForPeers() {
    return eventually(
        [&] {
          return Listening(kWeb + ":80") && Listening(kWeb + ":443") &&
                 Listening("10.200.1.2:53") && Listening("10.200.1.2:8388") &&
                 Listening("10.200.1.2:8389") && Listening("10.200.1.2:8390") &&
                 Listening("10.200.1.2:8443");
        },
        std::chrono::seconds(20));
  }

  void Teardown() {
    if (home >= 0) {
      ::setns(home, CLONE_NEWNET);
      ::close(home);
    }
    while (!peers.empty()) Stop(peers.begin()->first);
    if (!client.empty()) {
      sh("ip netns del " + client);
      sh("ip netns del " + server);
      sh("rm -rf /etc/netns/" + client + " /etc/netns/" + server);
    }
    if (!dir.empty()) fs::remove_all(dir);
  }

  // Runs a command in the client namespace (with its resolver).
  Run InClient(const std::string& cmd) { return sh("ip netns exec " + client + " " + cmd); }
  Run Curl(const std::string& url) { return InClient("curl -sS --max-time 5 " + url); }
  // Sends one UDP datagram and prints the answer, or "none" after a second.
  Run Udp(const std::string& host, int port) {
    return InClient(
        "python3 -c \"import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
        "s.settimeout(1); s.sendto(b'ping', ('" +
        host + "', " + std::to_string(port) +
        ")); \ntry: print(s.recv(100).decode())\nexcept OSError: print('none')\"");
  }
};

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
    auto st = StartEngine(Build({c.link}));
    ASSERT_TRUE(st) << st.error().message;
    auto r = env->Curl("http://web.test/");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out, c.from);
    // A larger body exercises many chunks and the windows of both TCP stacks.
    auto big = env->Curl("-o /dev/null -w '%{size_download}' http://web.test/big/3000000");
    EXPECT_EQ(big.out, "3000000");
    ASSERT_TRUE(instance_->Close());
    instance_.reset();
    ExpectNothingLeft();
  }
}

TEST_F(EngineE2E, RulesSendDirectBlockAdsAndDropIPv6AndQUIC) {
  auto options = model::DefaultOptions();
  options.DirectDomains = std::vector<std::string>{"direct.test"};
  options.BlockAds = true;
  auto st = StartEngine(Build({ssLink("ss1")}, options));
  ASSERT_TRUE(st) << st.error().message;

  EXPECT_EQ(env->Curl("http://web.test/").out, "from 10.200.2.11");    // through the proxy
  EXPECT_EQ(env->Curl("http://direct.test/").out, "from 10.200.1.1");  // straight out
  auto ads = env->Curl("http://doubleclick.net/");
  EXPECT_NE(ads.rc, 0) << ads.out;  // blocked: the connection closes without an answer

  // UDP is carried through the proxy, except to port 443 (QUIC), which is dropped.
  EXPECT_EQ(env->Udp(kWeb, 5353).out, "echo ping\n");
  EXPECT_EQ(env->Udp(kWeb, 443).out, "none\n");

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

TEST_F(EngineE2E, UnsupportedProtocolFailsTheStartByName) {
  auto st = StartEngine(
      Build({"vless://0b7d2a4e-3c1f-4d5e-8a9b-1c2d3e4f5a6b@10.200.1.2:9443?security=none#v"}));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("vless"), std::string::npos) << st.error().message;
}

}  // namespace
}  // namespace borvanek::engine
