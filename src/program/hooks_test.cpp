/*
 * Tests the hooks against a FakeShell and a FakeCore that log each call as a line of text, so
 * expectations compare call sequences. The pure helpers are driven by case tables. The Program
 * tests build it through Make, whose fake sleep records each interval and reports a completed wait
 * for the first ticks calls. Spawned tasks run on real threads, so each test joins them before
 * reading a core's log.
 */
#include "program/hooks.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace borvanek::program {
namespace {

// A window shell that writes down what it is asked.
class FakeShell : public shell::Shell {
 public:
  void Emit(std::string_view, std::string_view) override {}
  void OpenURL(std::string_view url) override { record("open " + std::string(url)); }
  void Show() override { record("show"); }
  void Hide() override { record("hide"); }
  void Unminimise() override { record("unminimise"); }
  void SetAlwaysOnTop(bool on) override { record(on ? "top on" : "top off"); }
  void SetSize(int w, int h) override {
    record("size " + std::to_string(w) + "x" + std::to_string(h));
  }
  void Center() override { record("centre"); }
  base::Result<std::vector<shell::Screen>> Screens() override { return screens; }
  void Quit() override { record("quit"); }

  std::vector<std::string> Log() {
    std::lock_guard lock(mu);
    return log;
  }

  // Defaults to an empty list, which windowHeight turns into 852; tests set a screen to get a
  // fitted height.
  base::Result<std::vector<shell::Screen>> screens = std::vector<shell::Screen>{};

 private:
  // Guarded so that Log can copy the lines while another thread records.
  void record(std::string line) {
    std::lock_guard lock(mu);
    log.push_back(std::move(line));
  }
  std::mutex mu;
  std::vector<std::string> log;
};

class FakeCore : public Core {
 public:
  // Joining on destruction keeps spawned tasks from outliving the fake they log into.
  ~FakeCore() override { Join(); }
  void AttachShell(shell::Shell* ctx) override {
    std::lock_guard lock(mu);
    attached = ctx;
    log.push_back("attach");
  }
  void RefreshIfStale() override { record("refresh"); }
  void openURL(std::string_view link) override { record("openURL " + std::string(link)); }
  // Each task starts at once on its own jthread; nothing runs it later.
  void Spawn(std::function<void(std::stop_token)> task) override {
    std::lock_guard lock(mu);
    tasks.emplace_back(std::move(task));
  }
  bool KeepRunningOnClose() override { return keep; }

  void Join() {
    std::vector<std::jthread> running;
    {
      std::lock_guard lock(mu);
      // The threads are moved out under the lock and destroyed outside it: a jthread's destructor
      // requests stop and joins, and the tasks' record calls take mu, so clearing under the lock
      // would deadlock.
      running.swap(tasks);
    }
    running.clear();
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu);
    return log;
  }

  // Read by KeepRunningOnClose; tests flip it between calls.
  bool keep = false;
  shell::Shell* attached = nullptr;

 private:
  void record(std::string line) {
    std::lock_guard lock(mu);
    log.push_back(std::move(line));
  }
  std::mutex mu;
  std::vector<std::string> log;
  std::vector<std::jthread> tasks;
};

