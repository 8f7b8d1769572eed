/*
 * Tests the tray against a fake service that turns each call into a log line and becomes ready
 * only when the test says so. The fixture starts the tray on each test's setup. BecomeReady
 * releases the fake's Run, which starts the tray's ready callback on its own thread, and then
 * proves the click loop is serving. Most tests compare the tail of the fake's log with the calls a
 * view should cause. TearDown quits the tray, releases any Run still waiting and destroys the
 * tray, which joins the service's thread.
 */
#include "tray/tray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace borvanek::tray {
namespace {

using namespace std::chrono_literals;

// Icons are told apart by the address of the built-in data, not by their bytes, so a copy of the
// same icon would read "unknown".
std::string iconName(std::span<const std::uint8_t> icon) {
  if (icon.data() == iconConnected().data()) return "connected";
  if (icon.data() == iconIdle().data()) return "idle";
  return "unknown";
}

// A tray-icon service that records every call. It becomes ready when the test says so; items
// are clicked by the test.
class FakeService : public Service {
 public:
  struct Item {
    std::string title;
    bool disabled = false;
    std::function<void()> clicked;
  };

  // The second wait keeps Run going until the tray quits, as a real loop would. The ready thread
  // is joined outside the lock because ready calls back into this fake, and each of those calls
  // takes mu.
  void Run(std::function<void()> ready) override {
    std::thread readyThread;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return readyAsked || quit || released; });
      if (readyAsked && !quit) readyThread = std::thread(std::move(ready));
      cv.wait(lock, [&] { return quit || released; });
    }
    if (readyThread.joinable()) readyThread.join();
  }
  void SetIcon(std::span<const std::uint8_t> icon) override { record("icon " + iconName(icon)); }
  void SetTooltip(std::string_view text) override { record("tooltip " + std::string(text)); }
  // The handle is the item's index: 0 is the status line and 1 is the toggle, which is why the
  // logs read "item 0" and "item 1". Separators are not stored here, so "Выход" gets index 3 and a
  // built menu holds four items.
  int AddItem(std::string_view title, std::function<void()> clicked) override {
    std::lock_guard lock(mu);
    items.push_back({std::string(title), false, std::move(clicked)});
    log.push_back("add " + std::string(title));
    return static_cast<int>(items.size()) - 1;
  }
  void SetItem(int item, std::string_view title, bool disabled) override {
    std::lock_guard lock(mu);
    items.at(item).title = title;
    items.at(item).disabled = disabled;
    log.push_back("item " + std::to_string(item) + " " + std::string(title) +
                  (disabled ? " disabled" : " enabled"));
  }
  void AddSeparator() override { record("separator"); }
  void OnLeftClick(std::function<void()> handler) override {
    std::lock_guard lock(mu);
    leftClick = std::move(handler);
    log.push_back("left click");
  }
  void Quit() override {
    std::lock_guard lock(mu);
    ++quits;
    quit = true;
    cv.notify_all();
  }

  void MakeReady() {
    std::lock_guard lock(mu);
    readyAsked = true;
    cv.notify_all();
  }
  // Ends Run without ever becoming ready.
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  // The callback is copied under the lock and run outside it, so the tray's code never runs while
  // mu is held. A failed ASSERT_NE returns only from Click, and the test carries on.
  void Click(const std::string& title) {
    std::function<void()> clicked;
    {
      std::lock_guard lock(mu);
      auto it = std::ranges::find(items, title, &Item::title);
      ASSERT_NE(it, items.end()) << title;
      clicked = it->clicked;
    }
    clicked();
  }
  void LeftClick() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mu);
      handler = leftClick;
    }
    ASSERT_TRUE(handler);
    handler();
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu);
    return log;
  }
  std::vector<Item> Items() {
    std::lock_guard lock(mu);
    return items;
  }
  int Quits() {
    std::lock_guard lock(mu);
    return quits;
  }

 private:
  void record(std::string line) {
    std::lock_guard lock(mu);
    log.push_back(std::move(line));
  }

  std::mutex mu;
  std::condition_variable cv;
  // readyAsked comes from MakeReady, quit from the tray's Quit and released from Release; Run
  // waits on all three.
  bool readyAsked = false, quit = false, released = false;
  int quits = 0;
  std::vector<Item> items;
  std::vector<std::string> log;
  std::function<void()> leftClick;
};

