/*
 * Windows tray icon service. A hidden window, created on the thread that calls Run, owns the
 * notification-area icon and its popup menu. Changes asked for from other threads are queued as
 * tasks. post appends to tasks under mu and, once the window exists, posts kRunTasks; the window
 * procedure then calls drain, which runs the tasks in order. Run starts ready on its own thread
 * and pumps messages until Quit removes the icon and destroys the window. Afterwards it drops
 * leftover tasks, joins that thread and frees the menu and every icon made.
 */
#include "tray/notifyicon/notifyicon.h"

#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/windows.h"

namespace borvanek::tray {

namespace {

constexpr UINT kIconMessage = WM_APP + 10;  // the icon's clicks
constexpr UINT kRunTasks = WM_APP + 11;     // queued changes
constexpr UINT kIconID = 1;
// Item i gets menu command kFirstItem + i; any smaller command, including the 0 of a dismissed
// menu, selects no item.
constexpr UINT kFirstItem = 100;  // menu command of the first item
constexpr wchar_t kClass[] = L"BorvanekTray";

// The width of a PNG image, from its header.
int pngWidth(std::span<const std::uint8_t> png) {
  // A PNG's width is stored big-endian in bytes 16 to 19, inside the IHDR chunk after the 8-byte
  // signature and chunk header; shorter data gives 0.
  if (png.size() < 24) return 0;
  return (png[16] << 24) | (png[17] << 16) | (png[18] << 8) | png[19];
}

// An icon of the notification area's size (at the screen's scaling) from an icon file's PNG
// images: the smallest image at least that large, else the largest.
HICON makeIcon(std::span<const std::uint8_t> file) {
  std::vector<std::span<const std::uint8_t>> images = platform::IconImages(file);
  if (images.empty()) return nullptr;
  int want = GetSystemMetrics(SM_CXSMICON);
  // Each later image at least want wide replaces the pick. With images 48, 32, 16 wide and want
  // 20, the pick ends at 32; with want 64 none qualifies and the front image stays.
  std::span<const std::uint8_t> pick = images.front();  // largest first
  for (auto image : images) {
    if (pngWidth(image) >= want) pick = image;
  }
  // TRUE asks for an icon rather than a cursor, built at want × want pixels.
  return CreateIconFromResourceEx(const_cast<PBYTE>(pick.data()), static_cast<DWORD>(pick.size()),
                                  TRUE, 0x00030000, want, want, LR_DEFAULTCOLOR);
}

class NotifyIconService : public Service {
 public:
  void Run(std::function<void()> ready) override {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = instance;
    wc.lpszClassName = kClass;
    RegisterClassExW(&wc);
    taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
    // A hidden top-level window (not message-only): only those hear that Explorer restarted.
    HWND window = CreateWindowExW(0, kClass, L"Борванек", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                  nullptr, instance, this);
    // Without a window, Run returns here: queued tasks stay unrun and ready is never called.
    if (!window) return;
    menu = CreatePopupMenu();
    {
      std::lock_guard lock(mu);
      // From here on, post also wakes the window; before this, tasks only accumulate.
      hwnd = window;
    }
    // Changes asked before the window existed (a Quit among them) run first.
    PostMessageW(window, kRunTasks, 0, 0);
    // ready runs on its own thread because this thread must pump messages; it is joined only after
    // the loop ends.
    std::thread readyThread(std::move(ready));
    MSG msg;
    // GetMessageW returns 0 on the WM_QUIT posted from WM_DESTROY and -1 on error; either ends the
    // loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    {
      std::lock_guard lock(mu);
      // With hwnd cleared under mu, later post calls only queue and no longer post to the
      // destroyed window.
      hwnd = nullptr;
      tasks.clear();
    }
    readyThread.join();
    if (menu) DestroyMenu(menu);
    // Icons are destroyed only here, so every HICON handed to the shell stays valid while the loop
    // runs.
    for (HICON icon : icons) DestroyIcon(icon);
    UnregisterClassW(kClass, instance);
  }

  void SetIcon(std::span<const std::uint8_t> file) override {
    // The bytes are copied because the task runs later, when the caller's span may no longer be
    // valid.
    std::vector<std::uint8_t> bytes(file.begin(), file.end());
    post([this, bytes = std::move(bytes)] {
      HICON icon = makeIcon(bytes);
      if (!icon) return;
      icons.push_back(icon);
      current = icon;
      show();
    });
  }

  void SetTooltip(std::string_view text) override {
    post([this, tip = platform::windows::Widen(text)] {
      tooltip = tip;
      show();
    });
  }

  int AddItem(std::string_view title, std::function<void()> clicked) override {
    int item;
    {
      std::lock_guard lock(mu);
      // The index is fixed under mu as the handler is stored; tasks append menu entries in post
      // order, so item i gets command kFirstItem + i.
      item = static_cast<int>(handlers.size());
      handlers.push_back(std::move(clicked));
    }
    post([this, item, text = platform::windows::Widen(title)] {
      AppendMenuW(menu, MF_STRING, kFirstItem + item, text.c_str());
    });
    return item;
  }

