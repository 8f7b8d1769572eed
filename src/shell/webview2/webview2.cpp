/*
 * Hosts a web page in a Win32 window through WebView2 and runs that window's message loop until
 * the window is destroyed. Run takes the single-instance lock, loads the loader library and
 * creates the window, then creates the environment and the controller asynchronously; setUp then
 * serves the page from resources, limits navigation, wires the message channel and navigates to
 * the start page. Other threads reach the window only through post, which queues a task under mu
 * and wakes the loop with kRunTasks so that drain runs it on the window thread. Page calls arrive
 * as web messages, run on a spawned thread, and are answered back through post and answer.
 */
#include "shell/webview2/webview2.h"

#include <windows.h>
// After windows.h.
#include <dwmapi.h>
#include <shellscalingapi.h>
#include <shlwapi.h>

#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/windows/declarations.h"
#include "platform/windows/windows.h"
#include "shell/webview2/api.h"

namespace borvanek::shell::webview2 {

using platform::windows::Narrow;
using platform::windows::Widen;

namespace {

// The page's own origin: a host no network has, answered from the program's resources.
constexpr wchar_t kOrigin[] = L"https://app.borvanek.invalid/";
// Matches every URL under the origin, so the resource handler sees each request the page makes to
// its own host.
constexpr wchar_t kFilter[] = L"https://app.borvanek.invalid/*";
// Its path is index.html, the same file served when a request names no path.
constexpr wchar_t kStartPage[] = L"https://app.borvanek.invalid/index.html";
constexpr wchar_t kClass[] = L"BorvanekWindow";
// Private message that tells the window thread to run the queued tasks; the WM_APP range keeps it
// apart from system messages.
constexpr UINT kRunTasks = WM_APP + 1;

// The page's side of the channel: calls and clipboard requests go out as text messages with a
// number; answers ({"id", "ok", "value"}) and events ({"event", "data"}) come back as JSON.
constexpr std::string_view kTransport = R"JS(
  const view = window.chrome.webview;
  const waiting = new Map();
  let next = 0;
  const request = (body) => new Promise((resolve, reject) => {
    const id = ++next;
    waiting.set(id, {resolve, reject});
    view.postMessage(JSON.stringify(Object.assign({id}, body)));
  });
  view.addEventListener('message', (e) => {
    const m = e.data;
    if (!m || typeof m !== 'object') return;
    if (typeof m.event === 'string') { deliver(m.event, m.data); return; }
    const w = waiting.get(m.id);
    if (!w) return;
    waiting.delete(m.id);
    if (m.ok) w.resolve(m.value); else w.reject(new Error(m.value));
  });
  const send = (method, args) => request({method, args: JSON.parse(args)});
  const clipboard = () => request({clipboard: true});
)JS";

// Runs f and reports whether it finished; any exception is printed to stderr with the label and
// swallowed, so none escapes into a COM callback or the window procedure. A domReady hook that
// throws prints "borvanek: domReady: <what>" and yields false.
template <class F>
bool guarded(const char* where, F&& f) noexcept {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "borvanek: %s: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "borvanek: %s: failed\n", where);
  }
  return false;
}

// A COM callback object around a function: the web view holds it by reference count.
template <class Interface, const IID& Iid, class... Args>
class Handler final : public Interface {
 public:
  // The count starts at 1, which is the creator's reference; callers Release it after handing the
  // object to the web view, leaving the web view's references as its only owners.
  explicit Handler(std::function<HRESULT(Args...)> fn) : fn(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    // Answers only for IUnknown and its own interface, and each successful lookup adds a reference
    // the caller must release.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, Iid)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The counter is atomic, so AddRef and Release from different threads keep a correct count;
    // the object deletes itself when it reaches zero.
    ULONG left = --refs;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    HRESULT result = E_FAIL;
    // If fn throws, the callback reports E_FAIL.
    guarded("web view callback", [&] { result = fn(args...); });
    return result;
  }

 private:
  std::function<HRESULT(Args...)> fn;
  std::atomic<ULONG> refs{1};
};

