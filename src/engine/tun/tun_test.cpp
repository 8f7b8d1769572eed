#include "engine/tun/tun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>

namespace borvanek::engine::tun {
namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return out;
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), f)) out.append(buf.data(), n);
  ::pclose(f);
  return out;
}

// Each test runs in a fresh network namespace of its own, so nothing touches the machine's
// real interfaces or routes.
class TunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a TUN adapter";
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot create a network namespace";
    run("ip link set lo up");
  }
  Settings settings() {
    Settings s;
    s.name = "bvtest0";
    s.mtu = 1400;
    s.gateway = {"198.18.0.1/24", "fd6c:7670:7061::1/64"};
    s.routes = {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"};
    s.dns = "198.18.0.2";
    return s;
  }
};

// A veth pair standing for the machine's own network: 10.9.0.1 here, the default route via
// 10.9.0.2 on the other end.
void physicalNetwork() {
  run("ip link add bvphys0 type veth peer name bvpeer0 && ip link set bvpeer0 up && ip addr add "
      "10.9.0.1/24 dev bvphys0 && ip link set bvphys0 up && ip route add default via 10.9.0.2");
}

// Sends one datagram to host:port from a socket that is marked as the engine's or not, and
// returns sendto's errno (0 when the packet was sent).
int sendFrom(bool engine, int family, const std::string& host, int port) {
  int s = ::socket(family, SOCK_DGRAM, 0);
  if (engine) {
    EXPECT_TRUE(BindToInterface(s, ""));
  }
  sockaddr_storage to{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  }
  int err = ::sendto(s, "q", 1, 0, reinterpret_cast<sockaddr*>(&to), len) == 1 ? 0 : errno;
  ::close(s);
  return err;
}

// Reads IPv4 packets from the adapter until one to port arrives (or gives up); returns its
// destination address, or "" when none came.
std::string adapterDestination(Device& dev, int port) {
  std::array<std::byte, 2048> bytes;
  auto* buf = reinterpret_cast<unsigned char*>(bytes.data());
  for (int i = 0; i < 200; ++i) {
    size_t n = dev.Read(bytes);
    if (n >= 28 && buf[0] >> 4 == 4 && buf[9] == 17 && (buf[22] << 8 | buf[23]) == port) {
      char text[INET_ADDRSTRLEN];
      return inet_ntop(AF_INET, &buf[16], text, sizeof text);
    }
    if (n == 0) ::usleep(10000);
  }
  return "";
}

TEST_F(TunTest, OpenInstallsAddressesAndRoutesAndCloseRemovesThem) {
  auto dev = Open(settings());
  ASSERT_TRUE(dev) << dev.error().message;
  EXPECT_EQ((*dev)->name(), "bvtest0");
  auto link = run("ip link show bvtest0");
  EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  EXPECT_NE(run("ip -4 addr show dev bvtest0").find("198.18.0.1/24"), std::string::npos);
  EXPECT_NE(run("ip -6 addr show dev bvtest0").find("fd6c:7670:7061::1/64"), std::string::npos);
  auto routes4 = run("ip -4 route");
  EXPECT_NE(routes4.find("0.0.0.0/1 dev bvtest0"), std::string::npos) << routes4;
  EXPECT_NE(routes4.find("128.0.0.0/1 dev bvtest0"), std::string::npos) << routes4;
  auto routes6 = run("ip -6 route");
  EXPECT_NE(routes6.find("::/1 dev bvtest0"), std::string::npos) << routes6;
  EXPECT_NE(routes6.find("8000::/1 dev bvtest0"), std::string::npos) << routes6;

  // The DNS address is announced through systemd-resolved where it runs; elsewhere the note
  // says why not.
  if (::access("/run/systemd/resolve/io.systemd.Resolve", F_OK) != 0) {
    EXPECT_NE((*dev)->dnsNote().find("systemd-resolved"), std::string::npos);
  }

  // Traffic to any address now enters the adapter.
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "10.1.2.3", &to.sin_addr);
  ASSERT_EQ(::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  ::close(s);
  std::array<std::byte, 2048> bytes;
  auto* buf = reinterpret_cast<unsigned char*>(bytes.data());
  // The kernel also sends its own IPv6 chatter (router solicitations) into the adapter.
  size_t n = 0;
  for (int i = 0; i < 500; ++i) {
    n = (*dev)->Read(bytes);
    if (n > 0 && buf[0] >> 4 == 4) break;
    ::usleep(10000);
  }
  ASSERT_GE(n, 20u);
  EXPECT_EQ(buf[0] >> 4, 4);
  EXPECT_EQ((std::array<unsigned char, 4>{buf[16], buf[17], buf[18], buf[19]}),
            (std::array<unsigned char, 4>{10, 1, 2, 3}));

  ASSERT_TRUE((*dev)->Close());
  EXPECT_TRUE((*dev)->Close());  // idempotent
  EXPECT_EQ(run("ip link show bvtest0").find("mtu"), std::string::npos);
  EXPECT_EQ(run("ip -4 route").find("0.0.0.0/1"), std::string::npos);
  EXPECT_EQ(run("ip -6 route").find("::/1"), std::string::npos);
}

TEST_F(TunTest, EngineSocketsBypassTheAdapter) {
  physicalNetwork();
  auto phys = PhysicalInterface();
  ASSERT_TRUE(phys) << phys.error().message;
  EXPECT_EQ(*phys, "bvphys0");
  auto dev = Open(settings());
  ASSERT_TRUE(dev) << dev.error().message;
  // The half-routes outrank the default route, yet the physical interface is still found.
  EXPECT_EQ(*PhysicalInterface(), "bvphys0");

  auto source = [&](bool bind) {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (bind) {
      EXPECT_TRUE(BindToInterface(s, *phys));
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "10.1.2.3", &to.sin_addr);
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&me), &len);
    ::close(s);
    char text[INET_ADDRSTRLEN];
    return std::string(inet_ntop(AF_INET, &me.sin_addr, text, sizeof text));
  };
  EXPECT_EQ(source(false), "198.18.0.1");
  EXPECT_EQ(source(true), "10.9.0.1");
}

