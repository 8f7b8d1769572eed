// Shared pieces of the application tests: a shell that records every event, a tunnel whose
// calls can be held or made to fail, and a fixture that drives the application through the
// bound-method table as the page does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/bindings.h"
#include "model/json.h"
#include "store/store.h"
#include "testsupport/testsupport.h"

namespace borvanek::app::testing {

using json = nlohmann::ordered_json;

// Waits on a condition variable for a condition; a test that would otherwise hang fails with a
// message instead (this is a guard against deadlock, not a timing check).
template <class Pred>
void await(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Pred pred,
           const char* what) {
  if (!cv.wait_for(lock, std::chrono::seconds(60), pred)) {
    ADD_FAILURE() << "still waiting for: " << what;
    std::abort();
  }
}

class RecordingShell : public shell::Shell {
 public:
  void Emit(std::string_view event, std::string_view text) override {
    std::lock_guard lock(mu_);
    EXPECT_EQ(event, "state");
    json view = json::parse(text, nullptr, false);
    EXPECT_FALSE(view.is_discarded()) << text;
    views_.push_back(std::move(view));
    cv_.notify_all();
  }
  void OpenURL(std::string_view url) override {
    std::lock_guard lock(mu_);
    opened_.emplace_back(url);
  }
  void Show() override {}
  void Hide() override {}
  void Unminimise() override {}
  void SetAlwaysOnTop(bool) override {}
  void SetSize(int, int) override {}
  void Center() override {}
  base::Result<std::vector<shell::Screen>> Screens() override {
    return std::vector<shell::Screen>{};
  }
  void Quit() override {
    std::lock_guard lock(mu_);
    ++quits_;
  }

  std::vector<json> Views() const {
    std::lock_guard lock(mu_);
    return views_;
  }
  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return views_.size();
  }
  json Last() const {
    std::lock_guard lock(mu_);
    return views_.empty() ? json() : views_.back();
  }
  // The status of every view from index `from` on.
  std::vector<std::string> Statuses(std::size_t from = 0) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (std::size_t i = from; i < views_.size(); ++i) out.push_back(views_[i]["status"]);
    return out;
  }
  // Waits for a view from index `from` on that satisfies pred, and returns it.
  json WaitView(const std::function<bool(const json&)>& pred, std::size_t from = 0) {
    std::unique_lock lock(mu_);
    std::size_t found = 0;
    await(
        cv_, lock,
        [&] {
          for (std::size_t i = from; i < views_.size(); ++i) {
            if (pred(views_[i])) {
              found = i;
              return true;
            }
          }
          return false;
        },
        "a view");
    return views_[found];
  }
  json WaitStatus(std::string_view status, std::size_t from = 0) {
    return WaitView([&](const json& v) { return v["status"] == status; }, from);
  }
  std::vector<std::string> Opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  int Quits() const {
    std::lock_guard lock(mu_);
    return quits_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> views_;
  std::vector<std::string> opened_;
  int quits_ = 0;
};

// A tunnel that records its calls. Start and Stop can be held until released, and every call
// can be made to fail with a given text.
class FakeTunnel : public Tunnel {
 public:
  base::Status PrepareAssets(const std::filesystem::path& folder) override {
    std::lock_guard lock(mu_);
    folders_.push_back(folder);
    if (!prepareError_.empty()) return base::Fail(prepareError_);
    return {};
  }
  base::Status Start(const std::string& configuration,
                     std::function<void(std::string)> onFailure) override {
    std::unique_lock lock(mu_);
    ++starts_;
    heldAt_.push_back(holds_ > 0);
    configs_.push_back(configuration);
    hold(lock, holdStart_);
    if (!startError_.empty()) return base::Fail(startError_);
    running_ = true;
    onFailure_.push_back(std::move(onFailure));
    return {};
  }
  // Makes the engine of a successful Start (the last one by default) die with cause, reported
  // from a thread of its own as the engine's loop would; returns once the handler returned.
  void Die(std::string cause, int start = -1) {
    auto handlers = get(onFailure_);
    ASSERT_FALSE(handlers.empty()) << "no engine was started";
    auto handler = handlers.at(start < 0 ? handlers.size() - 1 : static_cast<size_t>(start));
    std::thread([&] { handler(cause); }).join();
  }
  base::Status Stop() override {
    std::unique_lock lock(mu_);
    ++stops_;
    heldAt_.push_back(holds_ > 0);
    hold(lock, holdStop_);
    running_ = false;
    if (!stopError_.empty()) return base::Fail(stopError_);
    return {};
  }

