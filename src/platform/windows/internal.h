// Pieces of the Windows platform layer, open to its tests.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace borvanek::platform::windows {

// The registry key under HKEY_CURRENT_USER that holds the borvanek:// scheme.
inline constexpr std::wstring_view kSchemeKey = L"Software\\Classes\\borvanek";

// The values written for the executable: the quoted path with ",0" (DefaultIcon) and the quoted
// path, a space and the quoted %1 (shell\open\command). Empty when the path cannot be quoted
// safely: a double quote would end the quoting, and "%" could be read by the shell as a
// placeholder for the link itself.
std::wstring iconValue(const std::filesystem::path& exe);
std::wstring commandValue(const std::filesystem::path& exe);

// Writes the scheme's keys under `root` (HKEY_CURRENT_USER in the program). False when a key
// could not be created.
bool registerURLScheme(HKEY root, const std::filesystem::path& exe);

// A second start's message, {"args": [texts], "dir": text}, and its reading; nothing when the
// body is not exactly that.
std::string encodeSecondStart(const SecondStart& start);
std::optional<SecondStart> decodeSecondStart(std::string_view body);

// The names the instance lock uses for `id`: a mutex in the logon session's namespace and the
// class of the message-only window that takes the hand-over.
std::wstring mutexName(std::string_view id);
std::wstring windowClass(std::string_view id);

// The message box behind ShowError and ShowWarning.
void messageBox(std::string_view message, UINT icon);

}  // namespace borvanek::platform::windows