TEST_F(TunTest, DnsLeakFilterDivertsQueriesToTheAdapterUntilClose) {
  if (run("command -v nft").empty()) GTEST_SKIP() << "nft is not installed (scripts/setup)";
  physicalNetwork();
  auto s = settings();
  s.blockDnsLeak = true;
  auto dev = Open(s);
  ASSERT_TRUE(dev) << dev.error().message;
  auto tables = run("nft list tables");
  EXPECT_NE(tables.find("inet borvanek-dns"), std::string::npos) << tables;

  // A query to the LAN resolver (a route outside the adapter) enters the adapter, addressed
  // to the adapter's DNS server; the engine's own query and other ports go their own way.
  EXPECT_EQ(sendFrom(false, AF_INET, "10.9.0.2", 53), 0);
  EXPECT_EQ(adapterDestination(**dev, 53), "198.18.0.2");
  EXPECT_EQ(sendFrom(true, AF_INET, "10.9.0.2", 53), 0);
  EXPECT_EQ(sendFrom(false, AF_INET, "10.9.0.2", 54), 0);
  EXPECT_EQ(adapterDestination(**dev, 53), "");
  // IPv6 DNS outside the adapter cannot be diverted: it is refused.
  run("ip addr add fd00:9::1/64 dev bvphys0 nodad");
  EXPECT_NE(sendFrom(false, AF_INET6, "fd00:9::2", 53), 0);
  EXPECT_EQ(sendFrom(true, AF_INET6, "fd00:9::2", 53), 0);

  ASSERT_TRUE((*dev)->Close());
  EXPECT_EQ(run("nft list tables").find("borvanek"), std::string::npos);
  EXPECT_EQ(sendFrom(false, AF_INET6, "fd00:9::2", 53), 0);
}

TEST_F(TunTest, HeldTrafficLeavesOnlyThroughTheAdapterOrTheEngine) {
  if (run("command -v nft").empty()) GTEST_SKIP() << "nft is not installed (scripts/setup)";
  physicalNetwork();
  ASSERT_TRUE(HoldTraffic());
  ASSERT_TRUE(HoldTraffic());  // holding again replaces the filter
  EXPECT_EQ(sendFrom(false, AF_INET, "10.1.2.3", 80), EPERM);
  EXPECT_EQ(sendFrom(false, AF_INET, "10.9.0.2", 80), EPERM);
  EXPECT_EQ(sendFrom(true, AF_INET, "10.1.2.3", 80), 0);
  EXPECT_EQ(sendFrom(false, AF_INET, "127.0.0.1", 80), 0);
  {
    auto dev = Open(settings());
    ASSERT_TRUE(dev) << dev.error().message;
    EXPECT_EQ(sendFrom(false, AF_INET, "10.1.2.3", 80), 0);  // into the adapter
  }
  ASSERT_TRUE(ReleaseTraffic());
  EXPECT_EQ(sendFrom(false, AF_INET, "10.1.2.3", 80), 0);
  EXPECT_TRUE(ReleaseTraffic());  // nothing held: still fine
  EXPECT_EQ(run("nft list tables").find("borvanek"), std::string::npos);
}

// IPv6 switched off for the machine: the adapter comes up with IPv4 alone and says why; switched
// off only for new interfaces: the adapter switches it on for itself.
TEST_F(TunTest, DisabledIPv6IsSkippedNotTakenForMissingRights) {
  struct Case {
    const char* sysctl;
    bool v6;
  } cases[] = {{"net.ipv6.conf.all.disable_ipv6=1", false},
               {"net.ipv6.conf.default.disable_ipv6=1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sysctl);
    run(std::string("sysctl -qw ") + c.sysctl);
    auto dev = Open(settings());
    ASSERT_TRUE(dev) << dev.error().message;
    EXPECT_NE(run("ip -4 addr show dev bvtest0").find("198.18.0.1/24"), std::string::npos);
    auto addr6 = run("ip -6 addr show dev bvtest0");
    EXPECT_EQ(addr6.find("fd6c:7670:7061::1/64") != std::string::npos, c.v6) << addr6;
    EXPECT_EQ(run("ip -6 route").find("::/1 dev bvtest0") != std::string::npos, c.v6);
    EXPECT_EQ((*dev)->ipv6Note().empty(), c.v6) << (*dev)->ipv6Note();
    ASSERT_TRUE((*dev)->Close());
    run("sysctl -qw net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf.default.disable_ipv6=0");
  }
}

TEST_F(TunTest, PermissionFailureSaysAccessIsDenied) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setuid(65534) != 0) {
      ::_exit(3);
    }
    auto dev = Open(settings());
    ::_exit(!dev && dev.error().message.find("access is denied") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TunTest, BadSettingsAreRefused) {
  auto s = settings();
  s.gateway = {"198.18.0.300/24"};
  auto dev = Open(s);
  ASSERT_FALSE(dev);
  EXPECT_NE(dev.error().message.find("198.18.0.300/24"), std::string::npos);
  // The failed attempt leaves no adapter behind.
  EXPECT_EQ(run("ip link show bvtest0").find("mtu"), std::string::npos);
}

}  // namespace
}  // namespace borvanek::engine::tun
