// The runtime started for real: root, a TUN adapter and a server that answers, all inside the
// engine tests' network namespaces.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text.h"
#include "engine/e2e/netns.h"
#include "engineconf/engineconf.h"
#include "links/links.h"
#include "tunnel/internal.h"
#include "tunnel/local.h"
#include "tunnel/tunnel.h"

namespace borvanek::tunnel {
namespace {

// Starting for real needs root and a server that answers: it runs in the engine tests' network
// namespaces (engine/e2e/netns.h), against their Shadowsocks server.
class RuntimeStart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    net = new engine::e2e::Namespaces;
    if (!net->Setup(why)) {
      net->Teardown();
      delete net;
      net = nullptr;
    }
  }
  static void TearDownTestSuite() {
    if (net) net->Teardown();
    delete net;
    net = nullptr;
  }
  void SetUp() override {
    if (!net) GTEST_SKIP() << why;
  }
  static std::string config(const std::string& name) {
    auto node = links::Parse("ss://" + base::EncodeBase64("aes-256-gcm:ss1-secret") +
                             "@10.200.1.2:8388#one");
    auto tun = engineconf::WindowsTun("");
    tun.Name = name;
    std::vector<model::ProxyNode> nodes{*node};
    auto doc = nlohmann::json::parse(*engineconf::JSON(nodes, model::DefaultOptions(), tun));
    doc["dns"]["servers"] = {"10.200.1.2"};
    return doc.dump();
  }
  static inline engine::e2e::Namespaces* net = nullptr;
  static inline std::string why;
  static bool adapter(const std::string& name) {
    return std::system(("ip link show " + name + " >/dev/null 2>&1").c_str()) == 0;
  }
};

TEST_F(RuntimeStart, StartReplacesStopRemovesAndFailureLeavesNothing) {
  using local::Start, local::Stop, local::Counters, local::Check, local::Measure;
  ASSERT_TRUE(Start(config("bvone"), {}));
  EXPECT_TRUE(adapter("bvone"));
  ASSERT_TRUE(Start(config("bvtwo"), {}));  // replaces the first
  EXPECT_FALSE(adapter("bvone"));
  EXPECT_TRUE(adapter("bvtwo"));

  // A second start that fails leaves nothing running.
  auto st = Start(config("name-longer-than-fifteen"), {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("Не удалось запустить VPN.\n\n"))
      << st.error().message;
  EXPECT_FALSE(adapter("bvtwo"));
  EXPECT_TRUE(Stop());

  ASSERT_TRUE(Start(config("bvthree"), {}));
  // The running engine's figures, its check and a measure beside it.
  Figures f = Counters();
  EXPECT_TRUE(f.counted);
  EXPECT_EQ(f.outbound, "proxy");
  EXPECT_GE(f.idle.count(), 0);  // the start's check came back
  EXPECT_TRUE(Check());
  auto closed = config("bvfour");
  closed.replace(closed.find("8388"), 4, "8399");
  auto times = Measure({config("bvfour"), closed, "not a configuration"});
  ASSERT_EQ(times.size(), 3u);
  EXPECT_TRUE(times[0]);
  EXPECT_FALSE(times[1]);
  EXPECT_FALSE(times[2]);
  EXPECT_TRUE(Stop());
  EXPECT_FALSE(adapter("bvthree"));
  EXPECT_FALSE(Counters().counted);
  EXPECT_FALSE(Check());
  EXPECT_TRUE(Stop());
}

TEST_F(RuntimeStart, MissingRightsGetTheAdministratorMessage) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setuid(65534) != 0) {
      ::_exit(3);
    }
    auto st = local::Start(config("bvnoroot"), {});
    const std::string want =
        "Нет прав администратора. Закройте «Борванек» и запустите его снова, "
        "разрешив изменения.\n\n";
    ::_exit(!st && st.error().message.starts_with(want) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace borvanek::tunnel