// A string the web view allocated.
std::string takeString(LPWSTR text) {
  // A null pointer gives an empty string and nothing is freed.
  if (!text) return {};
  std::string out = Narrow(text);
  // Freed here after the copy, so callers never free the web view's string themselves.
  CoTaskMemFree(text);
  return out;
}

// Releases once and nulls the pointer, so a second call does nothing.
template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// The loaded loader module and the two entry points this file calls.
struct Loader {
  HMODULE module = nullptr;
  api::CreateEnvironmentFn create = nullptr;
  api::BrowserVersionFn version = nullptr;
};

// With an absolute path, LOAD_WITH_ALTERED_SEARCH_PATH resolves the library's own dependencies
// from its folder. Fails with the system error code when loading fails, and fails if either export
// is missing.
base::Result<Loader> loadLoader(const std::filesystem::path& path) {
  Loader l;
  l.module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!l.module) {
    return base::Fail("не удалось загрузить " + Narrow(path.wstring()) + " (ошибка " +
                      std::to_string(GetLastError()) + ")");
  }
  l.create = reinterpret_cast<api::CreateEnvironmentFn>(reinterpret_cast<void*>(
      GetProcAddress(l.module, "CreateCoreWebView2EnvironmentWithOptions")));
  l.version = reinterpret_cast<api::BrowserVersionFn>(reinterpret_cast<void*>(
      GetProcAddress(l.module, "GetAvailableCoreWebView2BrowserVersionString")));
  if (!l.create || !l.version) return base::Fail("WebView2Loader.dll повреждён");
  return l;
}

// Device-independent pixels to device pixels, rounded by MulDiv: 800 at 144 dpi gives 1200.
int scaled(int dips, UINT dpi) { return MulDiv(dips, static_cast<int>(dpi), 96); }

UINT dpiOf(HWND hwnd) {
  // GetDpiForWindow gives 0 for a bad handle; falling back to 96 makes scaled an identity.
  UINT dpi = hwnd ? GetDpiForWindow(hwnd) : 0;
  return dpi ? dpi : 96;
}

// True only when the query succeeds and the flag is set; Run skips the dark title bar then.
bool highContrast() {
  HIGHCONTRASTW hc{};
  hc.cbSize = sizeof hc;
  return SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof hc, &hc, 0) &&
         (hc.dwFlags & HCF_HIGHCONTRASTON);
}

std::string readClipboard(HWND owner) {
  std::string text;
  // Empty when there is no Unicode text or the clipboard cannot be opened.
  if (!IsClipboardFormatAvailable(CF_UNICODETEXT) || !OpenClipboard(owner)) return text;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* chars = static_cast<const wchar_t*>(GlobalLock(data))) {
      text = Narrow(chars);
      GlobalUnlock(data);
    }
  }
  // Reached only after a successful OpenClipboard, and closes it even when the data or its lock
  // could not be taken.
  CloseClipboard();
  return text;
}

}  // namespace

// Asks the loader for the installed runtime with no fixed browser folder; a failed call or an
// empty answer both become kNoRuntime.
base::Result<std::string> RuntimeVersion(const std::filesystem::path& loader) {
  auto l = loadLoader(loader);
  if (!l) return std::unexpected(l.error());
  LPWSTR version = nullptr;
  HRESULT hr = l->version(nullptr, &version);
  std::string text = takeString(version);
  if (FAILED(hr) || text.empty()) return base::Fail(std::string(kNoRuntime));
  return text;
}

// Window-thread state, filled by Run and setUp and read by the tasks and callbacks they install.
struct Window::Native {
  HWND hwnd = nullptr;
  Loader loader;
  api::ICoreWebView2Environment* env = nullptr;
  api::ICoreWebView2Controller* controller = nullptr;
  api::ICoreWebView2* view = nullptr;
  // Kept so WM_DPICHANGED can apply the same page size at a new DPI.
  int width = 0, height = 0;  // device-independent pixels
  bool closing = false;
  std::string failure;                   // why the web view could not be made
  // Joined at the end of Run, after the web view is released.
  std::vector<std::thread> hookThreads;  // domReady runs off the window's thread

