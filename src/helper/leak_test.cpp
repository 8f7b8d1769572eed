// Leak test (and the engine's death as the program sees it): the real helper runs the engine in the
// client namespace of the engine's test network (engine/e2e/netns.h), and a capture on the client's
// physical interface (the veth end eth0) must show nothing but the traffic to the proxy server
// while the program is connected and across a reconnect. Traffic: DNS queries to the LAN resolver
// (10.200.1.2, on the physical interface's own network) and TCP connections to an outside host
// (172.32.0.2, reached through the default route). The engine's DNS server (172.32.0.53) sits
// behind the proxy, so even the engine's own lookups go through it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/app.h"
#include "base/text.h"
#include "engine/e2e/netns.h"
#include "engineconf/engineconf.h"
#include "links/links.h"
#include "program/wiring.h"
#include "tunnel/socket.h"
#include "tunnel/tunnel.h"

namespace borvanek::helper {
namespace {

using namespace engine::e2e;

// Sends DNS questions for web.test over UDP (and, with "tcp", over TCP) to the LAN resolver;
// prints the address of the first UDP answer, or "none".
constexpr char kQuery[] = R"(import socket, struct, sys
q = struct.pack('>HHHHHH', 0x4242, 0x0100, 1, 0, 0, 0) + b'\x03web\x04test\x00' + struct.pack('>HH', 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
answer = 'none'
try:
    s.sendto(q, ('10.200.1.2', 53))
    r = s.recv(512)
    answer = socket.inet_ntoa(r[-4:])
except OSError:
    pass
if len(sys.argv) > 1:
    try:
        t = socket.create_connection(('10.200.1.2', 53), timeout=2)
        t.sendall(struct.pack('>H', len(q)) + q)
        t.recv(512)
    except OSError:
        pass
print(answer)
)";

// Until the file "stop" appears next to it: a TCP connection to the outside host and a DNS
// question to the LAN resolver every few milliseconds (every tenth also over TCP), whatever
// fails.
constexpr char kLoop[] = R"(import os, socket, struct, sys, time
stop = os.path.join(os.path.dirname(sys.argv[0]), 'stop')
q = struct.pack('>HHHHHH', 0x4343, 0x0100, 1, 0, 0, 0) + b'\x04loop\x04test\x00' + struct.pack('>HH', 1, 1)
n = 0
while not os.path.exists(stop):
    try:
        c = socket.create_connection(('172.32.0.2', 80), timeout=0.5)
        c.close()
    except OSError:
        pass
    try:
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.sendto(q, ('10.200.1.2', 53))
        u.close()
    except OSError:
        pass
    if n % 10 == 0:
        try:
            t = socket.create_connection(('10.200.1.2', 53), timeout=0.5)
            t.sendall(struct.pack('>H', len(q)) + q)
            t.close()
        except OSError:
            pass
    n += 1
    time.sleep(0.003)
print(n)
)";

class Leak : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sh("command -v tcpdump").rc != 0 || sh("command -v nft").rc != 0)
      GTEST_SKIP() << "tcpdump and nft are needed (scripts/setup installs them)";
    env_ = std::make_unique<Namespaces>();
    std::string why;
    if (!env_->Setup(why)) {
      env_->Teardown();
      env_.reset();
      GTEST_SKIP() << why;
    }
    // The engine's DNS server, reachable only through the proxy: the test's own address, and
    // the first server of the program's built-in configuration, which a start asks a question
    // through the proxy before it counts as connected.
    sh("ip -n " + env_->server + " addr add 172.32.0.53/32 dev lo");
    sh("ip -n " + env_->server + " addr add 1.1.1.1/32 dev lo");
    env_->Spawn("dns-outside",
                "dnsmasq -k -C /dev/null --no-resolv --no-hosts --pid-file= "
                "--listen-address=172.32.0.53 --listen-address=1.1.1.1 --bind-interfaces "
                "--address=/test/172.32.0.2");
    ASSERT_TRUE(
        eventually([&] { return env_->Listening("172.32.0.53:53"); }, std::chrono::seconds(10)));
    ASSERT_TRUE(
        eventually([&] { return env_->Listening("1.1.1.1:53"); }, std::chrono::seconds(10)));
    std::ofstream(env_->dir + "/query.py") << kQuery;
    std::ofstream(env_->dir + "/loop.py") << kLoop;

    // This process is in the client namespace now: so is the helper it starts.
    socket_ = env_->dir + "/helper.sock";
    std::string log = env_->dir + "/engine.log";
    const char* argv[] = {BORVANEK_HELPER, "--socket",  socket_.c_str(), "--allow-uid", "0",
                          "--log",         log.c_str(), nullptr};
    ASSERT_EQ(::posix_spawn(&helper_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
    ASSERT_TRUE(
        eventually([&] { return std::filesystem::exists(socket_); }, std::chrono::seconds(10)));
    ::setenv(tunnel::protocol::kSocketVariable, socket_.c_str(), 1);
  }
  void TearDown() override {
    if (!env_) return;
    (void)tunnel::Stop();
    if (helper_ > 0) {
      ::kill(helper_, SIGTERM);
      ::waitpid(helper_, nullptr, 0);
    }
    ::unsetenv(tunnel::protocol::kSocketVariable);
    env_->Teardown();
  }

  // The configuration the program builds for one Shadowsocks server, with the test's DNS.
  std::string config(const std::string& server) {
    auto s = Namespaces::Shadowsocks(server);
    auto node = links::Parse("ss://" +
                             base::EncodeBase64(std::string(s.method) + ":" + server + "-secret") +
                             "@10.200.1.2:" + std::to_string(s.port) + "#" + server);
    EXPECT_TRUE(node);
    std::vector<model::ProxyNode> nodes{*node};
    auto text = engineconf::JSON(nodes, model::DefaultOptions(), engineconf::WindowsTun(""));
    EXPECT_TRUE(text);
    auto doc = nlohmann::json::parse(*text);
    doc["dns"]["servers"] = {"172.32.0.53"};
    return doc.dump();
  }

  // Starts a capture on the client's physical interface of everything but the proxy traffic
  // (ss1 and ss2) and the link's own chatter (ARP, IPv6 neighbour discovery and multicast
  // listener reports, which come behind a hop-by-hop header).
  void startCapture(const std::string& name) {
    pcap_ = env_->dir + "/" + name + ".pcap";
    env_->Spawn(name,
                // Immediate mode: packets reach the file as they come, not a block at a time,
                // so none is still buffered when the capture ends.
                "tcpdump -i eth0 -n -U --immediate-mode -w " + pcap_ +
                    " 'not arp and not icmp6 and not ip6 multicast and not (host 10.200.1.2 "
                    "and (port 8388 or port 8389))'",
                env_->client);
    capture_ = name;
    ASSERT_TRUE(eventually(
        [&] {
          std::ifstream in(env_->dir + "/" + name + ".log");
          std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          return text.find("listening on") != std::string::npos;
        },
        std::chrono::seconds(10)));
  }
  // Ends the capture and returns what it saw, one packet a line.
  std::string captured() {
    ::usleep(300000);  // let the last packets reach the file
    env_->Stop(capture_);
    return sh("tcpdump -n -r " + pcap_ + " | grep -v '^reading from file'").out;
  }

  std::unique_ptr<Namespaces> env_;
  std::string socket_, pcap_, capture_;
  pid_t helper_ = -1;
};

