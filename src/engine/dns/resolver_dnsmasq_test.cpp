// The UDP exchanger against a real DNS server: dnsmasq, a Linux program started here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "engine/dns/resolver.h"
#include "engine/dns/resolver_testing.h"

namespace borvanek::engine::dns {
namespace {

using config::Address;
using config::ParseAddress;
using testkit::Await;
using testkit::Texts;

// A real DNS server on loopback: dnsmasq answering one test name, reached over UDP.
TEST(UdpExchanger, TalksToARealServer) {
  if (std::system("command -v dnsmasq >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "dnsmasq is not installed (package dnsmasq-base)";
  }
  int port = 20000 + static_cast<int>(getpid() % 20000);
  std::string portArg = "--port=" + std::to_string(port);
  pid_t pid = fork();
  if (pid == 0) {
    execlp("dnsmasq", "dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
           "--listen-address=127.0.0.1", "--bind-interfaces", portArg.c_str(), "--user=root",
           "--pid-file", "--address=/borvanek.test/192.0.2.77", "--log-facility=/dev/null",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  asio::io_context io;
  UdpExchanger ex(io.get_executor(), std::chrono::milliseconds(500));
  config::Dns settings;
  settings.servers = {{*ParseAddress("127.0.0.1"), static_cast<std::uint16_t>(port)}};
  settings.queryStrategy = config::QueryStrategy::kUseIPv4;
  base::Result<std::vector<Address>> got = base::Fail("not run");
  // dnsmasq needs a moment to bind: ask until it answers (each try has its own time-out).
  for (int attempt = 0; attempt < 40; ++attempt) {
    Resolver r(settings, ex);
    got = Await(io, r.Lookup("www.borvanek.test"));
    if (got) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(Texts(*got), std::vector<std::string>{"192.0.2.77"});
}

}  // namespace
}  // namespace borvanek::engine::dns