  // Does nothing until the controller exists, so early WM_SIZE messages are harmless.
  void fit() {
    if (!controller) return;
    RECT r{};
    GetClientRect(hwnd, &r);
    controller->put_Bounds(r);
  }
};

// Without a spawn option, each call task runs on a new detached thread.
Window::Window(Options o) : options(std::move(o)), n(std::make_unique<Native>()) {
  if (!options.spawn) {
    options.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  }
}

Window::~Window() = default;

// Tasks are dropped once the loop has ended. While hwnd is still null the task is only queued, and
// Run's drain picks it up; the message is posted outside the lock.
void Window::post(Task task) {
  HWND target;
  {
    std::lock_guard lock(mu);
    if (ended) return;
    queue.push_back(std::move(task));
    target = static_cast<HWND>(hwnd);
  }
  if (target) PostMessageW(target, kRunTasks, 0, 0);
}

// Takes one task at a time under mu and runs it unlocked, so a task may post further tasks; a task
// that throws is logged and the rest still run.
void Window::drain() {
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mu);
      if (queue.empty()) return;
      task = std::move(queue.front());
      queue.pop_front();
    }
    guarded("window task", task);
  }
}

namespace {

// The window procedure: the Window is in the window's user data.
LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

}  // namespace

base::Result<Outcome> Window::Run() {
  platform::LockOutcome lock =
      platform::LockInstance(options.instanceID, options.args, [this](platform::SecondStart start) {
        if (options.onSecondInstance) options.onSecondInstance(std::move(start));
      });
  // Another instance was running and received this start's arguments, so no window is made.
  if (lock.handedOver) return Outcome::kHandedOver;

  auto loader = loadLoader(options.loader);
  if (!loader) return std::unexpected(loader.error());
  n->loader = *loader;
  // Loads the loader a second time just to confirm a runtime is installed before any window
  // exists.
  if (auto version = RuntimeVersion(options.loader); !version) {
    return std::unexpected(version.error());
  }
  // The web view's completion callbacks need a single-threaded apartment on this thread.
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    return base::Fail("не удалось подготовить COM");
  }

  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = instance;
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(options.iconResource));
  wc.hIconSm = wc.hIcon;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // The background is 0xRRGGBB: 0x202020 gives RGB(32, 32, 32).
  wc.hbrBackground =
      CreateSolidBrush(RGB((options.background >> 16) & 0xff, (options.background >> 8) & 0xff,
                           options.background & 0xff));
  wc.lpszClassName = kClass;
  RegisterClassExW(&wc);

  // Fixed size unless resizable adds a sizing frame and a maximise box.
  DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  if (options.resizable) style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
  n->width = options.width;
  n->height = options.height;
  HWND window =
      CreateWindowExW(0, kClass, Widen(options.title).c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                      options.width, options.height, nullptr, nullptr, instance, this);
  if (!window) {
    CoUninitialize();
    return base::Fail("не удалось создать окно (ошибка " + std::to_string(GetLastError()) + ")");
  }
  n->hwnd = window;
  // The second attribute id is tried only when the first is refused.
  if (options.darkTheme && !highContrast()) {
    BOOL dark = TRUE;
    if (FAILED(DwmSetWindowAttribute(window, platform::windows::sdk::DWMWA_USE_IMMERSIVE_DARK_MODE,
                                     &dark, sizeof dark))) {
      DwmSetWindowAttribute(window,
                            platform::windows::sdk::DWMWA_USE_IMMERSIVE_DARK_MODE_BEFORE_20H1,
                            &dark, sizeof dark);
    }
  }
  // The client area is the page's size, in this screen's pixels.
  SetSize(options.width, options.height);
  {
    // Until hwnd is set, post queues without waking the loop; publishing it and draining at once
    // runs the SetSize task and anything posted earlier.
    std::lock_guard guard(mu);
    hwnd = window;
  }
  drain();

  // The web view: environment, then controller, then the page.
  std::wstring data = options.dataDir.wstring();
  // On failure either callback records why and posts WM_CLOSE; close skips beforeClose because
  // failure is set, the loop ends and Run returns that failure.
  auto* created = new Handler<api::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                              api::IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                              HRESULT, api::ICoreWebView2Environment*>(
      [this](HRESULT result, api::ICoreWebView2Environment* env) -> HRESULT {
        if (FAILED(result) || !env) {
          n->failure = "не удалось запустить WebView2 (0x" + std::to_string(result) + ")";
          PostMessageW(n->hwnd, WM_CLOSE, 0, 0);
          return S_OK;
        }
        // The callback only lends env; this reference is dropped by release at the end of Run.
        env->AddRef();
        n->env = env;
        auto* made = new Handler<api::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                 api::IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                 HRESULT, api::ICoreWebView2Controller*>(
            [this](HRESULT result, api::ICoreWebView2Controller* controller) -> HRESULT {
              if (FAILED(result) || !controller) {
                n->failure = "не удалось создать окно WebView2";
                PostMessageW(n->hwnd, WM_CLOSE, 0, 0);
                return S_OK;
              }
              controller->AddRef();
              n->controller = controller;
              // By COM convention the getter adds the reference that release(n->view) later drops.
              controller->get_CoreWebView2(&n->view);
              setUp();
              return S_OK;
            });
        HRESULT hr = env->CreateCoreWebView2Controller(n->hwnd, made);
        // Drops the creator's reference; the environment holds its own until the callback runs.
        made->Release();
        return hr;
      });
  // No browser folder and no options select the installed runtime; the user data folder comes from
  // options.
  HRESULT hr = n->loader.create(nullptr, data.c_str(), nullptr, created);
  created->Release();
  // Only a failure to start the request lands here; later failures come through the callback.
  if (FAILED(hr)) {
    DestroyWindow(window);
    CoUninitialize();
    return base::Fail(std::string(kNoRuntime));
  }

  // The startup hook runs alongside the message loop and is joined only after the loop ends.
  std::thread startup([this] {
    if (options.hooks.startup) options.hooks.startup(this);
  });
  MSG msg;
  // GetMessageW returns 0 on WM_QUIT and -1 on error; either ends the loop.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  {
    std::lock_guard guard(mu);
    // From here post drops tasks and queued ones are discarded, so answers finishing late never
    // touch the released view.
    ended = true;
    hwnd = nullptr;
    queue.clear();
  }
  // The shutdown hook runs only after a run whose web view started.
  if (n->failure.empty() && options.hooks.shutdown) options.hooks.shutdown(this);
  // The controller is closed before the references are dropped.
  if (n->controller) n->controller->Close();
  release(n->view);
  release(n->controller);
  release(n->env);
  startup.join();
  for (std::thread& t : n->hookThreads) t.join();
  CoUninitialize();
  if (!n->failure.empty()) return base::Fail(n->failure);
  return Outcome::kEnded;
}