TEST_F(Leak, NothingLeavesOutsideTheTunnelWhileConnectedAndAcrossAReconnect) {
  // Disconnected, the capture does see such traffic: the check below is not blind.
  startCapture("control");
  EXPECT_EQ(env_->InClient("python3 " + env_->dir + "/query.py").out, "172.32.0.2\n");
  EXPECT_EQ(env_->Curl("http://172.32.0.2/").out, "from 10.200.1.1");
  auto control = captured();
  EXPECT_NE(control.find("10.200.1.2.53:"), std::string::npos) << control;
  EXPECT_NE(control.find("172.32.0.2.80:"), std::string::npos) << control;

  startCapture("connected");
  auto st = tunnel::Start(config("ss1"));
  ASSERT_TRUE(st) << st.error().message;
  // The LAN resolver's question is answered through the tunnel (by the engine's DNS server
  // behind the proxy); the outside host sees the proxy server's address.
  EXPECT_EQ(env_->InClient("python3 " + env_->dir + "/query.py tcp").out, "172.32.0.2\n");
  EXPECT_EQ(env_->Curl("http://172.32.0.2/").out, "from 10.200.2.11");

  // A reconnect as the program makes it, while an application keeps connecting.
  env_->Spawn("loop", "python3 " + env_->dir + "/loop.py", env_->client);
  ::usleep(300000);
  for (const char* next : {"ss2", "ss1"}) {
    auto hold = tunnel::HoldTraffic();
    ASSERT_TRUE(hold) << hold.error().message;
    ASSERT_TRUE(tunnel::Stop());
    ::usleep(100000);  // a slow start: the window a leak would need
    st = tunnel::Start(config(next));
    ASSERT_TRUE(st) << st.error().message;
    hold->reset();
    ::usleep(200000);
  }
  // The helper's own replacement of a running engine holds too.
  st = tunnel::Start(config("ss2"));
  ASSERT_TRUE(st) << st.error().message;
  ::usleep(300000);
  std::ofstream(env_->dir + "/stop") << "";
  ASSERT_TRUE(eventually([&] { return ::waitpid(env_->peers["loop"], nullptr, WNOHANG) > 0; },
                         std::chrono::seconds(10)));
  env_->peers.erase("loop");
  EXPECT_EQ(env_->Curl("http://172.32.0.2/").out, "from 10.200.2.12");
  auto leaked = captured();
  EXPECT_EQ(leaked, "") << "packets outside the tunnel:\n" << leaked;

  // Disconnected again, DNS goes to the LAN resolver as before: nothing stays diverted.
  ASSERT_TRUE(tunnel::Stop());
  EXPECT_EQ(sh("nft list tables").out.find("borvanek"), std::string::npos);
  EXPECT_EQ(env_->InClient("python3 " + env_->dir + "/query.py").out, "172.32.0.2\n");
}