// Counts the actions the menu takes and lets a test wait for them.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  int toggles = 0, shows = 0, quits = 0, spawned = 0;

  // bump makes one counting lambda per counter from a pointer to member. spawn counts the task and
  // runs it inline on the caller's thread, so a toggle has already happened when the click loop
  // moves on.
  Actions actions() {
    auto bump = [this](int Recorder::*counter) {
      return [this, counter] {
        std::lock_guard lock(mu);
        ++(this->*counter);
        cv.notify_all();
      };
    };
    return {.toggle = bump(&Recorder::toggles),
            .show = bump(&Recorder::shows),
            .quit = bump(&Recorder::quits),
            .spawn = [this](std::function<void()> task) {
              {
                std::lock_guard lock(mu);
                ++spawned;
              }
              task();
            }};
  }
  // Waits (with a generous deadline, so a fault fails instead of hanging) for a count.
  bool WaitFor(int Recorder::*counter, int n) {
    std::unique_lock lock(mu);
    // After 30 seconds the predicate is checked a last time and false is returned, so a stuck tray
    // fails the test instead of hanging it.
    return cv.wait_for(lock, 30s, [&] { return this->*counter >= n; });
  }
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service = std::make_shared<FakeService>();
    tray = std::make_unique<Tray>(service, recorder.actions());
    tray->Start();
  }
  // Quit does nothing on a tray that never became ready. Release then ends a Run that is still
  // waiting, so the join in the tray's destructor can return.
  void TearDown() override {
    tray->Quit();
    service->Release();
    tray.reset();
  }
  // Makes the service ready and waits until the ready callback serves clicks, which it does only
  // after the menu is built and any pending view applied.
  void BecomeReady() {
    service->MakeReady();
    // This polls for up to 3000 × 10 ms = 30 s. On a timeout the loop simply ends, and the click
    // below then fails to find its item.
    for (int tries = 0; tries < 3000; ++tries) {
      auto items = service->Items();
      if (items.size() == 4 && std::ranges::count(service->Log(), "left click") == 1) break;
      std::this_thread::sleep_for(10ms);
    }
    // A click is queued even before the loop runs. The show count only moves once clickLoop has
    // started, and that happens after the pending view has been applied.
    service->Click("Открыть Борванек");
    ASSERT_TRUE(recorder.WaitFor(&Recorder::shows, 1));
  }

  Recorder recorder;
  std::shared_ptr<FakeService> service;
  std::unique_ptr<Tray> tray;
};