// Runs on the window thread from the controller callback; without a view nothing is wired and no
// page loads.
void Window::setUp() {
  api::ICoreWebView2* view = n->view;
  if (!view) return;
  api::ICoreWebView2Controller2* controller2 = nullptr;
  // Controller2 is optional; its opaque background uses the window brush's colour, so the area
  // looks the same before the page paints.
  if (SUCCEEDED(n->controller->QueryInterface(api::IID_ICoreWebView2Controller2,
                                              reinterpret_cast<void**>(&controller2)))) {
    controller2->put_DefaultBackgroundColor(api::Color{255, BYTE((options.background >> 16) & 0xff),
                                                       BYTE((options.background >> 8) & 0xff),
                                                       BYTE(options.background & 0xff)});
    controller2->Release();
  }
  api::ICoreWebView2Settings* settings = nullptr;
  if (SUCCEEDED(view->get_Settings(&settings)) && settings) {
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_AreDefaultScriptDialogsEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    // Web messages stay on because the whole call channel depends on them.
    settings->put_IsWebMessageEnabled(TRUE);
    settings->Release();
  }
  n->fit();

  // One token serves every registration; the handlers are never removed.
  api::Token token{};
  std::wstring bridge = Widen(BridgeScript(options.methods, kTransport));
  // Runs before each document's own scripts, so the bridge exists when the page starts.
  view->AddScriptToExecuteOnDocumentCreated(bridge.c_str(), nullptr);

  // The page's files, from the program's resources.
  view->AddWebResourceRequestedFilter(kFilter, api::kWebResourceContextAll);
  auto* serve = new Handler<api::WebResourceRequestedHandler,
                            api::IID_ICoreWebView2WebResourceRequestedEventHandler,
                            api::ICoreWebView2*, api::ICoreWebView2WebResourceRequestedEventArgs*>(
      [this](api::ICoreWebView2*, api::ICoreWebView2WebResourceRequestedEventArgs* args) {
        api::ICoreWebView2WebResourceRequest* request = nullptr;
        if (FAILED(args->get_Request(&request)) || !request) return S_OK;
        LPWSTR raw = nullptr;
        request->get_Uri(&raw);
        request->Release();
        std::string uri = takeString(raw);
        std::string origin = Narrow(kOrigin);
        std::string path = uri.starts_with(origin) ? uri.substr(origin.size()) : std::string();
        path = path.substr(0, path.find_first_of("?#"));
        if (path.empty()) path = "index.html";
        const PageFile* file = uri.starts_with(origin) ? FindPageFile(path) : nullptr;
        api::ICoreWebView2WebResourceResponse* response = nullptr;
        if (file) {
          IStream* stream =
              SHCreateMemStream(file->bytes.data(), static_cast<UINT>(file->bytes.size()));
          std::wstring headers =
              L"Content-Type: " + Widen(ContentType(path)) + L"\r\nCache-Control: no-store";
          n->env->CreateWebResourceResponse(stream, 200, L"OK", headers.c_str(), &response);
          if (stream) stream->Release();
        } else {
          // Everything else under the filter, such as an unknown file, gets an empty 404.
          n->env->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", &response);
        }
        if (response) {
          args->put_Response(response);
          response->Release();
        }
        return S_OK;
      });
  view->add_WebResourceRequested(serve, &token);
  serve->Release();

  // Only the page itself is shown; links leave through OpenURL, never inside the window.
  auto* starting = new Handler<api::NavigationStartingHandler,
                               api::IID_ICoreWebView2NavigationStartingEventHandler,
                               api::ICoreWebView2*, api::ICoreWebView2NavigationStartingEventArgs*>(
      [](api::ICoreWebView2*, api::ICoreWebView2NavigationStartingEventArgs* args) {
        LPWSTR raw = nullptr;
        args->get_Uri(&raw);
        std::string uri = takeString(raw);
        // A prefix test: any navigation whose URL does not start with the origin is cancelled.
        if (!uri.starts_with(Narrow(kOrigin))) args->put_Cancel(TRUE);
        return S_OK;
      });
  view->add_NavigationStarting(starting, &token);
  starting->Release();
  auto* newWindow =
      new Handler<api::NewWindowRequestedHandler,
                  api::IID_ICoreWebView2NewWindowRequestedEventHandler, api::ICoreWebView2*,
                  api::ICoreWebView2NewWindowRequestedEventArgs*>(
          [](api::ICoreWebView2*, api::ICoreWebView2NewWindowRequestedEventArgs* args) {
            // Marked handled without a new web view, so no popup window opens.
            args->put_Handled(TRUE);
            return S_OK;
          });
  view->add_NewWindowRequested(newWindow, &token);
  newWindow->Release();

  auto* received = new Handler<api::WebMessageReceivedHandler,
                               api::IID_ICoreWebView2WebMessageReceivedEventHandler,
                               api::ICoreWebView2*, api::ICoreWebView2WebMessageReceivedEventArgs*>(
      [this](api::ICoreWebView2*, api::ICoreWebView2WebMessageReceivedEventArgs* args) {
        LPWSTR raw = nullptr;
        // Only string messages are read; the transport always posts strings, and other posts fail
        // the call and are ignored.
        if (SUCCEEDED(args->TryGetWebMessageAsString(&raw))) message(takeString(raw));
        return S_OK;
      });
  view->add_WebMessageReceived(received, &token);
  received->Release();

  auto* loaded = new Handler<api::NavigationCompletedHandler,
                             api::IID_ICoreWebView2NavigationCompletedEventHandler,
                             api::ICoreWebView2*, api::ICoreWebView2NavigationCompletedEventArgs*>(
      [this](api::ICoreWebView2*, api::ICoreWebView2NavigationCompletedEventArgs*) {
        // Each completed navigation, reloads included, starts a new hook thread; all are joined at
        // the end of Run.
        if (options.hooks.domReady) {
          n->hookThreads.emplace_back(
              [this] { guarded("domReady", [this] { options.hooks.domReady(this); }); });
        }
        return S_OK;
      });
  view->add_NavigationCompleted(loaded, &token);
  loaded->Release();

  view->Navigate(kStartPage);
}

