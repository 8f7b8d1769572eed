// The program's contract with its window shell: what happens at start-up, when the page has
// loaded, when the window is asked to close and when the program ends, plus the tray's and a
// second start's way back to the window. Written against a small view of the application
// object (Core) so that the rules can be tested with fakes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "shell/shell.h"
#include "shell/web/page.h"

namespace borvanek::program {

// The window: 393 wide, at most 852 high (the height follows the screen).
inline constexpr int kWindowWidth = 393;
inline constexpr int kWindowHeight = 852;
// The subscription is checked for staleness this often.
inline constexpr std::chrono::seconds kRefreshInterval{1800};

// What the hooks need of the application object.
class Core {
 public:
  virtual ~Core() = default;
  // Hands over the window shell; events flow from then on.
  virtual void AttachShell(shell::Shell* ctx) = 0;
  virtual void RefreshIfStale() = 0;
  // Imports and connects one deep link.
  virtual void openURL(std::string_view link) = 0;
  // Runs a task in the background until it ends or the application goes.
  virtual void Spawn(std::function<void(std::stop_token)> task) = 0;
  // Whether closing the window only hides it: a tunnel is up or coming up, and Quit was not
  // asked.
  virtual bool KeepRunningOnClose() = 0;
};

// The rest of the system the hooks use.
struct Services {
  std::function<void()> registerURLScheme;
  std::function<void()> stopTunnel;
  std::function<void()> quitTray;
  // Waits the duration; false when the stop token ended the wait.
  std::function<bool(std::chrono::seconds, std::stop_token)> sleep;
};

// The first argument that is a deep link: its lower-cased text begins with "borvanek://". It is
// returned as given.
std::optional<std::string> findDeepLink(const std::vector<std::string>& args);

// The window's height on these screens: the height of the screen that holds the window less
// 110, at most 852 and at least 560; 852 when the screens cannot be listed.
int windowHeight(const base::Result<std::vector<shell::Screen>>& screens);

// Waits on a condition variable until the duration has passed or the token asks to stop.
bool sleepFor(std::chrono::seconds duration, std::stop_token stop);

class Program {
 public:
  // `window` is the shell that will run the window; `args` the command line after the program
  // path.
  Program(Core& core, Services services, shell::Shell* window, std::vector<std::string> args);

  // The shell's four hooks.
  void startup(shell::Shell* ctx);
  void domReady(shell::Shell* ctx);
  bool beforeClose(shell::Shell* ctx);
  void shutdown(shell::Shell* ctx);
  shell::Hooks Hooks();

  // Brings the window to the front (the tray, a second start).
  void showWindow();
  // A second start handed over its arguments.
  void onSecondInstance(const std::vector<std::string>& args);
  void fitWindowToScreen(shell::Shell* ctx);

 private:
  Core& core;
  Services services;
  shell::Shell* window;
  std::vector<std::string> args;
};

}  // namespace borvanek::program
