/*
 * Adapts the free functions of the tunnel package to the application's Tunnel interface, and gives
 * the program the application's bound method names, a caller that routes page calls into the
 * application, and the web view's data folder. Runtime keeps no state of its own: each override
 * forwards to the tunnel function for the same job, and only the traffic hold and the counters are
 * converted on the way.
 */
#include "program/wiring.h"

#include "app/bindings.h"
#include "store/store.h"
#include "tunnel/tunnel.h"

namespace borvanek::program {

namespace {

class Runtime : public app::Tunnel {
 public:
  base::Status PrepareAssets(const std::filesystem::path& folder) override {
    return tunnel::PrepareAssets(folder);
  }
  base::Status Start(const std::string& configuration,
                     std::function<void(std::string)> onFailure) override {
    return tunnel::Start(configuration, std::move(onFailure));
  }
  base::Status Stop() override { return tunnel::Stop(); }
  // A failed hold gives a null pointer. A successful one is moved into a shared_ptr of
  // tunnel::Hold before it becomes shared_ptr<void>, so the hold is released through its own type
  // when the last owner drops it.
  std::shared_ptr<void> Hold() override {
    auto hold = tunnel::HoldTraffic();
    if (!hold) return nullptr;
    return std::shared_ptr<tunnel::Hold>(std::move(*hold));
  }
  Figures Counters() override {
    tunnel::Figures t = tunnel::Counters();
    // Values are passed in the order counted, up, down, idle, outbound, and the app's Figures must
    // take them in that same order.
    return Figures{t.counted, t.up, t.down, t.idle, t.outbound};
  }
  base::Status Check() override { return tunnel::Check(); }
  std::vector<std::optional<std::chrono::milliseconds>> Measure(
      const std::vector<std::string>& configurations) override {
    return tunnel::Measure(configurations);
  }
};

}  // namespace

bool AppCore::KeepRunningOnClose() {
  // Read in two steps: Quit sets `quitting` before it starts to disconnect, so a close that
  // sees "not quitting" and then an active status can only be one that came first.
  if (app.Quitting()) return false;
  return app::isActive(app.State().Status);
}

std::shared_ptr<app::Tunnel> RuntimeTunnel() { return std::make_shared<Runtime>(); }

std::vector<std::string> MethodNames() {
  std::vector<std::string> names;
  for (const app::Binding& b : app::Bindings()) names.emplace_back(b.name);
  return names;
}

shell::Caller CallerFor(app::App& app) {
  // The lambda captures the application by reference, so the App must outlive every use of the
  // returned caller.
  return [&app](std::string_view method, std::string_view args) {
    return app::CallText(app, method, args);
  };
}

// Joined onto store::Dir() on each call, so the result follows whatever that returns at the time.
std::filesystem::path webviewDataPath() { return store::Dir() / "webview"; }

}  // namespace borvanek::program