  void SetItem(int item, std::string_view title, bool disabled) override {
    post([this, item, disabled, text = platform::windows::Widen(title)] {
      MENUITEMINFOW mi{};
      mi.cbSize = sizeof mi;
      mi.fMask = MIIM_STRING | MIIM_STATE;
      mi.dwTypeData = const_cast<wchar_t*>(text.c_str());
      mi.fState = disabled ? MFS_DISABLED : MFS_ENABLED;
      SetMenuItemInfoW(menu, kFirstItem + item, FALSE, &mi);
    });
  }

  void AddSeparator() override {
    post([this] { AppendMenuW(menu, MF_SEPARATOR, 0, nullptr); });
  }

  void OnLeftClick(std::function<void()> handler) override {
    std::lock_guard lock(mu);
    leftClick = std::move(handler);
  }

  // The icon is removed first; DestroyWindow then leads to WM_DESTROY, whose quit message ends
  // Run's loop.
  void Quit() override {
    post([this] {
      remove();
      DestroyWindow(hwnd);
    });
  }

 private:
  static LRESULT CALLBACK proc(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
    // lpCreateParams is the this passed to CreateWindowExW; messages that arrive before
    // WM_NCCREATE find no pointer and go to DefWindowProcW.
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<NotifyIconService*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self) return DefWindowProcW(window, msg, wp, lp);
    if (msg == kRunTasks) {
      self->drain();
      return 0;
    }
    if (msg == kIconMessage) {
      self->iconEvent(LOWORD(lp), window);
      return 0;
    }
    // RegisterWindowMessageW gives 0 on failure, so the msg != 0 test keeps an unregistered
    // taskbarCreated from matching.
    if (msg == self->taskbarCreated && msg != 0) {
      self->added = false;  // Explorer restarted: the icon is gone
      self->show();
      return 0;
    }
    if (msg == WM_DESTROY) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(window, msg, wp, lp);
  }

  void iconEvent(UINT event, HWND window) {
    if (event == WM_LBUTTONUP || event == NIN_SELECT || event == NIN_KEYSELECT) {
      std::function<void()> handler;
      {
        std::lock_guard lock(mu);
        // The handler is copied under mu and called outside it, so it may call back into the
        // service without deadlocking on mu.
        handler = leftClick;
      }
      if (handler) handler();
      return;
    }
    if (event != WM_CONTEXTMENU && event != WM_RBUTTONUP) return;
    POINT at{};
    GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only if our window is in front.
    SetForegroundWindow(window);
    // TPM_RETURNCMD returns the chosen command instead of sending WM_COMMAND, and 0 when the menu
    // is dismissed.
    UINT command = TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x,
                                    at.y, window, nullptr);
    PostMessageW(window, WM_NULL, 0, 0);
    if (command < kFirstItem) return;
    std::function<void()> clicked;
    {
      std::lock_guard lock(mu);
      std::size_t item = command - kFirstItem;
      if (item < handlers.size()) clicked = handlers[item];
    }
    if (clicked) clicked();
  }

  NOTIFYICONDATAW data() {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = kIconID;
    return nid;
  }

  // Adds the icon once it has a picture, or applies the picture and tooltip.
  void show() {
    // No icon is added before the first picture exists; SetTooltip alone only stores the text.
    if (!current) return;
    NOTIFYICONDATAW nid = data();
    nid.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE | NIF_SHOWTIP;
    nid.uCallbackMessage = kIconMessage;
    nid.hIcon = current;
    // The tooltip is cut to fit szTip's fixed size.
    wcsncpy_s(nid.szTip, _countof(nid.szTip), tooltip.c_str(), _TRUNCATE);
    if (added) {
      Shell_NotifyIconW(NIM_MODIFY, &nid);
      return;
    }
    // If NIM_ADD fails, added stays false and the next show tries to add the icon again.
    if (!Shell_NotifyIconW(NIM_ADD, &nid)) return;
    added = true;
    // Version 4 sets how events arrive in kIconMessage: the event in the low word of lp, including
    // the NIN_ and WM_CONTEXTMENU cases iconEvent handles.
    nid.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &nid);
  }

  void remove() {
    if (!added) return;
    NOTIFYICONDATAW nid = data();
    Shell_NotifyIconW(NIM_DELETE, &nid);
    added = false;
  }

  void post(std::function<void()> task) {
    HWND window;
    {
      std::lock_guard lock(mu);
      tasks.push_back(std::move(task));
      window = hwnd;
    }
    // Before Run has a window, the task only waits; Run posts kRunTasks itself once hwnd is set.
    if (window) PostMessageW(window, kRunTasks, 0, 0);
  }

  void drain() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mu);
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      // The task runs with mu released, so it may post further tasks, which this same loop then
      // runs in turn.
      task();
    }
  }

  std::mutex mu;  // guards hwnd, tasks, handlers, leftClick
  HWND hwnd = nullptr;
  std::deque<std::function<void()>> tasks;
  std::vector<std::function<void()>> handlers;
  std::function<void()> leftClick;

  // The service thread's own.
  UINT taskbarCreated = 0;
  HMENU menu = nullptr;
  HICON current = nullptr;
  std::vector<HICON> icons;
  std::wstring tooltip;
  bool added = false;
};

}  // namespace

std::shared_ptr<Service> NewNotifyIconService() { return std::make_shared<NotifyIconService>(); }

}  // namespace borvanek::tray