TEST(Lower, FirstCharacterOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Подключено", "подключено"},
      {"Подключение…", "подключение…"},
      {"ОТКЛЮЧЕНО", "оТКЛЮЧЕНО"},
      {"Ёлка", "ёлка"},
      {"abc", "abc"},
      {"X", "x"},
      {"\xff"
       "Abc",
       "\xff"
       "Abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(lower(c.in), c.want) << c.in;
}

TEST_F(TrayTest, ReadyBuildsTheInitialMenu) {
  BecomeReady();
  std::vector<std::string> want = {
      "icon idle",      "tooltip Борванек — отключено",
      "add Отключено",  "item 0 Отключено disabled",
      "add Подключить", "add Открыть Борванек",
      "separator",      "add Выход",
      "left click",
  };
  EXPECT_EQ(service->Log(), want);
  auto items = service->Items();
  EXPECT_TRUE(items[0].disabled);
  EXPECT_FALSE(items[1].disabled);
}

TEST_F(TrayTest, OnlyTheLastViewBeforeReadyIsApplied) {
  tray->Update({"connected", "Подключено", true});
  tray->Update({"connecting", "Подключение…", false});
  BecomeReady();
  auto log = service->Log();
  // The first nine log lines are the initial menu build checked in ReadyBuildsTheInitialMenu. The
  // rest is the pending view: the icon stays idle because only "connected" picks the other icon,
  // and the toggle reads "Отключить", enabled, because "connecting" counts as active even with
  // canConnect false.
  std::vector<std::string> applied(log.begin() + 9, log.end());
  std::vector<std::string> want = {
      "icon idle",
      "tooltip Борванек — подключение…",
      "item 0 Подключение… disabled",
      "item 1 Отключить enabled",
  };
  EXPECT_EQ(applied, want);
  EXPECT_EQ(std::ranges::count(log, "tooltip Борванек — подключено"), 0);
}

TEST_F(TrayTest, ViewsShowStatusIconTooltipAndToggle) {
  BecomeReady();
  struct Case {
    View view;
    std::string icon, tooltip, toggle;
    bool toggleDisabled;
  } cases[] = {
      {{"disconnected", "Отключено", false}, "idle", "Борванек — отключено", "Подключить", true},
      {{"disconnected", "Отключено", true}, "idle", "Борванек — отключено", "Подключить", false},
      {{"disconnected", "Подключение…", true},
       "idle",
       "Борванек — подключение…",
       "Подключить",
       false},
      {{"connecting", "Подключение…", false},
       "idle",
       "Борванек — подключение…",
       "Отключить",
       false},
      {{"connected", "Подключено", false},
       "connected",
       "Борванек — подключено",
       "Отключить",
       false},
      {{"connected", "Подключено", true}, "connected", "Борванек — подключено", "Отключить", false},
      {{"disconnecting", "Отключение…", false},
       "idle",
       "Борванек — отключение…",
       "Подключить",
       true},
      {{"disconnecting", "Отключение…", true},
       "idle",
       "Борванек — отключение…",
       "Подключить",
       false},
  };
  // Once the tray is ready, Update calls the service synchronously, so the last four log lines are
  // this view's calls. The toggle is greyed only when canConnect is false and the status is
  // neither connected nor connecting, as in the first and the seventh case.
  for (const Case& c : cases) {
    tray->Update(c.view);
    auto log = service->Log();
    ASSERT_GE(log.size(), 4u);
    std::vector<std::string> last(log.end() - 4, log.end());
    std::vector<std::string> want = {
        "icon " + c.icon,
        "tooltip " + c.tooltip,
        "item 0 " + c.view.statusText + " disabled",
        "item 1 " + c.toggle + (c.toggleDisabled ? " disabled" : " enabled"),
    };
    EXPECT_EQ(last, want) << c.view.status << " " << c.view.canConnect;
  }
}

TEST_F(TrayTest, ClicksRunTheirActions) {
  BecomeReady();
  service->Click("Подключить");
  ASSERT_TRUE(recorder.WaitFor(&Recorder::toggles, 1));
  EXPECT_EQ(recorder.spawned, 1) << "the toggle runs in a task of its own";

  service->LeftClick();
  ASSERT_TRUE(recorder.WaitFor(&Recorder::shows, 2));

  service->Click("Выход");
  ASSERT_TRUE(recorder.WaitFor(&Recorder::quits, 1));
  // After "Выход" the menu serves no more clicks.
  service->Click("Открыть Борванек");
  service->Click("Выход");
  std::lock_guard lock(recorder.mu);
  EXPECT_EQ(recorder.shows, 2);
  EXPECT_EQ(recorder.quits, 1);
}

TEST_F(TrayTest, QuitAsksTheServiceOnce) {
  BecomeReady();
  tray->Quit();
  // The second call returns early because quitAsked is already set.
  tray->Quit();
  EXPECT_EQ(service->Quits(), 1);
  // Views after quitting touch the service no more.
  auto before = service->Log().size();
  tray->Update({"connected", "Подключено", true});
  EXPECT_EQ(service->Log().size(), before);
}

TEST_F(TrayTest, QuitBeforeReadyLeavesTheServiceAlone) {
  // Before ready, Update only records the view and Quit returns without touching the service. The
  // destructor in TearDown asks the service to quit later, after these checks.
  tray->Update({"connected", "Подключено", true});
  tray->Quit();
  EXPECT_EQ(service->Quits(), 0);
  EXPECT_TRUE(service->Log().empty());
}

// The service's thread uses the tray: a tray destroyed before the service became ready must end
// that thread, not leave it behind to call into freed memory later.
TEST(TrayLifetime, DestroyedBeforeReadyEndsItsThread) {
  auto service = std::make_shared<FakeService>();
  Recorder recorder;
  {
    // The destructor marks the tray closed and calls the service's Quit. The fake's Run then
    // returns without ever starting ready, which gives one quit and an empty log, and the later
    // MakeReady finds no Run waiting.
    Tray tray(service, recorder.actions());
    tray.Start();
  }
  EXPECT_EQ(service->Quits(), 1);
  service->MakeReady();  // too late: nothing may run now
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(service->Log().empty());
}

}  // namespace
}  // namespace borvanek::tray
