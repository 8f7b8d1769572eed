// What the application needs of a window shell. Each shell (the GTK window on Linux, the
// loopback web server used by browser tests, WebView2 on Windows) implements this interface;
// the application holds a pointer to it, handed over once the shell has started.
//
// Every operation may be called from any thread and must not call back into the application
// synchronously: a shell queues the work for its own loop and returns.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"

namespace borvanek::shell {

// One screen as the window system reports it.
struct Screen {
  bool HoldsWindow = false;  // the window is (mostly) on this screen
  int Height = 0;            // in device-independent pixels (1/96 inch)
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends the named event to the page with one argument, given as JSON text. Events reach the
  // page in the order of the calls.
  virtual void Emit(std::string_view event, std::string_view json) = 0;

  // Opens the address in the system's default browser (or the program registered for its
  // scheme, such as a messenger for "tg://").
  virtual void OpenURL(std::string_view url) = 0;

  // The window.
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Unminimise() = 0;
  virtual void SetAlwaysOnTop(bool on) = 0;
  virtual void SetSize(int width, int height) = 0;  // device-independent pixels
  virtual void Center() = 0;

  // Every screen, or the reason they cannot be listed.
  virtual base::Result<std::vector<Screen>> Screens() = 0;

  // Asks the shell to end the program; the shell first asks the application whether the window
  // may close, then runs its shutdown hook and returns from its run loop.
  virtual void Quit() = 0;
};

}  // namespace borvanek::shell
