// The Linux window shell: a GTK 3 window with a WebKitGTK web view that shows the page built
// into the program (served through a URI scheme of its own, never from the disk) and bridges
// it to the application: the bound methods through a script message channel with replies, the
// events through scripts run in the page.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "shell/shell.h"
#include "shell/web/page.h"

namespace borvanek::shell::gtk {

struct Options {
  std::string title;
  int width = 0, height = 0;
  bool resizable = true;
  bool startHidden = false;            // shown later by Show()
  std::uint32_t background = 0;        // 0xRRGGBB behind the page
  bool darkTheme = false;              // the dark variant of the window frame
  std::filesystem::path dataDir;       // the web view's profile (storage, cache)
  std::span<const std::uint8_t> icon;  // the window icon, as icon-file bytes

  std::vector<std::string> methods;  // the bound methods' names
  Caller call;
  Hooks hooks;
  // Called on the window's loop when the process is asked to end (SIGTERM, SIGINT, SIGHUP).
  std::function<void()> terminate;
  // Runs a bound call in the background; empty: a thread of its own.
  std::function<void(std::function<void()>)> spawn;

  // One running instance per user, by this identifier: a second start hands its arguments
  // (without the program path) to the first one's onSecondInstance and ends.
  std::string instanceID;
  std::vector<std::string> args;
  std::function<void(platform::SecondStart)> onSecondInstance;
};

enum class Outcome {
  kEnded,       // the window closed and the program ends
  kHandedOver,  // another instance runs and took the arguments
};

class Window : public Shell {
 public:
  explicit Window(Options options);
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Takes the single-instance lock, then builds the window and runs GTK's main loop on the
  // calling thread until the program ends. An error when no window can be shown.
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

  struct Widgets;  // GTK objects; main thread only

 private:
  using Task = std::function<void()>;
  void post(Task task);
  void drain();
  bool onMainThread() const;
  void build();
  void close();
  void message(const std::string& text, std::uint64_t id);

  Options options;
  std::unique_ptr<Widgets> w;
  std::thread::id mainThread;
  std::mutex mu;
  std::deque<Task> queue;
  bool scheduled = false;
  bool ended = false;  // the main loop has ended: tasks posted now are dropped
};

}  // namespace borvanek::shell::gtk
