// What the Windows program needs of the system beyond the portable platform layer: UTF-8 and
// UTF-16 conversions, whether the process runs elevated, and a modal error message box that
// returns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace borvanek::platform::windows {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The command line's arguments after the program's name, in UTF-8. main() would get them in the
// ANSI code page, which turns a Cyrillic name into question marks.
std::vector<std::string> Arguments();

// Whether the process token is elevated (runs with the administrators' rights).
bool IsElevated();

// The explanation shown when the program runs without administrator rights.
inline constexpr std::string_view kNoAdminRights =
    "Нет прав администратора. Закройте «Борванек» и запустите его снова, разрешив изменения.";

// A modal message box without owner window, caption "Борванек", with the error or warning
// icon; returns when it is closed.
void ShowError(std::string_view message);
void ShowWarning(std::string_view message);

}  // namespace borvanek::platform::windows
