// Pieces of the Linux platform layer, open to its tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace borvanek::platform::linux_ {

// The name of the desktop entry that handles borvanek:// links.
inline constexpr std::string_view kDesktopFile = "borvanek.desktop";
inline constexpr std::string_view kSchemeType = "x-scheme-handler/borvanek";

// The program path as one argument of a desktop entry's Exec key: quoted, with the characters
// the quoting reserves escaped, "%" doubled, then escaped again as a string value. Empty when
// the path cannot be written in a desktop entry (not UTF-8, or holding a control character
// that no escape can carry).
std::string execArgument(std::string_view path);

// The whole desktop entry for the executable, or empty (see execArgument).
std::string desktopEntry(const std::filesystem::path& exe);

// A mimeapps.list text with borvanek.desktop as the default handler of borvanek:// links, every
// other line kept.
std::string withDefaultHandler(std::string_view mimeapps);

// Where the registration goes: the user's data folder (applications, icons) and configuration
// folder (mimeapps.list). Empty when neither the XDG variables nor HOME name one.
struct Folders {
  std::filesystem::path data;
  std::filesystem::path config;
};
std::optional<Folders> userFolders();

// Writes the desktop entry, its icon and the default-handler line. False when something failed.
bool registerURLScheme(const std::filesystem::path& exe, const Folders& folders,
                       std::span<const std::uint8_t> appIcon);

// The body of a second start's message, {"args": [texts], "dir": text}; nothing when it is not
// exactly that.
std::optional<SecondStart> decodeSecondStart(std::string_view body);

// The abstract socket name of the instance lock: the identifier and the user.
std::string lockName(std::string_view id);
// LockInstance over a given abstract socket name.
LockOutcome lockInstance(const std::string& name, const std::vector<std::string>& args,
                         std::function<void(SecondStart)> onSecondStart);
// The same through a lock file and a socket file in the user's private runtime folder; the
// abstract name serves when the folder is missing, another user's or open to others.
LockOutcome lockInstance(const std::string& name, const std::string& runtimeFolder,
                         const std::vector<std::string>& args,
                         std::function<void(SecondStart)> onSecondStart);

// Writes bytes to a file through a ".tmp" file and a rename, flushed first; nothing is written
// when the file already holds exactly these bytes.
bool writeIfChanged(const std::filesystem::path& file, std::string_view bytes);

}  // namespace borvanek::platform::linux_
