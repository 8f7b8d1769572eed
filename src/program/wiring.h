// The application object as the program's hooks and tests see it, and the tunnel runtime as
// the application needs it.
#pragma once

#include <filesystem>
#include <memory>

#include "app/app.h"
#include "program/hooks.h"

namespace borvanek::program {

class AppCore : public Core {
 public:
  explicit AppCore(app::App& app) : app(app) {}
  void AttachShell(shell::Shell* ctx) override { app.AttachShell(ctx); }
  void RefreshIfStale() override { app.RefreshIfStale(); }
  void openURL(std::string_view link) override { app.openURL(link); }
  void Spawn(std::function<void(std::stop_token)> task) override { app.Spawn(std::move(task)); }
  bool KeepRunningOnClose() override;

 private:
  app::App& app;
};

// The engine through the tunnel runtime (on Linux: the privileged helper).
std::shared_ptr<app::Tunnel> RuntimeTunnel();

// The bound methods' names, for the page's bridge.
std::vector<std::string> MethodNames();

// Calls a bound method of the application with JSON argument text.
shell::Caller CallerFor(app::App& app);

// The web view's data folder: "webview" in the per-user folder (which is created if missing).
std::filesystem::path webviewDataPath();

// The program's icon file (the yellow glyph on a dark rounded square), built in.
std::span<const std::uint8_t> appIcon();

}  // namespace borvanek::program
