// The tray on the Windows notification area (run under Wine and a virtual display): the icon is
// added, its menu holds the items in order with the status line greyed, a view changes titles,
// a left click opens the window, a right click opens the menu and its items act, and quitting
// removes the icon. A picture of the open menu is saved for a person to look at.
#include "tray/notifyicon/notifyicon.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/windows.h"
#include "tray/tray.h"

namespace borvanek::tray {
namespace {

constexpr UINT kIconMessage = WM_APP + 10;  // what the notification area sends the service

template <class F>
bool waitFor(F&& done, int ms = 10000) {
  for (int i = 0; i < ms / 20; ++i) {
    if (done()) return true;
    Sleep(20);
  }
  return done();
}

HWND serviceWindow() { return FindWindowW(L"BorvanekTray", nullptr); }

struct Item {
  std::string title;
  bool disabled = false;
  bool separator = false;
};

std::vector<Item> items(HMENU menu) {
  std::vector<Item> out;
  for (int i = 0, n = GetMenuItemCount(menu); i < n; ++i) {
    wchar_t text[128] = {};
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIIM_STRING | MIIM_STATE | MIIM_FTYPE;
    mi.dwTypeData = text;
    mi.cch = 128;
    GetMenuItemInfoW(menu, i, TRUE, &mi);
    out.push_back({platform::windows::Narrow(text), (mi.fState & MFS_DISABLED) != 0,
                   (mi.fType & MFT_SEPARATOR) != 0});
  }
  return out;
}

// The pop-up menu window that is open now, if any.
HWND openMenu() { return FindWindowW(L"#32768", nullptr); }

// Saves the whole screen as a 24-bit BMP (the test's picture for a person).
void saveScreen(const std::filesystem::path& file) {
  HDC screen = GetDC(nullptr);
  int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  HDC mem = CreateCompatibleDC(screen);
  HBITMAP bmp = CreateCompatibleBitmap(screen, w, h);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, w, h, screen, 0, 0, SRCCOPY);
  SelectObject(mem, old);
  BITMAPINFOHEADER bi{};
  bi.biSize = sizeof bi;
  bi.biWidth = w;
  bi.biHeight = h;
  bi.biPlanes = 1;
  bi.biBitCount = 24;
  int stride = ((w * 3 + 3) / 4) * 4;
  std::vector<char> pixels(static_cast<size_t>(stride) * h);
  GetDIBits(mem, bmp, 0, h, pixels.data(), reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS);
  BITMAPFILEHEADER bf{};
  bf.bfType = 0x4D42;
  bf.bfOffBits = sizeof bf + sizeof bi;
  bf.bfSize = bf.bfOffBits + static_cast<DWORD>(pixels.size());
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&bf), sizeof bf);
  out.write(reinterpret_cast<const char*>(&bi), sizeof bi);
  out.write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
}

TEST(NotifyIcon, IconMenuClicksAndQuit) {
  std::atomic<int> toggles{0}, shows{0}, quits{0};
  auto service = NewNotifyIconService();
  Tray tray(service, Actions{.toggle = [&] { ++toggles; },
                             .show = [&] { ++shows; },
                             .quit = [&] { ++quits; },
                             .spawn = nullptr});
  // A view before the tray is ready is applied once it is.
  tray.Update({.status = "connected", .statusText = "Подключено", .canConnect = false});
  tray.Start();
  HWND window = nullptr;
  ASSERT_TRUE(waitFor([&] { return (window = serviceWindow()) != nullptr; }));

  // A left click opens the window. The window exists before the ready callback has set the
  // click handler, so the click is repeated until the tray answers.
  ASSERT_TRUE(waitFor([&] {
    PostMessageW(window, kIconMessage, 0, MAKELPARAM(NIN_SELECT, 1));
    return waitFor([&] { return shows >= 1; }, 300);
  }));
  // The pending view is applied right after: let its changes reach the menu.
  Sleep(500);

  // A right click opens the menu: the items in order, the status line greyed, the view's
  // titles in place.
  PostMessageW(window, kIconMessage, 0, MAKELPARAM(WM_CONTEXTMENU, 1));
  HWND popup = nullptr;
  ASSERT_TRUE(waitFor([&] { return (popup = openMenu()) != nullptr && IsWindowVisible(popup); }));
  Sleep(300);  // drawn
  const char* shots = std::getenv("BORVANEK_SCREENSHOTS");
  if (shots && *shots) saveScreen(std::filesystem::path(shots) / "tray-menu.bmp");
  HMENU menu = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
  ASSERT_NE(menu, nullptr);
  std::vector<Item> got = items(menu);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].title, "Подключено");
  EXPECT_TRUE(got[0].disabled);
  EXPECT_EQ(got[1].title, "Отключить");
  EXPECT_FALSE(got[1].disabled);  // connected: enabled even with nothing to connect to
  EXPECT_EQ(got[2].title, "Открыть Борванек");
  EXPECT_TRUE(got[3].separator);
  EXPECT_EQ(got[4].title, "Выход");
  // The second item ("Отключить") is chosen from the keyboard: it toggles.
  PostMessageW(popup, WM_KEYDOWN, VK_DOWN, 0);
  PostMessageW(popup, WM_KEYDOWN, VK_DOWN, 0);
  PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
  ASSERT_TRUE(waitFor([&] { return toggles == 1; }));
  ASSERT_TRUE(waitFor([&] { return openMenu() == nullptr || !IsWindowVisible(openMenu()); }));

  // Disconnected with nothing to connect to: "Подключить", greyed.
  tray.Update({.status = "disconnected", .statusText = "Отключено", .canConnect = false});
  PostMessageW(window, kIconMessage, 0, MAKELPARAM(WM_CONTEXTMENU, 1));
  ASSERT_TRUE(waitFor([&] { return (popup = openMenu()) != nullptr && IsWindowVisible(popup); }));
  menu = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
  got = items(menu);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].title, "Отключено");
  EXPECT_EQ(got[1].title, "Подключить");
  EXPECT_TRUE(got[1].disabled);
  // "Выход" (the last item) ends the program.
  PostMessageW(popup, WM_KEYDOWN, VK_UP, 0);
  PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
  ASSERT_TRUE(waitFor([&] { return quits == 1; }));

  // Quitting removes the icon and ends the service's thread.
  tray.Quit();
  EXPECT_TRUE(waitFor([] { return serviceWindow() == nullptr; }));
}

}  // namespace
}  // namespace borvanek::tray
