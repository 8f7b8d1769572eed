// borvanek.exe itself started under Wine, which has no WebView2 runtime: the program gets as far
// as the window, reports the missing runtime in its modal error box (naming what to install)
// and ends with exit code 1, having put the WebView2 loader beside itself. A warning about
// missing administrator rights may come first where the process is not elevated.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/windows.h"
#include "shell/webview2/webview2.h"

namespace borvanek {
namespace {

// Closes every "Борванек" message box until the process ends; returns their texts in order.
std::vector<std::wstring> closeBoxesUntilExit(HANDLE process) {
  std::vector<std::wstring> texts;
  HWND last = nullptr;
  for (int i = 0; i < 1200 && WaitForSingleObject(process, 0) == WAIT_TIMEOUT; ++i) {
    HWND box = FindWindowW(L"#32770", L"Борванек");
    if (box && box != last) {
      Sleep(200);
      wchar_t text[2048] = {};
      GetDlgItemTextW(box, 0xFFFF, text, 2048);
      texts.push_back(text);
      PostMessageW(box, WM_COMMAND, IDOK, 0);
      last = box;
    }
    Sleep(50);
  }
  return texts;
}

TEST(Program, StartsUpToTheMissingWebViewRuntime) {
  std::filesystem::path dir = platform::ExecutablePath().value().parent_path();
  std::filesystem::path exe = dir / "borvanek.exe";
  ASSERT_TRUE(std::filesystem::exists(exe)) << exe;
  std::filesystem::remove(dir / "WebView2Loader.dll");
  std::wstring command = L"\"" + exe.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &si, &pi));
  std::vector<std::wstring> texts = closeBoxesUntilExit(pi.hProcess);
  WaitForSingleObject(pi.hProcess, 30000);
  DWORD code = 999;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  ASSERT_FALSE(texts.empty());
  if (texts.size() == 2) {
    EXPECT_EQ(platform::windows::Narrow(texts[0]), platform::windows::kNoAdminRights);
  }
  EXPECT_EQ(platform::windows::Narrow(texts.back()),
            "Не удалось запустить «Борванек»: " + std::string(shell::webview2::kNoRuntime));
  EXPECT_EQ(code, 1u);
  EXPECT_TRUE(std::filesystem::exists(dir / "WebView2Loader.dll"));
}

}  // namespace
}  // namespace borvanek
