/*
 * Carries out the hooks over a Core. startup attaches the shell and spawns two tasks: one opens a
 * deep link or checks for staleness, the other runs a periodic refresh loop. beforeClose hides the
 * window instead of closing it while the core keeps running, and shutdown stops the tunnel, then
 * the tray. showWindow and onSecondInstance act on the constructor's window, not on a hook's ctx.
 */
#include "program/hooks.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/text.h"

namespace borvanek::program {

namespace {

constexpr std::string_view kScheme = "borvanek://";

}  // namespace

std::optional<std::string> findDeepLink(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (base::ToLower(arg).starts_with(kScheme)) return arg;
  }
  return std::nullopt;
}

int windowHeight(const base::Result<std::vector<shell::Screen>>& screens) {
  int height = kWindowHeight;
  if (screens) {
    for (const shell::Screen& s : *screens) {
      // Each screen that holds the window overrides the height, so the last such screen wins: a
      // 768-high screen gives min(658, 852) = 658, and a 600-high one gives 490, which is raised
      // to 560 below.
      if (s.HoldsWindow && s.Height > 0) height = std::min(s.Height - 110, kWindowHeight);
    }
  }
  return std::max(height, 560);
}

bool sleepFor(std::chrono::seconds duration, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is always false, so only the timeout or a stop request through the token ends
  // the wait; nothing else notifies cv.
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

Program::Program(Core& c, Services s, shell::Shell* w, std::vector<std::string> a)
    : core(c), services(std::move(s)), window(w), args(std::move(a)) {
  // Run passes a null sleep, so the real wait comes from this default.
  if (!services.sleep) services.sleep = sleepFor;
}

shell::Hooks Program::Hooks() {
  return {
      .startup = [this](shell::Shell* ctx) { startup(ctx); },
      .domReady = [this](shell::Shell* ctx) { domReady(ctx); },
      .beforeClose = [this](shell::Shell* ctx) { return beforeClose(ctx); },
      .shutdown = [this](shell::Shell* ctx) { shutdown(ctx); },
  };
}

void Program::startup(shell::Shell* ctx) {
  core.AttachShell(ctx);
  if (services.registerURLScheme) services.registerURLScheme();
  core.Spawn([this](std::stop_token) {
    if (std::optional<std::string> link = findDeepLink(args)) {
      core.openURL(*link);
    } else {
      core.RefreshIfStale();
    }
  });
  // Refreshes after each completed wait and ends at the first false, which the real sleep returns
  // once the stop token fires.
  core.Spawn([this](std::stop_token stop) {
    while (services.sleep(kRefreshInterval, stop)) core.RefreshIfStale();
  });
}

void Program::domReady(shell::Shell* ctx) { fitWindowToScreen(ctx); }

void Program::fitWindowToScreen(shell::Shell* ctx) {
  int height = windowHeight(ctx->Screens());
  ctx->SetSize(kWindowWidth, height);
  ctx->Center();
  ctx->Show();
}

bool Program::beforeClose(shell::Shell* ctx) {
  // Returning true keeps the program alive with the window hidden; false lets the shell close it.
  if (!core.KeepRunningOnClose()) return false;
  ctx->Hide();
  return true;
}

void Program::shutdown(shell::Shell*) {
  if (services.stopTunnel) services.stopTunnel();
  if (services.quitTray) services.quitTray();
}

void Program::showWindow() {
  // Raising through always-on-top and back brings the window in front without pinning it.
  window->Show();
  window->Unminimise();
  window->SetAlwaysOnTop(true);
  window->SetAlwaysOnTop(false);
}

void Program::onSecondInstance(const std::vector<std::string>& handed) {
  showWindow();
  if (std::optional<std::string> link = findDeepLink(handed)) {
    core.Spawn([this, link = *link](std::stop_token) { core.openURL(link); });
  }
}

}  // namespace borvanek::program
