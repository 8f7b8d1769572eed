// The Windows window shell: a fixed-width window with a WebView2 web view that shows the page
// built into the program (answered from the program's resources, never from the disk or the
// network) and bridges it to the application: bound calls and their answers, the clipboard's
// text and the events travel as web messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "shell/shell.h"
#include "shell/web/page.h"

namespace borvanek::shell::webview2 {

struct Options {
  std::string title;
  int width = 0, height = 0;  // device-independent pixels
  bool resizable = true;
  bool startHidden = false;       // shown later by Show()
  std::uint32_t background = 0;   // 0xRRGGBB behind the page
  bool darkTheme = false;         // a dark title bar (unless high contrast is on)
  std::filesystem::path dataDir;  // the web view's profile (storage, cache)
  int iconResource = 1;           // the window icon, from the executable's resources
  std::filesystem::path loader;   // WebView2Loader.dll

  std::vector<std::string> methods;  // the bound methods' names
  Caller call;
  Hooks hooks;
  // Called on the window's thread when Windows ends the session.
  std::function<void()> terminate;
  // Runs a bound call in the background; empty: a thread of its own.
  std::function<void(std::function<void()>)> spawn;

  // One running instance per logon, by this identifier: a second start hands its arguments
  // (without the program path) to the first one's onSecondInstance and ends.
  std::string instanceID;
  std::vector<std::string> args;
  std::function<void(platform::SecondStart)> onSecondInstance;
};

enum class Outcome {
  kEnded,       // the window closed and the program ends
  kHandedOver,  // another instance runs and took the arguments
};

// The sentence that names what to install when the WebView2 runtime is missing (it follows
// "Не удалось запустить «Борванек»: ").
inline constexpr std::string_view kNoRuntime =
    "на компьютере нет компонента Microsoft Edge WebView2 Runtime, который показывает окно "
    "программы. Установите «Microsoft Edge WebView2 Runtime» с сайта Microsoft "
    "(https://developer.microsoft.com/microsoft-edge/webview2/) и запустите «Борванек» снова.";

// The version of the installed WebView2 runtime, or the reason there is none (kNoRuntime, or
// the loader's own failure).
base::Result<std::string> RuntimeVersion(const std::filesystem::path& loader);

class Window : public Shell {
 public:
  explicit Window(Options options);
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Takes the single-instance lock, checks for the WebView2 runtime, builds the window and runs
  // the message loop on the calling thread until the program ends.
  base::Result<Outcome> Run();

  void Emit(std::string_view event, std::string_view json) override;
  void OpenURL(std::string_view url) override;
  void Show() override;
  void Hide() override;
  void Unminimise() override;
  void SetAlwaysOnTop(bool on) override;
  void SetSize(int width, int height) override;
  void Center() override;
  base::Result<std::vector<Screen>> Screens() override;
  void Quit() override;

  struct Native;  // window and web view objects; window thread only

  // The window procedure's work (window thread only).
  std::intptr_t windowMessage(void* hwnd, unsigned msg, std::uintptr_t wp, std::intptr_t lp);

 private:
  using Task = std::function<void()>;
  void post(Task task);
  void drain();
  void close();
  void setUp();
  void message(const std::string& text);
  void answer(std::uint64_t id, bool ok, const std::string& value);

  Options options;
  std::unique_ptr<Native> n;
  std::mutex mu;
  std::deque<Task> queue;
  void* hwnd = nullptr;  // set once the window exists, under mu
  bool ended = false;    // the loop has ended: tasks posted now are dropped
};

}  // namespace borvanek::shell::webview2
