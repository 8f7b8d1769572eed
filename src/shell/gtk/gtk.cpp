/*
 * Shows the program's page in a GTK window with a WebKit view and connects the page to the
 * program. Page files come from built-in resources under a private URI scheme. A user script
 * installs a bridge whose calls arrive as script messages; each gets a numbered Pending reply,
 * runs on a spawned thread through options.call, and is answered back on the main thread. Any
 * thread may queue work with post, and drain runs that work from a GLib idle callback. When Run's
 * main loop ends, the queue is closed, pending replies are released, and the startup and domReady
 * threads are joined.
 */
#include "shell/gtk/gtk.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

namespace borvanek::shell::gtk {

namespace {

// The page's own origin: a scheme no other page can use, served from the program's resources.
constexpr char kScheme[] = "borvanek-page";
// The navigation policy and the page server both compare URIs against this prefix, so it must stay
// kScheme plus "://app/".
constexpr char kOrigin[] = "borvanek-page://app/";
constexpr char kStartPage[] = "borvanek-page://app/index.html";
constexpr char kChannel[] = "borvanek";

// Runs f at a C boundary (a GTK or WebKit callback): nothing thrown may unwind through C frames,
// so a failure is written to stderr and reported as false.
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

// The page's side of the channel. Replies are texts: "1" and the result's JSON, or "0" and the
// error.
constexpr std::string_view kTransport = R"JS(
  const channel = window.webkit.messageHandlers.borvanek;
  const unwrap = (reply) => {
    if (typeof reply !== 'string' || reply === '') throw new Error('no answer from the program');
    if (reply[0] === '1') return reply.slice(1);
    throw new Error(reply.slice(1));
  };
  const send = (method, args) => channel.postMessage(
      '{"method":' + JSON.stringify(method) + ',"args":' + args + '}').then(unwrap);
  const clipboard = () => channel.postMessage('{"clipboard":true}').then(unwrap);
  Object.defineProperty(window, '__borvanekEvent', {value: deliver});
)JS";

// A reply still owed to the page, with the script context its value is made in.
struct Pending {
  WebKitScriptMessageReply* reply;
  JSCContext* context;

  // Both the reply and the script context gain a reference here, so they stay alive after the
  // signal handler returns, until this Pending is destroyed.
  Pending(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~Pending() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  // The reply is given as a JS string; the page's unwrap reads its first character as the status.
  void Answer(const std::string& text) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

void servePageFile(WebKitURISchemeRequest* request);

void servePage(WebKitURISchemeRequest* request, gpointer) {
  // A throw while serving finishes the request with an error instead of leaving it unanswered.
  bool served = guarded("page request", [&] { servePageFile(request); });
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "failed");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

void servePageFile(WebKitURISchemeRequest* request) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const char* rawPath = webkit_uri_scheme_request_get_path(request);
  std::string_view path = rawPath ? rawPath : "";
  if (path.starts_with("/")) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  // A request outside the page origin counts as not found, even when its path names an existing
  // file.
  const PageFile* file = uri.starts_with(kOrigin) ? FindPageFile(path) : nullptr;
  if (!file) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // No free function is passed, so the stream reads the file's bytes in place, and those bytes
  // must outlive it.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      file->bytes.data(), static_cast<gssize>(file->bytes.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(file->bytes.size()),
                                   std::string(ContentType(path)).c_str());
  g_object_unref(stream);
}

// Only the page itself is shown; links leave through OpenURL, never inside the window.
gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Returning FALSE leaves other decision types, such as responses, to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri.starts_with(kOrigin)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// The browser's context menu (reload, back, forward) makes no sense in the window; text fields
// keep theirs for copy and paste.
gboolean contextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit,
                     gpointer) {
  // Returning TRUE suppresses the menu; FALSE on an editable target lets WebKit show its default
  // one.
  return !webkit_hit_test_result_context_is_editable(hit);
}