TEST(DeepLink, FirstArgumentWithTheSchemeInAnyCase) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{"borvanek://import?key=abc"}, "borvanek://import?key=abc"},
      {{"BORVANEK://IMPORT?key=AbC"}, "BORVANEK://IMPORT?key=AbC"},
      {{"BorVanek://x"}, "BorVanek://x"},
      {{"borvanek://"}, "borvanek://"},
      {{"--flag", "borvanek://first", "borvanek://second"}, "borvanek://first"},
      {{"borvanek:/x", "xborvanek://y", "borvanek//z", "https://example.com"}, std::nullopt},
      // The Kelvin sign lower-cases to "k", as Unicode case mapping says.
      {{"BORVANE\u212A://key"}, "BORVANE\u212A://key"},
  };
  // Each failure is labelled with the case's first argument, or with nothing when there are none.
  for (const Case& c : cases) {
    EXPECT_EQ(findDeepLink(c.args), c.want) << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST(WindowHeight, FollowsTheScreenThatHoldsTheWindow) {
  using Screens = std::vector<shell::Screen>;
  // Heights follow max(min(h - 110, 852), 560): 800 gives 690, and 670 gives 560 from the floor; a
  // failed query, no holding screen or a zero height leave 852.
  struct Case {
    std::string name;
    base::Result<Screens> screens;
    int want;
  } cases[] = {
      {"1080", Screens{{true, 1080}}, 852},
      {"962", Screens{{true, 962}}, 852},
      {"800", Screens{{true, 800}}, 690},
      {"768", Screens{{true, 768}}, 658},
      {"670", Screens{{true, 670}}, 560},
      {"600", Screens{{true, 600}}, 560},
      {"query failed", base::Fail("no screens"), 852},
      {"no screens", Screens{}, 852},
      {"other screen only", Screens{{false, 600}}, 852},
      {"zero height", Screens{{true, 0}}, 852},
      {"several marked, last wins", Screens{{true, 600}, {false, 2000}, {true, 800}}, 690},
  };
  for (const Case& c : cases) EXPECT_EQ(windowHeight(c.screens), c.want) << c.name;
}

class ProgramTest : public ::testing::Test {
 protected:
  Program Make(std::vector<std::string> args, int ticks = 0) {
    Services s;
    s.registerURLScheme = [this] { events.push_back("register"); };
    s.stopTunnel = [this] { events.push_back("stop tunnel"); };
    s.quitTray = [this] { events.push_back("quit tray"); };
    // Counts calls under mu: with ticks = 3 the first three return true and the fourth returns
    // false, ending the refresh loop.
    s.sleep = [this, ticks](std::chrono::seconds d, std::stop_token) {
      std::lock_guard lock(mu);
      intervals.push_back(d);
      return static_cast<int>(intervals.size()) <= ticks;
    };
    return Program(core, std::move(s), &window, std::move(args));
  }

  // window is what showWindow raises and ctx is what the hooks are called with, so their logs stay
  // apart.
  FakeShell window, ctx;
  FakeCore core;
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<std::chrono::seconds> intervals;
};

TEST_F(ProgramTest, StartupAttachesRegistersAndScansForADeepLink) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"attach", "refresh"}},
      {{"BORVANEK://import?key=X"}, {"attach", "openURL BORVANEK://import?key=X"}},
      {{"a", "borvanek://1", "borvanek://2"}, {"attach", "openURL borvanek://1"}},
      {{"a", "b"}, {"attach", "refresh"}},
  };
  for (const Case& c : cases) {
    // A fresh core per case keeps each case's log and threads separate from the fixture's core.
    FakeCore fresh;
    Services s;
    int registered = 0;
    s.registerURLScheme = [&] { ++registered; };
    s.sleep = [](std::chrono::seconds, std::stop_token) { return false; };
    Program program(fresh, s, &window, c.args);
    program.startup(&ctx);
    EXPECT_EQ(registered, 1) << "registered before startup returns";
    EXPECT_EQ(fresh.attached, &ctx);
    fresh.Join();
    EXPECT_EQ(fresh.Log(), c.want);
  }
}

TEST_F(ProgramTest, RefreshesEveryHalfHour) {
  Program program = Make({}, 3);
  program.startup(&ctx);
  core.Join();
  auto log = core.Log();
  // One refresh comes from the start-up task, since there is no deep link, plus one per true
  // return of the fake sleep; the fourth wait returns false, so four intervals are recorded.
  EXPECT_EQ(std::count(log.begin(), log.end(), "refresh"), 1 + 3);
  EXPECT_EQ(intervals, std::vector<std::chrono::seconds>(4, std::chrono::seconds(1800)));
}

TEST_F(ProgramTest, DomReadyFitsCentresAndShows) {
  Program program = Make({});
  ctx.screens = std::vector<shell::Screen>{{true, 768}};
  program.domReady(&ctx);
  // 768 - 110 = 658, within the range 560 to 852.
  EXPECT_EQ(ctx.Log(), (std::vector<std::string>{"size 393x658", "centre", "show"}));
}

TEST_F(ProgramTest, ClosingHidesOnlyWhileATunnelIsWanted) {
  Program program = Make({});
  core.keep = true;
  EXPECT_TRUE(program.beforeClose(&ctx));
  EXPECT_EQ(ctx.Log(), std::vector<std::string>{"hide"});
  core.keep = false;
  EXPECT_FALSE(program.beforeClose(&ctx));
  // With keep false nothing is hidden, so the log still holds only the first hide.
  EXPECT_EQ(ctx.Log(), std::vector<std::string>{"hide"});
}

TEST_F(ProgramTest, ShutdownStopsTheTunnelThenTheTray) {
  Program program = Make({});
  program.shutdown(&ctx);
  EXPECT_EQ(events, (std::vector<std::string>{"stop tunnel", "quit tray"}));
}

TEST_F(ProgramTest, SecondStartShowsTheWindowAndHandsOnTheFirstLink) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{"x", "Borvanek://one", "borvanek://two"}, {"openURL Borvanek://one"}},
  };
  for (const Case& c : cases) {
    FakeShell w;
    FakeCore fresh;
    // Empty Services leave sleep to default to sleepFor; showWindow logs on w, the constructor's
    // window.
    Program program(fresh, {}, &w, {});
    program.onSecondInstance(c.args);
    fresh.Join();
    EXPECT_EQ(w.Log(), (std::vector<std::string>{"show", "unminimise", "top on", "top off"}));
    EXPECT_EQ(fresh.Log(), c.want) << "no stale-refresh check on a second start";
  }
}

TEST(SleepFor, EndsWhenStopped) {
  std::stop_source stop;
  // The stop may arrive before or during the wait; either way the wait ends at once instead of
  // after an hour, and sleepFor reports false.
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(sleepFor(std::chrono::hours(1), stop.get_token()));
}

}  // namespace
}  // namespace borvanek::program
