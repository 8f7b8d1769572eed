#include "tunnel/protocol.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "tunnel/socket.h"
#include "tunnel/tunnel.h"

namespace borvanek::tunnel::protocol {
namespace {

TEST(Protocol, RequestsRoundTripAndAnythingElseIsRefused) {
  for (const Request& r : {Request{Command::kStart, "{\"log\": {}}"}, Request{Command::kStop, {}},
                           Request{Command::kHold, {}}}) {
    auto back = ParseRequest(Encode(r));
    ASSERT_TRUE(back) << Encode(r);
    EXPECT_EQ(back->command, r.command);
    EXPECT_EQ(back->configuration, r.configuration);
  }
  const char* refused[] = {
      R"({"command": "run", "program": "/bin/sh"})",
      R"({"command": "start", "configuration": "{}", "assets": "/etc"})",
      R"({"command": "start", "configuration": 5})",
      R"({"command": "hold", "seconds": 10})",
      R"({"configuration": "{}"})",
      R"(["stop"])",
      "{",
  };
  for (const char* body : refused) EXPECT_FALSE(ParseRequest(body)) << body;
}

TEST(Protocol, FiguresCheckAndMeasureRoundTrip) {
  Request measure{Command::kMeasure, {}, {"{\"a\": 1}", "{}"}};
  auto back = ParseRequest(Encode(measure));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->command, Command::kMeasure);
  EXPECT_EQ(back->configurations, measure.configurations);
  for (Command c : {Command::kCounters, Command::kCheck}) {
    auto r = ParseRequest(Encode(Request{c, {}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, c);
  }
  const char* refused[] = {
      R"({"command": "measure"})",
      R"({"command": "measure", "configurations": [1]})",
      R"({"command": "measure", "configurations": "{}"})",
      R"({"command": "counters", "reset": true})",
      R"({"command": "check", "configuration": "{}"})",
  };
  for (const char* body : refused) EXPECT_FALSE(ParseRequest(body)) << body;
  nlohmann::json many = {{"command", "measure"},
                         {"configurations", std::vector<std::string>(kMaxMeasured + 1, "{}")}};
  EXPECT_FALSE(ParseRequest(many.dump()));

  Reply figures;
  figures.counters =
      Counts{.up = 1'000'000'000'000, .down = 7, .idle = 1500, .outbound = "proxy-1"};
  auto got = ParseReply(Encode(figures));
  ASSERT_TRUE(got && got->counters);
  EXPECT_EQ(got->counters->up, 1'000'000'000'000);
  EXPECT_EQ(got->counters->down, 7);
  EXPECT_EQ(got->counters->idle, 1500);
  EXPECT_EQ(got->counters->outbound, "proxy-1");
  EXPECT_FALSE(ParseReply(Encode(Reply{}))->counters);

  Reply times;
  times.latencies = std::vector<std::optional<std::int64_t>>{42, std::nullopt, 7};
  auto measured = ParseReply(Encode(times));
  ASSERT_TRUE(measured && measured->latencies);
  EXPECT_EQ(*measured->latencies, *times.latencies);
}

TEST(Protocol, RepliesAndFrames) {
  auto ok = ParseReply(Encode(Reply{true, {}}));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ok);
  auto failed = ParseReply(Encode(Reply{false, "Не удалось запустить VPN."}));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(failed->error, "Не удалось запустить VPN.");
  EXPECT_FALSE(ParseReply(R"({"error": "x"})"));

  // The event that may follow a start's reply is told apart from a reply.
  auto died = ParseFailed(Encode(Failed{"the traffic loop failed: read from the adapter"}));
  ASSERT_TRUE(died);
  EXPECT_EQ(died->cause, "the traffic loop failed: read from the adapter");
  EXPECT_EQ(ParseFailed(R"({"event": "failed"})")->cause, "the helper gave no reason");
  EXPECT_FALSE(ParseFailed(Encode(Reply{true, {}})));
  EXPECT_FALSE(ParseFailed(R"({"event": "started"})"));
  EXPECT_FALSE(ParseReply(Encode(Failed{"x"})));

  std::string frame = Frame(std::string(300, 'x'));
  EXPECT_EQ(frame, std::string("\0\0\1\x2c", 4));
  EXPECT_EQ(FrameLength(reinterpret_cast<const unsigned char*>(frame.data())), 300u);
  const unsigned char huge[4] = {0x10, 0, 0, 1};  // just over the limit
  EXPECT_EQ(FrameLength(huge), std::nullopt);
}

TEST(Protocol, ConfineSetsTheHelpersOwnLog) {
  auto doc = [](const std::string& text) { return nlohmann::json::parse(text); };
  auto set = Confine(R"({"log": {"loglevel": "info", "error": "/etc/cron.d/x"}, "dns": {}})",
                     "/var/log/borvanek/engine.log");
  ASSERT_TRUE(set);
  EXPECT_EQ(doc(*set)["log"]["error"], "/var/log/borvanek/engine.log");
  EXPECT_EQ(doc(*set)["log"]["loglevel"], "info");
  EXPECT_TRUE(doc(*set).contains("dns"));
  auto none = Confine(R"({"log": {"error": "/etc/cron.d/x"}})", "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(doc(*none)["log"].contains("error"));
  EXPECT_FALSE(Confine("[1]", "x"));
}

#ifdef __linux__
// Without a helper the program says what to do; stopping then has nothing to stop.
TEST(Client, NoHelperIsExplainedAndStopHasNothingToDo) {
  ::setenv(kSocketVariable, "/nonexistent/borvanek-helper.sock", 1);
  auto st = tunnel::Start("{}");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("Не запущена служба «Борванек»"))
      << st.error().message;
  EXPECT_TRUE(tunnel::Stop());
  EXPECT_FALSE(tunnel::HoldTraffic());
  ::unsetenv(kSocketVariable);
}
#endif

}  // namespace
}  // namespace borvanek::tunnel::protocol