// A window the user may not resize: its smallest and largest size are the same, which is
// also what tells the window manager not to offer resizing. Unlike GTK's own non-resizable
// mode, this lets the program itself set a new size.
void fixSize(GtkWidget* window, int width, int height, bool resizable) {
  if (resizable) return;
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints,
                                GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// Each PNG image inside the icon file becomes one pixbuf. Images that fail to decode are skipped,
// and a loader that cannot be created ends the loop.
GList* iconList(std::span<const std::uint8_t> icon) {
  GList* list = nullptr;
  for (std::span<const std::uint8_t> png : platform::IconImages(icon)) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) break;
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
        // The list takes its own reference to each pixbuf, because the loader that owns the
        // original is released just below.
        list = g_list_append(list, g_object_ref(pixbuf));
      }
    }
    g_object_unref(loader);
  }
  return list;
}

}  // namespace

struct Window::Widgets {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  int width = 0, height = 0;
  bool closing = false;
  std::vector<std::thread> hookThreads;  // domReady runs off the main thread
  // Replies still owed to the page, by number. They hold WebKit objects, so they live and die
  // on the main thread only: a background call carries just the number.
  std::map<std::uint64_t, std::unique_ptr<Pending>> pending;
  // It is pre-incremented before use, so the first reply gets id 1.
  std::uint64_t nextPending = 0;

  // Answers and forgets the reply; nothing when it is gone already.
  void answer(std::uint64_t id, const std::string& text) {
    auto it = pending.find(id);
    if (it == pending.end()) return;
    // The entry is removed before answering, so a second answer for the same id finds nothing and
    // the reply is used only once.
    std::unique_ptr<Pending> p = std::move(it->second);
    pending.erase(it);
    p->Answer(text);
  }
};

Window::Window(Options o) : options(std::move(o)), w(std::make_unique<Widgets>()) {
  if (!options.spawn) {
    // Without a spawn option, each call gets its own detached thread.
    options.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  }
}

Window::~Window() = default;

bool Window::onMainThread() const { return std::this_thread::get_id() == mainThread; }

// Tasks are appended under the lock, and an idle callback is scheduled only when none is
// outstanding. Tasks posted after Run's loop has ended are dropped.
void Window::post(Task task) {
  std::lock_guard lock(mu);
  if (ended) return;
  queue.push_back(std::move(task));
  if (scheduled) return;
  scheduled = true;
  // The callback returns G_SOURCE_REMOVE, so it runs once; later posts schedule a new one through
  // the scheduled flag.
  g_idle_add(
      +[](gpointer self) -> gboolean {
        static_cast<Window*>(self)->drain();
        return G_SOURCE_REMOVE;
      },
      this);
}

// Each task is taken under the lock but run without it, so a task may itself call post. scheduled
// is cleared only when the queue is found empty under the lock, so every posted task is either
// drained or gets a new callback.
void Window::drain() {
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mu);
      if (queue.empty()) {
        scheduled = false;
        return;
      }
      task = std::move(queue.front());
      queue.pop_front();
    }
    guarded("window task", task);
  }
}

base::Result<Outcome> Window::Run() {
  mainThread = std::this_thread::get_id();
  // If another instance already runs, the arguments are handed to it and this start ends without
  // initialising GTK.
  platform::LockOutcome lock =
      platform::LockInstance(options.instanceID, options.args, [this](platform::SecondStart start) {
        if (options.onSecondInstance) options.onSecondInstance(std::move(start));
      });
  if (lock.handedOver) return Outcome::kHandedOver;
  if (!gtk_init_check(nullptr, nullptr)) {
    return base::Fail(
        "нет доступа к графическому экрану (проверьте переменную DISPLAY или WAYLAND_DISPLAY)");
  }
  build();
  if (options.terminate) {
    // GLib delivers these signals inside the main loop, so terminate runs on the main thread. The
    // source stays installed, so repeated signals call it again.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
      g_unix_signal_add(
          signal,
          +[](gpointer self) -> gboolean {
            guarded("terminate", [self] { static_cast<Window*>(self)->options.terminate(); });
            return G_SOURCE_CONTINUE;
          },
          this);
    }
  }
  // The startup hook runs alongside the main loop. Window work it posts is picked up once gtk_main
  // starts running idle callbacks.
  std::thread startup([this] {
    if (options.hooks.startup) options.hooks.startup(this);
  });
  gtk_main();
  {
    std::lock_guard guard(mu);
    // From here on post drops tasks, so nothing is queued against the widgets destroyed below.
    ended = true;
    queue.clear();
  }
  if (options.hooks.shutdown) options.hooks.shutdown(this);
  // Calls still running answer into the void: their replies are released here, on this thread.
  w->pending.clear();
  gtk_widget_destroy(w->window);
  w->window = nullptr;
  w->view = nullptr;
  startup.join();
  for (std::thread& t : w->hookThreads) t.join();
  return Outcome::kEnded;
}