  std::shared_ptr<void> Hold() override {
    std::lock_guard lock(mu_);
    ++holds_;
    return std::shared_ptr<int>(new int(0), [this](int* p) {
      delete p;
      std::lock_guard lock(mu_);
      --holds_;
    });
  }

  Figures Counters() override {
    Figures f = get(figures_);
    f.counted = true;
    return f;
  }
  base::Status Check() override {
    std::lock_guard lock(mu_);
    ++checks_;
    if (!checkError_.empty()) return base::Fail(checkError_);
    return {};
  }
  std::vector<std::optional<std::chrono::milliseconds>> Measure(
      const std::vector<std::string>& configurations) override {
    std::lock_guard lock(mu_);
    measured_.push_back(configurations);
    std::vector<std::optional<std::chrono::milliseconds>> out;
    for (std::size_t i = 0; i < configurations.size(); ++i)
      out.push_back(i < times_.size() ? times_[i] : std::nullopt);
    return out;
  }

  void SetFigures(Figures f) { set(figures_, std::move(f)); }
  void FailCheck(std::string text) { set(checkError_, std::move(text)); }
  void SetTimes(std::vector<std::optional<std::chrono::milliseconds>> t) { set(times_, t); }
  int Checks() const { return get(checks_); }
  std::vector<std::vector<std::string>> Measured() const { return get(measured_); }

  void FailPrepare(std::string text) { set(prepareError_, std::move(text)); }
  void FailStart(std::string text) { set(startError_, std::move(text)); }
  void FailStop(std::string text) { set(stopError_, std::move(text)); }
  void HoldStart(bool on) { set(holdStart_, on); }
  void HoldStop(bool on) { set(holdStop_, on); }

  // Waits until a Start or Stop is held.
  void WaitHeld() {
    std::unique_lock lock(mu_);
    await(
        cv_, lock, [&] { return held_ > 0; }, "a held tunnel call");
  }
  // Lets one held call go on.
  void Release() {
    std::lock_guard lock(mu_);
    ++permits_;
    cv_.notify_all();
  }

  int Starts() const { return get(starts_); }
  int Stops() const { return get(stops_); }
  bool Running() const { return get(running_); }
  std::vector<std::string> Configs() const { return get(configs_); }
  std::vector<std::filesystem::path> Folders() const { return get(folders_); }
  // For every Start and Stop in order, whether traffic was held at the time.
  std::vector<bool> HeldAt() const { return get(heldAt_); }
  int Holds() const { return get(holds_); }

 private:
  void hold(std::unique_lock<std::mutex>& lock, bool on) {
    if (!on) return;
    ++held_;
    cv_.notify_all();
    await(
        cv_, lock, [&] { return permits_ > 0; }, "Release of a held tunnel call");
    --permits_;
    --held_;
  }
  template <class T, class V>
  void set(T& field, V value) {
    std::lock_guard lock(mu_);
    field = std::move(value);
  }
  template <class T>
  T get(const T& field) const {
    std::lock_guard lock(mu_);
    return field;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string prepareError_, startError_, stopError_;
  std::vector<std::function<void(std::string)>> onFailure_;  // one per successful Start
  bool holdStart_ = false, holdStop_ = false;
  int holds_ = 0;
  std::vector<bool> heldAt_;
  int held_ = 0, permits_ = 0;
  int starts_ = 0, stops_ = 0;
  bool running_ = false;
  std::vector<std::string> configs_;
  std::vector<std::filesystem::path> folders_;
  Figures figures_;
  std::string checkError_;
  int checks_ = 0;
  std::vector<std::optional<std::chrono::milliseconds>> times_;
  std::vector<std::vector<std::string>> measured_;
};

// A share-link-shaped server record the configuration builder accepts.
inline model::ProxyNode Node(std::string id, std::string name,
                             std::string proto = std::string(model::kVLESS)) {
  model::ProxyNode n;
  n.ID = std::move(id);
  n.Name = std::move(name);
  n.Proto = std::move(proto);
  n.Host = "198.51.100.7";
  n.Port = 443;
  n.Credential = "b831381d-6324-4d53-ad4f-8cda48b30811";
  if (n.Proto == model::kVLESS) n.Encryption = "none";
  if (n.Proto == model::kShadowsocks) n.Method = "chacha20-ietf-poly1305";
  n.Transport.Network = "raw";
  n.Security.Kind = "none";
  return n;
}

inline model::AppState WithNodes(std::vector<model::ProxyNode> nodes, std::string selected = "") {
  model::AppState st = model::NewAppState();
  st.Nodes = std::move(nodes);
  st.SelectedNodeID = std::move(selected);
  return st;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp.emplace("borvanek-app");
    root = temp->path();
    dir = root / "Borvanek";
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    app.reset();
    temp.reset();
  }

