// The engine under a burst of connections, end to end (root only; skips otherwise): a thousand
// concurrent connections through the adapter and ss-server all get through, with the process
// started under the common soft limit of 1,024 descriptors, and the engine's memory comes back
// close to where it started once they close; the machine's own TCP skips the adapter. No
// timing is asserted.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "base/text.h"
#include "engine/e2e/load.h"
#include "engine/e2e/netns.h"
#include "engine/e2e/start.h"
#include "engine/engine.h"
#include "engine/tun/tun.h"
#include "engineconf/engineconf.h"
#include "links/links.h"

namespace borvanek::engine {
namespace {

using namespace e2e;

double residentMB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Both tests run in the end-to-end namespaces with the web peer listening; they go with the
// test, whatever its outcome.
class EngineScale : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!net.Setup(why)) GTEST_SKIP() << why;
    ASSERT_TRUE(
        eventually([&] { return net.Listening(kWeb + ":2224"); }, std::chrono::seconds(10)));
  }
  void TearDown() override { net.Teardown(); }

  Namespaces net;
  std::string why;
};

TEST_F(EngineScale, ThousandConcurrentConnectionsThenMemoryReturns) {
  // The soft limit most systems give a process; the engine raises it to the hard one.
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &low);

  auto engine = StartEngineFor("ss://" + base::EncodeBase64("aes-256-gcm:ss1-secret") +
                               "@10.200.1.2:8388#ss1");
  ASSERT_TRUE(engine) << "engine did not start";
  const Target target{kWeb, 2224, 0};
  std::vector<int> held;
  // A first, smaller burst settles what the engine keeps for its whole run (the pool of relay
  // buffers, the allocator's own structures) before the starting point is taken.
  EXPECT_EQ(OpenHeld(target, 200, "hi", 2, held, std::chrono::seconds(30)), 200);
  CloseAll(held);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double start = residentMB();

  int ok = OpenHeld(target, 1000, "hi", 2, held, std::chrono::seconds(60));
  double peak = residentMB();
  EXPECT_EQ(ok, 1000) << "connections that got through of 1,000";
  CloseAll(held);
  // The engine gives memory back a few seconds after a burst ends.
  constexpr double kMarginMB = 8;
  double after = 0;
  eventually(
      [&] {
        after = residentMB();
        return after <= start + kMarginMB;
      },
      std::chrono::seconds(20));
  EXPECT_LE(after, start + kMarginMB) << "start " << start << " MB, with 1,000 open " << peak
                                      << " MB, after they closed " << after << " MB";
  std::printf("resident memory: start %.1f MB, 1,000 open %.1f MB, after closing %.1f MB\n", start,
              peak, after);
  EXPECT_TRUE(engine->Close());
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// Packets the kernel queued into the engine's adapter (the one in the engine's interface
// group), or -1 without an adapter. Asked of ip: /sys shows the namespace it was mounted in, not
// the one this process entered.
long long adapterPackets() {
  auto r = sh("ip -s -j link show");
  auto links = nlohmann::json::parse(r.out, nullptr, false);
  if (r.rc != 0 || !links.is_array()) return -1;
  const std::string group = std::to_string(tun::kAdapterGroup);
  for (const auto& link : links) {
    auto g = link.value("group", nlohmann::json());
    if ((g.is_string() ? g.get<std::string>() : g.dump()) != group) continue;
    return link.value("/stats64/tx/packets"_json_pointer, -1LL);
  }
  return -1;
}

bool handOffInstalled() { return sh("nft list tables | grep -q 'borvanek-tcp-'").rc == 0; }

// On Linux the kernel hands this machine's TCP connections to the engine's listener: none of
// their packets crosses the adapter. Connections routed through this machine from elsewhere
// (a container, a machine behind it) still come through the adapter as packets. Both reach
// their destination through the proxy, and the rules go with the engine.
TEST_F(EngineScale, OwnTcpSkipsTheAdapterRoutedTcpComesAsPackets) {
  // A namespace behind the client's, as a container would be: its traffic is forwarded.
  ASSERT_TRUE(net.AddBehind(why)) << why;

  auto engine = StartEngineFor("ss://" + base::EncodeBase64("aes-256-gcm:ss1-secret") +
                               "@10.200.1.2:8388#ss1");
  ASSERT_TRUE(engine) << "engine did not start";
  EXPECT_TRUE(handOffInstalled());

  long long before = adapterPackets();
  ASSERT_GE(before, 0);
  const Target target{kWeb, 2224, 0};
  std::vector<int> held;
  EXPECT_EQ(OpenHeld(target, 100, "hi", 2, held, std::chrono::seconds(30)), 100);
  // The listener's end of each (its peer is the adapter's address, where programs' connections
  // come from) sends in loopback-sized segments: at the adapter's MTU a download would take
  // about 45 times the packets.
  auto listed = net.InClient("ss -Htin state established dst 198.18.0.1");
  std::regex mssField(R"( mss:(\d+))");
  int handedOff = 0, small = 0;
  for (auto it = std::sregex_iterator(listed.out.begin(), listed.out.end(), mssField);
       it != std::sregex_iterator(); ++it) {
    ++handedOff;
    if (std::stoi((*it)[1]) <= 1500) ++small;
  }
  EXPECT_GE(handedOff, 100) << listed.out;
  EXPECT_EQ(small, 0) << listed.out;
  CloseAll(held);
  // Through the proxy: the web server sees the Shadowsocks server's outgoing address.
  auto own = net.Curl("http://" + kWeb + "/");
  EXPECT_EQ(own.out, "from 10.200.2.11") << own.out;
  // A hundred connections as packets would be hundreds of them; a few others (router
  // solicitations of the adapter's IPv6) may pass.
  long long afterOwn = adapterPackets();
  EXPECT_LT(afterOwn - before, 20);

  auto routed = net.InBehind("curl -sS --max-time 5 http://" + kWeb + "/");
  EXPECT_EQ(routed.out, "from 10.200.2.11") << routed.out;
  long long afterRouted = adapterPackets();
  EXPECT_GT(afterRouted - afterOwn, 2) << "the routed connection came as packets";
  std::printf("adapter packets: 101 own connections %lld, one routed connection %lld\n",
              afterOwn - before, afterRouted - afterOwn);

  EXPECT_TRUE(engine->Close());
  EXPECT_FALSE(handOffInstalled()) << "the hand-off's rules outlived the engine";
}

}  // namespace
}  // namespace borvanek::engine
