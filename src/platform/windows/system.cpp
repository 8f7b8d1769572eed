// Text conversions, the executable's path, elevation, the message boxes, the last-resort message
// and opening folders and addresses.
#include "platform/windows/internal.h"
// After windows.h.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/windows/windows.h"

namespace borvanek::platform {

namespace windows {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call, with no buffer, returns the length in UTF-16 units, and the second fills
  // exactly that many. The input goes in with its length, so no terminating null is counted or
  // written. When sizing fails, the result is empty.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0)
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  // The same two-call pattern in the other direction: L"ключ" is 4 UTF-16 units and sizes to 8
  // bytes.
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::vector<std::string> Arguments() {
  std::vector<std::string> args;
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return args;
  // Starts at 1 to drop the program path, matching SecondStart.args. LocalFree releases the array
  // that CommandLineToArgvW allocated.
  for (int i = 1; i < argc; ++i) args.push_back(Narrow(argv[i]));
  LocalFree(argv);
  return args;
}

bool IsElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  // False, rather than an error, when the token cannot be opened or queried.
  bool elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                  elevation.TokenIsElevated != 0;
  CloseHandle(token);
  return elevated;
}

void messageBox(std::string_view message, UINT icon) {
  // Blocks until the user closes the box. MB_SETFOREGROUND brings it in front of other windows,
  // since there may be no owner window.
  MessageBoxW(nullptr, Widen(message).c_str(), L"Борванек", MB_OK | icon | MB_SETFOREGROUND);
}

void ShowError(std::string_view message) { messageBox(message, MB_ICONERROR); }
void ShowWarning(std::string_view message) { messageBox(message, MB_ICONWARNING); }

}  // namespace windows

base::Result<std::filesystem::path> ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    // A buffer that is too small is filled to its end, with n equal to its size. The loop then
    // doubles it: 260, 520, … 33280. If the path is still truncated at 33280, the call fails.
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0)
      return base::Fail("executable path: system error " + std::to_string(GetLastError()));
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    if (buf.size() >= 32768) return base::Fail("executable path: too long");
    buf.resize(buf.size() * 2);
  }
}

void Fatal(std::string_view message) {
  std::string text(message);
  // Standard error is written first, so the text remains even where no dialog can appear.
  std::fprintf(stderr, "Борванек: %s\n", text.c_str());
  windows::ShowError(text);
  // Reached only after the box is closed.
  std::exit(1);
}

void OpenFolder(const std::filesystem::path& folder) {
  // explorer.exe with the folder as its one argument; nobody waits for it.
  std::wstring command = L"explorer.exe \"" + folder.wstring() + L"\"";
  // A double quote would end the quoting of the argument, so no process is started.
  if (folder.wstring().find(L'"') != std::wstring::npos) return;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                     &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

void OpenURL(std::string_view url) {
  // Only addresses go to the shell, never a file or program path that it would run.
  // A scheme of two letters or more, so that "C:\..." and relative paths are refused.
  std::wstring wide = windows::Widen(url);
  auto colon = wide.find(L':');
  if (colon == std::wstring::npos || colon < 2) return;
  for (std::size_t i = 0; i < colon; ++i) {
    wchar_t c = wide[i];
    bool letter = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
    bool other = (c >= L'0' && c <= L'9') || c == L'+' || c == L'-' || c == L'.';
    if (!letter && !(i > 0 && other)) return;
  }
  // The shell's result is not checked.
  ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace borvanek::platform