// An engine that dies inside the helper (here: its adapter removed from outside, which leaves
// the traffic loop nothing to read) is reported on the start's connection, and the program
// shows the explanation and the disconnected state instead of "Подключено" with no traffic.
TEST_F(Leak, AnEngineThatDiesInTheHelperIsShownByTheProgram) {
  auto s = Namespaces::Shadowsocks("ss1");
  auto node = links::Parse("ss://" + base::EncodeBase64(std::string(s.method) + ":ss1-secret") +
                           "@10.200.1.2:" + std::to_string(s.port) + "#ss1");
  ASSERT_TRUE(node);
  model::AppState state = model::NewAppState();
  state.Nodes = {*node};
  state.SelectedNodeID = node->ID;
  app::Deps deps;
  deps.dir = env_->dir + "/user";
  deps.tunnel = program::RuntimeTunnel();
  auto app = app::NewApp(std::move(state), std::move(deps));

  app->Toggle();
  ASSERT_EQ(app->State().Status, app::kConnected) << app->State().Error;
  const std::string adapter = engineconf::WindowsTun("").Name;
  ASSERT_EQ(sh("ip link del " + adapter).rc, 0);
  ASSERT_TRUE(eventually([&] { return app->State().Status == app::kDisconnected; },
                         std::chrono::seconds(10)));
  app::View v = app->State();
  EXPECT_TRUE(v.Error.starts_with("VPN отключился из-за внутренней ошибки")) << v.Error;
  EXPECT_NE(v.Error.find("read from the adapter"), std::string::npos) << v.Error;
  EXPECT_EQ(v.StatusText, "Отключено");
  // The helper closed the dead engine on the program's stop: a new connect works.
  app->Toggle();
  EXPECT_EQ(app->State().Status, app::kConnected) << app->State().Error;
  EXPECT_EQ(env_->Curl("http://172.32.0.2/").out, "from 10.200.2.11");
  app->Toggle();
  EXPECT_EQ(app->State().Status, app::kDisconnected);
}

}  // namespace
}  // namespace borvanek::helper