// Parses once only to find the id, then hands the text to ReadBridgeMessage to decide between
// clipboard, call and unreadable.
void Window::message(const std::string& text) {
  std::uint64_t id = 0;
  nlohmann::json m = nlohmann::json::parse(text, nullptr, false);
  if (m.is_object()) {
    auto it = m.find("id");
    if (it != m.end() && it->is_number_unsigned()) id = it->get<std::uint64_t>();
  }
  // The transport numbers requests from 1, so 0 means the id is missing or not an unsigned number.
  if (id == 0) return;  // nobody waits for an answer
  BridgeMessage b = ReadBridgeMessage(text);
  if (b.kind == BridgeMessage::kClipboard) {
    // Read at once on the window thread, whose window owns the clipboard while it is open.
    answer(id, true, readClipboard(n->hwnd));
    return;
  }
  if (b.kind != BridgeMessage::kCall) {
    answer(id, false, "the program cannot read this call");
    return;
  }
  // The call runs on spawn's thread so a slow method never blocks the window; its answer is posted
  // back because the view is used only on the window thread.
  options.spawn([this, id, method = std::move(b.method), args = std::move(b.args)] {
    base::Result<std::string> result = CallSafely(options.call, method, args);
    bool ok = result.has_value();
    // A failure sends its message as the value, and the page rejects with new Error(value).
    std::string value = ok ? *result : result.error().message;
    post([this, id, ok, value = std::move(value)] { answer(id, ok, value); });
  });
}