  // Creates the application over a state; with `attach` the shell is handed over at once.
  void Make(model::AppState st = model::NewAppState(), bool attach = true) {
    Deps d;
    d.dir = dir;
    d.tunnel = tunnel;
    d.fetch = [this](const subscription::Limit& limit, std::string_view text) {
      return fetch(limit, text);
    };
    d.now = [this] { return base::FromUnix(clock.load()); };
    d.silence = std::chrono::milliseconds(1500);
    d.updateTray = [this](const app::View& v) {
      std::lock_guard lock(mu);
      tray.push_back(v);
    };
    d.openFolder = [this](const std::filesystem::path& p) {
      std::lock_guard lock(mu);
      folders.push_back(p);
    };
    d.onOpWait = [this] {
      std::lock_guard lock(mu);
      ++opWaits;
      cv.notify_all();
    };
    app = NewApp(std::move(st), std::move(d));
    if (attach) app->AttachShell(&shell);
  }

  // Calls a bound method with JSON text, as a shell does, and returns the parsed result.
  json Call(std::string_view method, json args = json::array()) {
    base::Result<std::string> out = CallText(*app, method, args.dump());
    EXPECT_TRUE(out.has_value()) << method << ": " << (out ? "" : out.error().message);
    return out ? json::parse(*out) : json();
  }
  json View() { return Call("State"); }

  // Runs a bound call on a thread of its own (a second page call, the tray, a deep link).
  std::jthread Async(std::string method, json args = json::array()) {
    return std::jthread(
        [this, method = std::move(method), args = std::move(args)] { Call(method, args); });
  }

  // Waits until `n` connects or disconnects in all have had to queue behind a running one.
  void WaitOpWaits(int n) {
    std::unique_lock lock(mu);
    await(
        cv, lock, [&] { return opWaits >= n; }, "a queued connect or disconnect");
  }

  // What was saved to the state file; nothing when no file was written.
  std::optional<model::AppState> Saved() {
    if (!std::filesystem::exists(dir / "state.json")) return std::nullopt;
    return store::Load(dir);
  }
  // Removes the state file, so that the next check sees whether anything saved again.
  void ForgetSaved() { std::filesystem::remove(dir / "state.json"); }

  // Connects and waits until the status reads "connected".
  void Connect() {
    Call("Toggle");
    ASSERT_EQ(View()["status"], "connected") << View()["error"];
  }

  std::optional<testsupport::TempDir> temp;
  std::filesystem::path root, dir;
  std::shared_ptr<FakeTunnel> tunnel = std::make_shared<FakeTunnel>();
  RecordingShell shell;
  std::atomic<std::int64_t> clock{1741154820};  // 2025-03-05 06:07 UTC
  Fetcher fetch = [](const subscription::Limit&, std::string_view) {
    ADD_FAILURE() << "unexpected fetch";
    return subscription::Outcome<subscription::Result>(
        std::unexpected(subscription::Error(subscription::Plain::kInvalidInput)));
  };

  std::mutex mu;
  std::condition_variable cv;
  std::vector<app::View> tray;
  std::vector<std::filesystem::path> folders;
  int opWaits = 0;

  std::unique_ptr<App> app;  // last: destroyed first
};

}  // namespace borvanek::app::testing