void Window::build() {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               options.darkTheme ? TRUE : FALSE, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  fixSize(window, options.width, options.height, options.resizable);
  if (GList* icons = iconList(options.icon)) {
    gtk_window_set_icon_list(GTK_WINDOW(window), icons);
    g_list_free_full(icons, g_object_unref);
  }
  char css[64];
  // Only the low 24 bits of background are used, read as RGB: 0x1a2b3c gives "#1a2b3c".
  std::snprintf(css, sizeof css, "window { background-color: #%06x; }",
                options.background & 0xffffff);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);

  std::string data = options.dataDir.string(), cache = (options.dataDir / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(context, kScheme, servePage, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string bridge = BridgeScript(options.methods, kTransport);
  // The bridge script is injected only into the top frame, and only for pages under the private
  // origin.
  const char* allowed[] = {"borvanek-page://app/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel,
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::borvanek",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                     auto* window = static_cast<Window*>(self);
                     char* text = jsc_value_to_string(value);
                     std::uint64_t id = 0;
                     bool ok = guarded("page message", [&] {
                       // The reply is registered before message runs, so every answer path finds
                       // it, including the immediate error answers inside message.
                       id = ++window->w->nextPending;
                       window->w->pending.emplace(
                           id, std::make_unique<Pending>(reply, jsc_value_get_context(value)));
                       window->message(text ? text : "", id);
                     });
                     g_free(text);
                     // If taking the call threw, the reply may already be registered, so it is
                     // answered with an error here. If registration itself failed, answer finds no
                     // entry and does nothing.
                     if (!ok) {
                       guarded("page message", [&] {
                         window->w->answer(id, "0the program could not take this call");
                       });
                     }
                     return TRUE;
                   }),
                   this);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  // The view now holds its own references to the context and the content manager, so the local
  // ones are dropped.
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The same 24-bit colour is split into channels so the view's area matches the window before the
  // page paints.
  GdkRGBA background = {((options.background >> 16) & 0xff) / 255.0,
                        ((options.background >> 8) & 0xff) / 255.0,
                        (options.background & 0xff) / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(contextMenu), nullptr);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     // Only finished loads count. Each one, reloads included, starts a new thread
                     // that is kept so Run can join it at the end.
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     auto* window = static_cast<Window*>(self);
                     if (!window->options.hooks.domReady) return;
                     guarded("page loaded", [window] {
                       window->w->hookThreads.emplace_back([window] {
                         guarded("domReady", [window] { window->options.hooks.domReady(window); });
                       });
                     });
                   }),
                   this);
  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     guarded("close", [self] { static_cast<Window*>(self)->close(); });
                     // Returning TRUE stops GTK from destroying the window; closing goes through
                     // close, which beforeClose may refuse.
                     return TRUE;
                   }),
                   this);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  w->window = window;
  w->view = view;
  w->width = options.width;
  w->height = options.height;
  // Realising before any show gives the window its GDK window even when it starts hidden, which
  // windowMonitor needs.
  gtk_widget_realize(window);
  if (!options.startHidden) gtk_widget_show(window);
  webkit_web_view_load_uri(view, kStartPage);
}

void Window::message(const std::string& text, std::uint64_t id) {
  BridgeMessage m = ReadBridgeMessage(text);
  // Clipboard text arrives asynchronously. The Request is allocated on the heap to carry the
  // window and id into the callback, which takes ownership of it.
  if (m.kind == BridgeMessage::kClipboard) {
    struct Request {
      Window* window;
      std::uint64_t id;
    };
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        +[](GtkClipboard*, const gchar* clip, gpointer data) {
          std::unique_ptr<Request> r(static_cast<Request*>(data));
          guarded("clipboard",
                  [&] { r->window->w->answer(r->id, std::string("1") + (clip ? clip : "")); });
        },
        new Request{this, id});
    return;
  }
  if (m.kind != BridgeMessage::kCall) {
    w->answer(id, "0the program cannot read this call");
    return;
  }
  // The call runs off the main thread, and its answer is posted back so the Pending reply is
  // touched only on the main thread. A result "{}" becomes "1{}", and an error "x" becomes "0x".
  options.spawn([this, id, method = std::move(m.method), args = std::move(m.args)] {
    base::Result<std::string> result = CallSafely(options.call, method, args);
    std::string answer = result ? "1" + *result : "0" + result.error().message;
    post([this, id, answer = std::move(answer)] { w->answer(id, answer); });
  });
}

