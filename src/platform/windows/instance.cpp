// One running instance per Windows logon: the first start owns a named mutex in its session's
// namespace and a message-only window; a later start finds the window, hands over its
// arguments and working directory in a WM_COPYDATA message, and ends. The arguments go only to
// a window whose process runs as the same user, since a deep link carries the subscription key.
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/windows/internal.h"
#include "platform/windows/windows.h"

namespace borvanek::platform {

namespace windows {

namespace {

constexpr ULONG_PTR kHandOver = 0x42564E4B;  // "BVNK": marks our WM_COPYDATA messages
constexpr std::size_t kMaxMessage = 256 * 1024;

std::wstring sanitized(std::string_view id) {
  std::wstring out;
  for (char c : id) out += (c == '\\' || static_cast<unsigned char>(c) < 0x20) ? L'_' : wchar_t(c);
  return out;
}

// The SID of the process's user, as bytes; empty when it cannot be read.
std::string userOf(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  std::string out;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
    if (IsValidSid(sid)) out.assign(static_cast<const char*>(sid), GetLengthSid(sid));
  }
  CloseHandle(token);
  return out;
}

bool sameUser(HWND window) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid == 0) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return false;
  std::string theirs = userOf(process);
  CloseHandle(process);
  return !theirs.empty() && theirs == userOf(GetCurrentProcess());
}

std::string workingDirectory() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring dir(n, L'\0');
  n = GetCurrentDirectoryW(n, dir.data());
  dir.resize(n);
  return Narrow(dir);
}

class Lock : public InstanceLock {
 public:
  Lock(HANDLE mutex, std::wstring cls, std::function<void(SecondStart)> onSecondStart)
      : mutex_(mutex), cls_(std::move(cls)), onSecondStart_(std::move(onSecondStart)) {}

  bool Start() {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this, ready] { run(ready); });
    WaitForSingleObject(ready, 10000);
    CloseHandle(ready);
    return window_ != nullptr;
  }

  ~Lock() override {
    if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
    if (thread_.joinable()) thread_.join();
    CloseHandle(mutex_);
  }

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<Lock*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == WM_COPYDATA && self) {
      auto* data = reinterpret_cast<COPYDATASTRUCT*>(lp);
      if (data->dwData != kHandOver || data->cbData > kMaxMessage) return FALSE;
      auto start =
          decodeSecondStart(std::string_view(static_cast<const char*>(data->lpData), data->cbData));
      if (!start) return FALSE;
      // Called after the sender has been answered, so a slow handler never holds it up.
      self->pending_.push_back(std::move(*start));
      PostMessageW(hwnd, WM_APP, 0, 0);
      return TRUE;
    }
    if (msg == WM_APP && self) {
      while (!self->pending_.empty()) {
        SecondStart start = std::move(self->pending_.front());
        self->pending_.erase(self->pending_.begin());
        if (self->onSecondStart_) self->onSecondStart_(std::move(start));
      }
      return 0;
    }
    if (msg == WM_CLOSE) {
      DestroyWindow(hwnd);
      return 0;
    }
    if (msg == WM_DESTROY) {
      PostQuitMessage(0);
      return 0;
    }
    (void)wp;
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  void run(HANDLE ready) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = cls_.c_str();
    RegisterClassExW(&wc);
    window_ = CreateWindowExW(0, cls_.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              wc.hInstance, this);
    SetEvent(ready);
    if (!window_) return;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    UnregisterClassW(cls_.c_str(), wc.hInstance);
  }

  HANDLE mutex_;
  std::wstring cls_;
  std::function<void(SecondStart)> onSecondStart_;
  std::thread thread_;
  HWND window_ = nullptr;
  std::vector<SecondStart> pending_;  // touched only on the lock's thread
};

bool handOver(const std::wstring& cls, const SecondStart& start) {
  std::string body = encodeSecondStart(start);
  if (body.size() > kMaxMessage) return false;
  // The first instance may still be setting up its window: look for a few seconds.
  for (int attempt = 0; attempt < 50; ++attempt) {
    HWND window = FindWindowExW(HWND_MESSAGE, nullptr, cls.c_str(), nullptr);
    if (window) {
      if (!sameUser(window)) return false;
      COPYDATASTRUCT data{kHandOver, static_cast<DWORD>(body.size()), body.data()};
      DWORD_PTR result = 0;
      return SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                                 SMTO_ABORTIFHUNG, 5000, &result) &&
             result == TRUE;
    }
    Sleep(100);
  }
  return false;
}

}  // namespace

std::wstring mutexName(std::string_view id) { return L"Local\\" + sanitized(id) + L".instance"; }
std::wstring windowClass(std::string_view id) { return sanitized(id) + L".handover"; }

std::string encodeSecondStart(const SecondStart& start) {
  nlohmann::json doc = {{"args", start.args}, {"dir", start.dir}};
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<SecondStart> decodeSecondStart(std::string_view body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || doc.size() != 2) return std::nullopt;
  auto args = doc.find("args");
  auto dir = doc.find("dir");
  if (args == doc.end() || dir == doc.end() || !args->is_array() || !dir->is_string())
    return std::nullopt;
  SecondStart out;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    out.args.push_back(a.get<std::string>());
  }
  out.dir = dir->get<std::string>();
  return out;
}

}  // namespace windows

LockOutcome LockInstance(std::string_view id, const std::vector<std::string>& args,
                         std::function<void(SecondStart)> onSecondStart) {
  using namespace windows;
  LockOutcome out;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, mutexName(id).c_str());
  if (!mutex) return out;  // no lock: the program runs on without it
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    out.handedOver = handOver(windowClass(id), SecondStart{args, workingDirectory()});
    return out;
  }
  auto lock = std::make_unique<Lock>(mutex, windowClass(id), std::move(onSecondStart));
  if (lock->Start()) out.lock = std::move(lock);
  return out;
}

}  // namespace borvanek::platform
