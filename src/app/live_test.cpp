// Live figures of a connection, answer times of the servers, and the diagnostics text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/test_support.h"

namespace borvanek::app::testing {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

using LiveTest = AppTest;

TEST_F(LiveTest, FiguresFollowTheEngineWhileConnectedAndOnlyWhileVisible) {
  Make(WithNodes({Node("a", "A", std::string(model::kShadowsocks)),
                  Node("b", "B", std::string(model::kTrojan))}));
  Call("SelectAuto");
  // The clock drives connectedAt: 1'000'000 shows as 1'000'000'000.
  clock = 1'000'000;
  Call("Toggle");
  EXPECT_EQ(shell.Last()["connectedAt"], 1'000'000'000);
  EXPECT_EQ(shell.Last()["liveText"], "0:00");  // speeds follow once the engine has counted

  // Three seconds of 3 MiB down and 30 KiB up a second, through the balancer's second server.
  std::int64_t down = 0, up = 0;
  std::size_t from = shell.Count();
  // Four samples one second apart. The four-sample speed window spans about 3 s and 9 MiB down,
  // roughly 3 MiB/s. The wide bounds absorb timing jitter.
  for (int i = 0; i < 4; ++i) {
    // The engine reports outbound "proxy-1", which the live task maps to server B, so the view
    // reads "Сейчас: B".
    tunnel->SetFigures({.up = up, .down = down, .idle = milliseconds(10), .outbound = "proxy-1"});
    std::this_thread::sleep_for(milliseconds(1000));
    down += 3 << 20;
    up += 30 << 10;
  }
  // 125 more clock units than at connect, so the elapsed time reads "2:05" (2 min 5 s).
  clock = 1'000'125;
  json v =
      shell.WaitView([](const json& v) { return v["speedDown"].get<std::int64_t>() > 0; }, from);
  // An average over the last ticks: about 3 MiB/s, whatever the ticks' phase.
  EXPECT_GT(v["speedDown"].get<std::int64_t>(), 256 << 10);
  EXPECT_LT(v["speedDown"].get<std::int64_t>(), 9 << 20);
  EXPECT_EQ(v["autoNow"], "Сейчас: B");
  EXPECT_FALSE(v["stalled"].get<bool>());
  v = shell.WaitView(
      [](const json& v) { return v["liveText"].get<std::string>().starts_with("2:05"); }, from);
  EXPECT_THAT(v["liveText"].get<std::string>(), HasSubstr("/с · ↑ "));
  // At most one figures event a second.
  std::size_t ticks = shell.Count() - from;
  // About four seconds of one-second ticks, plus the emits from the calls themselves.
  EXPECT_LE(ticks, 7u);

  // A hidden window gets no figures.
  Call("SetVisible", json::array({false}));
  // The first sleep lets a tick already under way finish. Only the second sleep must see no emits.
  std::this_thread::sleep_for(milliseconds(1500));
  std::size_t hidden = shell.Count();
  std::this_thread::sleep_for(milliseconds(2200));
  EXPECT_EQ(shell.Count(), hidden);
  Call("SetVisible", json::array({true}));
  shell.WaitView([](const json&) { return true; }, hidden);

  Call("Toggle");
  v = shell.Last();
  EXPECT_EQ(v["status"], "disconnected");
  EXPECT_TRUE(v["connectedAt"].is_null());
  EXPECT_EQ(v["liveText"], "");
  EXPECT_EQ(v["bytesDown"], 0);
  // The figures' task ended with the connection.
  std::size_t after = shell.Count();
  // Disconnecting changes the live generation, so the figures task ends and nothing more is
  // emitted.
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(shell.Count(), after);
}

TEST_F(LiveTest, ASilentServerIsCheckedAndThenReported) {
  Make(WithNodes({Node("a", "A", std::string(model::kShadowsocks))}));
  Call("Toggle");
  // Traffic answered a moment ago: no check, no warning.
  tunnel->SetFigures({.up = 10, .down = 10, .idle = milliseconds(100), .outbound = "proxy"});
  std::this_thread::sleep_for(milliseconds(2200));
  EXPECT_EQ(tunnel->Checks(), 0);
  EXPECT_EQ(shell.Last()["liveWarning"], "");

  // Nothing answered for longer than the threshold, and the check fails: the warning shows.
  tunnel->FailCheck("no answer");
  // An idle time of 30 s is past the threshold, and the failing check marks the connection
  // stalled.
  tunnel->SetFigures({.up = 10, .down = 10, .idle = milliseconds(30'000), .outbound = "proxy"});
  json v = shell.WaitView([](const json& v) { return v["stalled"].get<bool>(); });
  EXPECT_EQ(v["liveWarning"], std::string(kStalledWarning));
  EXPECT_GE(tunnel->Checks(), 1);

  // Answers again: the warning goes.
  tunnel->SetFigures({.up = 20, .down = 20, .idle = milliseconds(50), .outbound = "proxy"});
  v = shell.WaitView([](const json& v) { return !v["stalled"].get<bool>(); }, shell.Count());
  EXPECT_EQ(v["liveWarning"], "");
  Call("Toggle");
}

TEST_F(LiveTest, ACheckThatAnswersKeepsAQuietConnectionCalm) {
  Make(WithNodes({Node("a", "A", std::string(model::kShadowsocks))}));
  Call("Toggle");
  // An idle time of -1 counts as quiet, so a check runs. It answers, so stalled stays false.
  tunnel->SetFigures({.up = 0, .down = 0, .idle = milliseconds(-1), .outbound = "proxy"});
  std::this_thread::sleep_for(milliseconds(3500));
  EXPECT_GE(tunnel->Checks(), 1);
  EXPECT_FALSE(shell.Last()["stalled"].get<bool>());
  Call("Toggle");
}

TEST_F(LiveTest, MeasuresEveryUsableServerAndShowsTimesSubtitlesAndTheFastest) {
  Make(WithNodes({Node("a", "🇳🇱 Amsterdam", std::string(model::kShadowsocks)),
                  Node("b", "🇳🇱 Amsterdam", std::string(model::kTrojan)),
                  Node("h", "🇳🇱 Amsterdam", std::string(model::kHysteria2)),
                  Node("c", "🇩🇪 Berlin", std::string(model::kShadowsocks))}));
  // The times line up with the configurations for a, b and c in order; the Hysteria2 server h is
  // left out.
  tunnel->SetTimes({milliseconds(48), std::nullopt, milliseconds(1250)});
  std::size_t from = shell.Count();
  Call("MeasureLatency");
  json v = shell.WaitView([](const json& v) { return !v["measuring"].get<bool>(); }, from + 1);
  ASSERT_EQ(tunnel->Measured().size(), 1u);
  // One configuration per usable server, each with that server alone.
  auto configs = tunnel->Measured()[0];
  ASSERT_EQ(configs.size(), 3u);
  for (const auto& text : configs) {
    json c = json::parse(text);
    EXPECT_EQ(c["outbounds"][0]["tag"], "proxy");
    EXPECT_FALSE(c["log"].contains("error"));
  }
  const json& nodes = v["nodes"];
  EXPECT_EQ(nodes[0]["latency"], "48 мс");
  // "—" means no answer, and "" means never measured (h). 1250 is grouped with a non-breaking
  // space.
  EXPECT_EQ(nodes[1]["latency"], "—");
  EXPECT_EQ(nodes[2]["latency"], "");
  EXPECT_EQ(nodes[3]["latency"], "1\u00A0250 мс");
  // Same titles are told apart; a unique title gets no subtitle.
  EXPECT_EQ(nodes[0]["subtitle"], "Shadowsocks · 443");
  EXPECT_EQ(nodes[1]["subtitle"], "Trojan · 443");
  EXPECT_EQ(nodes[2]["subtitle"], "");
  EXPECT_EQ(nodes[3]["subtitle"], "");
  // The fastest row is a, at 48 ms.
  EXPECT_EQ(v["autoNow"], "Быстрее всех: " + nodes[0]["title"].get<std::string>());
  EXPECT_EQ(v["selected"]["latency"], "48 мс");
}

TEST_F(LiveTest, SameProtocolAndPortAddTheHost) {
  auto a = Node("a", "A", std::string(model::kShadowsocks));
  auto b = Node("b", "A", std::string(model::kShadowsocks));
  b.Host = "203.0.113.9";
  Make(WithNodes({a, b}));
  json nodes = View()["nodes"];
  // The two rows share protocol and port, so each subtitle adds host:port.
  EXPECT_EQ(nodes[0]["subtitle"], "Shadowsocks · 198.51.100.7:443");
  EXPECT_EQ(nodes[1]["subtitle"], "Shadowsocks · 203.0.113.9:443");
}

TEST_F(LiveTest, DiagnosticsCarryVersionStatusErrorAndTheLogTailButNoCredential) {
  auto st = WithNodes({Node("a", "A", std::string(model::kShadowsocks))});
  // Splitting the address on '/' yields "sub.example.com" and the key, both at least 12
  // characters, so both are removed along with the full address.
  st.SubscriptionURL = "https://sub.example.com/sub/SECRETKEY1234567890";
  Make(st);
  {
    std::ofstream log(dir / "engine.log");
    // 2000 lines far exceed the 8 KiB tail, so the early lines drop and the text stays under 9000
    // bytes.
    for (int i = 0; i < 2000; ++i) log << "line " << i << " of the engine\n";
    log << "oops b831381d-6324-4d53-ad4f-8cda48b30811 and SECRETKEY1234567890\n";
    log << "last line\n";
  }
  tunnel->FailStart("Сервер не отвечает.");
  Call("Toggle");
  std::string text = Call("Diagnostics").get<std::string>();
  EXPECT_THAT(text, HasSubstr("Борванек 1.0 (2)\n"));
  EXPECT_THAT(text, HasSubstr("Состояние: Отключено\n"));
  EXPECT_THAT(
      text,
      HasSubstr("Последняя ошибка: Не удалось подключиться к серверу.\n\nСервер не отвечает."));
  EXPECT_THAT(text, HasSubstr("last line\n"));
  EXPECT_THAT(text, HasSubstr("line 1999 of the engine\n"));
  EXPECT_THAT(text, Not(HasSubstr("line 1 of")));
  // The redaction removes this string, and the key as well.
  EXPECT_THAT(text, Not(HasSubstr("b831381d-6324")));
  EXPECT_THAT(text, Not(HasSubstr("SECRETKEY")));
  EXPECT_LT(text.size(), 9000u);
}

}  // namespace
}  // namespace borvanek::app::testing