void Window::close() {
  // Once the loop has been asked to quit, further close requests do nothing.
  if (w->closing) return;
  if (options.hooks.beforeClose && options.hooks.beforeClose(this)) return;
  w->closing = true;
  gtk_main_quit();
}

void Window::Emit(std::string_view event, std::string_view json) {
  // The view goes in as a string literal and is parsed by the page, so no text of it can run as
  // script.
  std::string script = "window.__borvanekEvent&&window.__borvanekEvent(" +
                       nlohmann::json(std::string(event)).dump() + ",JSON.parse(" +
                       nlohmann::json(std::string(json))
                           .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                       "))";
  post([this, script = std::move(script)] {
    // The view is null once Run has torn the window down, so late events are dropped.
    if (!w->view) return;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

void Window::OpenURL(std::string_view url) { platform::OpenURL(url); }

void Window::Show() {
  post([this] {
    if (w->window) gtk_window_present(GTK_WINDOW(w->window));
  });
}

void Window::Hide() {
  post([this] {
    if (w->window) gtk_widget_hide(w->window);
  });
}

void Window::Unminimise() {
  post([this] {
    if (w->window) gtk_window_deiconify(GTK_WINDOW(w->window));
  });
}

void Window::SetAlwaysOnTop(bool on) {
  post([this, on] {
    if (w->window) gtk_window_set_keep_above(GTK_WINDOW(w->window), on ? TRUE : FALSE);
  });
}

void Window::SetSize(int width, int height) {
  post([this, width, height] {
    if (!w->window) return;
    w->width = width;
    w->height = height;
    // The geometry hints are updated before resizing, because a fixed-size window's old hints
    // would hold it at the old size.
    fixSize(w->window, width, height, options.resizable);
    gtk_window_resize(GTK_WINDOW(w->window), width, height);
  });
}

namespace {

GdkMonitor* windowMonitor(GtkWidget* window) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  // Falls back to the primary monitor and then to the first one, so a hidden or unplaced window
  // still gets a monitor.
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  return monitor;
}

}  // namespace

void Window::Center() {
  post([this] {
    if (!w->window) return;
    GdkMonitor* monitor = windowMonitor(w->window);
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    // Centres the stored size in the work area, clamped to the area's top-left corner when the
    // window is larger than the area.
    gtk_window_move(GTK_WINDOW(w->window), area.x + std::max(0, (area.width - w->width) / 2),
                    area.y + std::max(0, (area.height - w->height) / 2));
  });
}

base::Result<std::vector<Screen>> Window::Screens() {
  auto list = [this]() -> base::Result<std::vector<Screen>> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return base::Fail("no display");
    GdkMonitor* holder = windowMonitor(w->window);
    std::vector<Screen> screens;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle geometry;
      // Monitor geometry is in GTK's logical pixels, which follow the scale factor like
      // device-independent pixels.
      gdk_monitor_get_geometry(monitor, &geometry);
      screens.push_back({.HoldsWindow = monitor == holder, .Height = geometry.height});
    }
    return screens;
  };
  // On the main thread the list is built directly; posting and then waiting there would block
  // forever, because drain could not run.
  if (onMainThread()) return list();
  auto promise = std::make_shared<std::promise<base::Result<std::vector<Screen>>>>();
  std::future<base::Result<std::vector<Screen>>> answer = promise->get_future();
  post([promise, list] { promise->set_value(list()); });
  try {
    // If the loop has ended, post drops the task, and the promise is destroyed unset; get then
    // throws broken_promise, which is reported as a closed window.
    return answer.get();
  } catch (const std::future_error&) {
    return base::Fail("the window has closed");
  }
}

void Window::Quit() {
  // Posted so that close, and with it gtk_main_quit, runs on the main thread whichever thread
  // calls Quit.
  post([this] { close(); });
}

}  // namespace borvanek::shell::gtk
