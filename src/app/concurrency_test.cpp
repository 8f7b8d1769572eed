// Many tasks calling bound methods at once while connects, disconnects and imports run: no
// deadlock, never two tunnel operations at once, every view consistent, and the page ends on the
// latest view. Meant to run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <random>

#include "app/test_server.h"
#include "app/test_support.h"
#include "base/text.h"

namespace borvanek::app::testing {
namespace {

using namespace std::chrono_literals;

// Fails when two tunnel operations overlap; the operation lock must prevent it.
class ExclusiveTunnel : public FakeTunnel {
 public:
  // Start and Stop each count themselves in while they run. Enter fails the test if another
  // operation is already inside, so an overlap shows up as a failure instead of a silent race.
  base::Status Start(const std::string& configuration,
                     std::function<void(std::string)> onFailure) override {
    Enter();
    base::Status s = FakeTunnel::Start(configuration, std::move(onFailure));
    --inside_;
    return s;
  }
  base::Status Stop() override {
    Enter();
    base::Status s = FakeTunnel::Stop();
    --inside_;
    return s;
  }

 private:
  void Enter() { EXPECT_EQ(inside_.fetch_add(1), 0) << "two tunnel operations at once"; }
  std::atomic<int> inside_{0};
};

// These are the rules every view must keep. statusText is the fixed connecting text when busy and
// neither connected nor connecting, and the status's label otherwise. canConnect holds exactly
// when nodes exist. selected is null for an empty list; otherwise it is one of the rows, and that
// row is marked selected unless automatic choice is active.
void ExpectConsistent(const json& v) {
  std::string status = v["status"];
  bool busy = v["busy"];
  bool active = status == "connected" || status == "connecting";
  EXPECT_EQ(v["statusText"], busy && !active ? "Подключение…" : std::string(label(status)));
  EXPECT_EQ(v["canConnect"], !v["nodes"].empty());
  if (v["nodes"].empty()) {
    EXPECT_TRUE(v["selected"].is_null());
  } else {
    bool found = false;
    for (const json& row : v["nodes"]) found = found || row == v["selected"];
    if (!v["autoActive"].get<bool>()) found = found && v["selected"]["selected"] == true;
    EXPECT_TRUE(found) << v.dump();
  }
}

const std::string kA = "vless://b831381d-6324-4d53-ad4f-8cda48b30811@a.example:443#🇳🇱 A";
const std::string kB = "trojan://pw@b.example:443?sni=b.example#🇫🇮 B";
const std::string kC = "ss://" + base::EncodeBase64("aes-128-gcm:pw") + "@c.example:8388#C";

using ConcurrencyTest = AppTest;

TEST_F(ConcurrencyTest, ManyCallersAtOnce) {
  auto server = SubscriptionServer::Start(false);
  ASSERT_TRUE(server);
  // /one lists A, B and C; /two lists C and A with a usage header. Imports that alternate between
  // them replace the list while keeping some IDs.
  server->Handle("/one", MakeReply(200, kA + "\n" + kB + "\n" + kC));
  server->Handle("/two", MakeReply(200, kC + "\n" + kA,
                                   {{"subscription-userinfo", "upload=1; download=2; total=3"}}));
  subscription::Config config;
  server->Trust(config);
  // A short retry wait keeps retried fetches from slowing the test.
  config.retryWaitUnit = 10ms;
  fetch = [config](const subscription::Limit& limit, std::string_view text) {
    return subscription::Fetch(limit, text, config);
  };
  tunnel = std::make_shared<ExclusiveTunnel>();
  Make(WithNodes({Node("n1", "🇩🇪 One"), Node("n2", "Two"), Node("n3", "🇺🇸 Three")}, "n1"));

  const std::vector<std::pair<std::string, json>> calls = {
      {"Toggle", json::array()},
      {"Toggle", json::array()},
      {"Select", {"n2"}},
      {"Select", {"n3"}},
      {"SelectAuto", json::array()},
      {"SetBlockAds", {true}},
      {"SetBlockAds", {false}},
      {"SetSplitTunnel", {false}},
      {"SetExclusions", {true, {"steam"}, {"example.com"}}},
      {"RemoveExclusion", {"ru"}},
      {"SetProxyDomains", {"a.example.com\nb.example.com"}},
      {"Import", {server->URL("/one")}},
      {"Import", {server->URL("/two")}},
      {"Refresh", json::array()},
      {"RefreshIfStale", json::array()},
      {"RemoveNode", {"n2"}},
      {"DismissError", json::array()},
      {"State", json::array()},
      {"Catalog", json::array()},
      {"IsValidInput", {"https://example.com/x"}},
  };
  // Six threads each make 40 random calls. Each thread's generator is seeded from its index, so
  // the sequence of calls can be repeated.
  constexpr int kThreads = 6, kCalls = 40;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 random(1234 + t);
        for (int i = 0; i < kCalls; ++i) {
          const auto& [method, args] = calls[random() % calls.size()];
          json result = Call(method, args);
          if (method == "State") ExpectConsistent(result);
          // Every tenth call moves the clock 13 hours forward, past the 12-hour default interval,
          // so RefreshIfStale really fetches.
          if (i % 10 == 0) clock += 13 * 3600;  // lets RefreshIfStale fetch now and then
        }
      });
    }
  }
  // The threads were joined at the end of the block above. This then waits for the background
  // tasks those calls started.
  app->WaitBackground();

  for (const json& v : shell.Views()) ExpectConsistent(v);
  // Every change was followed by an event built after it, so the page ends on the latest view.
  EXPECT_EQ(shell.Last(), View());
  json v = View();
  EXPECT_EQ(v["busy"], false);
  EXPECT_TRUE(v["status"] == "connected" || v["status"] == "disconnected") << v["status"];
  // The tunnel must be running exactly when the final view says connected.
  EXPECT_EQ(tunnel->Running(), v["status"] == "connected");
}

}  // namespace
}  // namespace borvanek::app::testing
