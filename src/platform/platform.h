// What the program needs of the operating system besides the window and the tray: its own
// path, the borvanek:// URL scheme, one running instance per user, opening folders and
// addresses in the user's programs, and the last-resort error message. Linux in linux/.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace borvanek::platform {

// The running executable's full path.
base::Result<std::filesystem::path> ExecutablePath();

// Makes this executable the current user's handler of borvanek:// links, with the link as its
// one argument, rewriting the registration with the executable's current path. `appIcon` is the
// program's icon file. Failures are silent: the program runs on without the scheme.
void RegisterURLScheme(std::span<const std::uint8_t> appIcon);

// Opens a folder in the file manager, or an address in the user's browser (or the program
// registered for its scheme), without waiting for it. Failures are ignored.
void OpenFolder(const std::filesystem::path& folder);
void OpenURL(std::string_view url);

// Shows the message (in a dialog when a display is available, always on standard error) and
// ends the process with exit code 1.
[[noreturn]] void Fatal(std::string_view message);

// What a second start hands to the running instance.
struct SecondStart {
  std::vector<std::string> args;  // without the program path
  std::string dir;                // its working directory
};

// The lock that keeps one instance per user: while it is held, every second start with the same
// identifier hands its arguments over instead of running.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

struct LockOutcome {
  // Held by the first instance; null when another instance took the arguments (`handedOver`) or
  // when the lock could not be set up (the program then runs without it).
  std::unique_ptr<InstanceLock> lock;
  bool handedOver = false;
};

// Becomes the one running instance for `id`, or hands `args` and the working directory to the
// instance that already runs. The first instance's `onSecondStart` is called, on a thread of the
// lock's own, once per later start.
LockOutcome LockInstance(std::string_view id, const std::vector<std::string>& args,
                         std::function<void(SecondStart)> onSecondStart);

// The PNG images inside an icon file, largest first; empty when the bytes are no icon file.
std::vector<std::span<const std::uint8_t>> IconImages(std::span<const std::uint8_t> icon);

}  // namespace borvanek::platform