void Window::answer(std::uint64_t id, bool ok, const std::string& value) {
  // No view exists before the controller is ready or after Run releases it.
  if (!n->view) return;
  nlohmann::json reply = {{"id", id}, {"ok", ok}, {"value", value}};
  // Invalid UTF-8 becomes replacement characters instead of throwing out of the task.
  std::wstring json = Widen(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  n->view->PostWebMessageAsJson(json.c_str());
}

// Reached from WM_CLOSE and Quit; closing stops a second DestroyWindow, and a beforeClose hook
// returning true keeps the window open.
void Window::close() {
  if (n->closing) return;
  // A web view that failed to start ends the program without asking.
  if (n->failure.empty() && options.hooks.beforeClose && options.hooks.beforeClose(this)) return;
  n->closing = true;
  DestroyWindow(n->hwnd);
}

void Window::Emit(std::string_view event, std::string_view json) {
  // The data is parsed and written again, so that nothing but JSON reaches the page.
  nlohmann::json data = nlohmann::json::parse(json, nullptr, false);
  // Text that does not parse is dropped without notice.
  if (data.is_discarded()) return;
  nlohmann::json message = {{"event", std::string(event)}, {"data", std::move(data)}};
  std::wstring text = Widen(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  post([this, text = std::move(text)] {
    if (n->view) n->view->PostWebMessageAsJson(text.c_str());
  });
}

void Window::OpenURL(std::string_view url) { platform::OpenURL(url); }

void Window::Show() {
  post([this] {
    ShowWindow(n->hwnd, SW_SHOW);
    SetForegroundWindow(n->hwnd);
    // The web view has its own visibility, set along with the window's.
    if (n->controller) n->controller->put_IsVisible(TRUE);
  });
}

void Window::Hide() {
  post([this] { ShowWindow(n->hwnd, SW_HIDE); });
}

void Window::Unminimise() {
  post([this] {
    if (IsIconic(n->hwnd)) ShowWindow(n->hwnd, SW_RESTORE);
  });
}

void Window::SetAlwaysOnTop(bool on) {
  post([this, on] {
    SetWindowPos(n->hwnd, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  });
}

// Width and height are device-independent; the client area is scaled to this DPI, then grown by
// the frame: 800×600 at 144 dpi gives a 1200×900 client area plus borders.
void Window::SetSize(int width, int height) {
  post([this, width, height] {
    n->width = width;
    n->height = height;
    UINT dpi = dpiOf(n->hwnd);
    RECT r{0, 0, scaled(width, dpi), scaled(height, dpi)};
    DWORD style = static_cast<DWORD>(GetWindowLongPtrW(n->hwnd, GWL_STYLE));
    AdjustWindowRectExForDpi(&r, style, FALSE, 0, dpi);
    SetWindowPos(n->hwnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    n->fit();
  });
}

void Window::Center() {
  post([this] {
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    if (!GetMonitorInfoW(MonitorFromWindow(n->hwnd, MONITOR_DEFAULTTONEAREST), &mi)) return;
    RECT r{};
    GetWindowRect(n->hwnd, &r);
    int w = r.right - r.left, h = r.bottom - r.top;
    const RECT& area = mi.rcWork;
    // A window wider or taller than the work area is aligned to its edge instead of going past it.
    int x = area.left + std::max(0L, (area.right - area.left - w) / 2);
    int y = area.top + std::max(0L, (area.bottom - area.top - h) / 2);
    SetWindowPos(n->hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  });
}

// Reads hwnd under mu, so it needs no task on the window thread. Heights come back
// device-independent: 2160 pixels at 192 dpi gives 1080.
base::Result<std::vector<Screen>> Window::Screens() {
  // The monitor calls may come from any thread.
  HWND window;
  {
    std::lock_guard lock(mu);
    window = static_cast<HWND>(hwnd);
  }
  struct Walk {
    HMONITOR holder;
    std::vector<Screen> screens;
  } walk{window ? MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST) : nullptr, {}};
  BOOL ok = EnumDisplayMonitors(
      nullptr, nullptr,
      +[](HMONITOR monitor, HDC, LPRECT rect, LPARAM data) -> BOOL {
        auto* w = reinterpret_cast<Walk*>(data);
        UINT dpiX = 96, dpiY = 96;
        if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpiX, &dpiY)) || dpiY == 0)
          dpiY = 96;
        int height = MulDiv(rect->bottom - rect->top, 96, static_cast<int>(dpiY));
        w->screens.push_back({.HoldsWindow = monitor == w->holder, .Height = height});
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&walk));
  if (!ok) return base::Fail("the screens cannot be listed");
  return walk.screens;
}

void Window::Quit() {
  // close runs on the window thread and still passes through beforeClose.
  post([this] { close(); });
}

namespace {

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Messages sent before WM_NCCREATE find no Window in the user data and go to DefWindowProcW.
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  return self->windowMessage(hwnd, msg, wp, lp);
}

}  // namespace

std::intptr_t Window::windowMessage(void* handle, unsigned msg, std::uintptr_t wp,
                                    std::intptr_t lp) {
  HWND window = static_cast<HWND>(handle);
  switch (msg) {
    case kRunTasks:
      drain();
      return 0;
    case WM_SIZE:
      n->fit();
      return 0;
    case WM_DPICHANGED: {
      // Keep the page's size in device-independent pixels on the new screen.
      auto* r = reinterpret_cast<RECT*>(lp);
      SetWindowPos(window, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      // The suggested rectangle is applied first, then SetSize queues the stored page size
      // recomputed at the new DPI.
      SetSize(n->width, n->height);
      return 0;
    }
    case WM_CLOSE:
      close();
      return 0;
    case WM_ENDSESSION:
      // A nonzero wp means the session really ends; terminate runs at once because the process may
      // end before the loop returns.
      if (wp && options.terminate) guarded("terminate", options.terminate);
      return 0;
    case WM_DESTROY:
      // The quit message ends the GetMessageW loop in Run.
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, msg, wp, lp);
  }
}

}  // namespace borvanek::shell::webview2
