// The engine under a burst of connections, end to end (root only; skips otherwise): a thousand
// concurrent connections through the adapter and ss-server all get through, with the process
// started under the common soft limit of 1,024 descriptors, and the engine's memory comes back
// close to where it started once they close. No timing is asserted.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/text.h"
#include "engine/e2e/load.h"
#include "engine/e2e/netns.h"
#include "engine/e2e/start.h"
#include "engine/engine.h"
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

TEST(EngineScale, ThousandConcurrentConnectionsThenMemoryReturns) {
  Namespaces net;
  std::string why;
  if (!net.Setup(why)) {
    net.Teardown();
    GTEST_SKIP() << why;
  }
  ASSERT_TRUE(eventually([&] { return net.Listening(kWeb + ":2224"); }, std::chrono::seconds(10)));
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
  net.Teardown();
}

}  // namespace
}  // namespace borvanek::engine
