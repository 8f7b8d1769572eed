// The application object's common road: emit, save, errors, background tasks.
#include "app/app.h"

#include <cstdio>

#include "base/text.h"
#include "bypass/bypass.h"
#include "store/store.h"

namespace borvanek::app {

// Missing dependencies get defaults: the store directory, the real subscription fetch and the
// current time. Registering this object with failureSink lets failures reach it until the
// destructor clears the pointer.
App::App(model::AppState initial, Deps d) : state(std::move(initial)), deps(std::move(d)) {
  if (deps.dir.empty()) deps.dir = store::Dir();
  if (!deps.fetch) {
    deps.fetch = [](const subscription::Limit& limit, std::string_view text) {
      return subscription::Fetch(limit, text);
    };
  }
  if (!deps.now) deps.now = [] { return base::Now(); };
  failureSink->app = this;
}

std::unique_ptr<App> NewApp(model::AppState state, Deps deps) {
  return std::unique_ptr<App>(new App(std::move(state), std::move(deps)));
}

// Order matters. The sink is detached under its own mutex first, so nothing can call into a dying
// object. Then every spawned task's shared token is told to stop, liveTask is stopped and joined,
// and finally WaitBackground joins whatever tasks remain.
App::~App() {
  {
    std::lock_guard lock(failureSink->mu);
    failureSink->app = nullptr;
  }
  stopping.request_stop();
  if (liveTask.joinable()) {
    liveTask.request_stop();
    liveTask.join();
  }
  WaitBackground();
}

void App::AttachShell(shell::Shell* c) { ctx.store(c); }

// With no shell attached nothing is sent. emitMu keeps the snapshot and its send together, so two
// concurrent emits cannot deliver an older view after a newer one. mu is held only while the view
// is built, not during Emit or updateTray.
void App::emit() {
  shell::Shell* c = ctx.load();
  if (!c) return;
  std::lock_guard order(emitMu);
  View v;
  {
    std::lock_guard lock(mu);
    v = viewLocked();
  }
  c->Emit("state", Dump(ToJSON(v)));
  if (deps.updateTray) deps.updateTray(v);
}

// The caller holds mu. A failed save is only recorded in errorText; it is shown at the next emit.
void App::persistLocked() {
  if (base::Status saved = store::Save(state, deps.dir); !saved) {
    errorText = "Не удалось сохранить настройки: " + saved.error().message;
  }
}

// mu is released before emit because emit locks mu itself to build the view.
void App::setError(std::string text) {
  {
    std::lock_guard lock(mu);
    errorText = std::move(text);
  }
  emit();
}

// Live traffic figures are passed only while the status is active; otherwise the view gets a null
// pointer.
View App::viewLocked() {
  return BuildView({.state = state,
                    .status = status,
                    .busy = busy,
                    .errorText = errorText,
                    .now = deps.now(),
                    .live = isActive(status) ? &live : nullptr,
                    .latencies = &latencies,
                    .measuring = measuring});
}

View App::State() {
  std::lock_guard lock(mu);
  return viewLocked();
}

void App::DismissError() { setError(""); }

app::Catalog App::Catalog() { return BuildCatalog(); }

std::string App::NormalizeEntry(std::string_view text) {
  // Text that fails to normalise comes back as an empty string.
  return bypass::Normalize(text).value_or("");
}

bool App::IsValidInput(std::string_view text) {
  return subscription::IsKey(text) || subscription::IsLink(text);
}

void App::OpenURL(std::string_view text) {
  // Only web and messenger links: the page must not be able to start any other program.
  bool allowed =
      text.starts_with("https://") || text.starts_with("http://") || text.starts_with("tg://");
  if (!allowed) return;
  if (shell::Shell* c = ctx.load()) c->OpenURL(text);
}

// The directory is created first so the folder can be opened on a fresh install; a creation error
// is ignored through ec.
void App::OpenLogs() {
  std::error_code ec;
  std::filesystem::create_directories(deps.dir, ec);
  if (deps.openFolder) deps.openFolder(deps.dir);
}

// quitting is set under mu before disconnecting, so Quitting() already reports true while the
// disconnect runs.
void App::Quit() {
  {
    std::lock_guard lock(mu);
    quitting = true;
  }
  disconnect();
  if (shell::Shell* c = ctx.load()) c->Quit();
}

bool App::Quitting() {
  std::lock_guard lock(mu);
  return quitting;
}

// Every task receives a token from the shared stop source, so the destructor's request_stop
// reaches all of them. done is set after the task returns or throws, which means a reaped thread
// is joined without waiting.
void App::Spawn(std::function<void(std::stop_token)> task) {
  std::lock_guard lock(tasksMu);
  // Finished tasks are joined here, so a long-running program does not collect them.
  for (auto it = tasks.begin(); it != tasks.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::stop_token token = stopping.get_token();
  tasks.push_back({std::jthread([task = std::move(task), token, done] {
                     // An exception must not end the program through std::terminate.
                     try {
                       task(token);
                     } catch (const std::exception& e) {
                       std::fprintf(stderr, "borvanek: background task: %s\n", e.what());
                     } catch (...) {
                       std::fprintf(stderr, "borvanek: background task failed\n");
                     }
                     done->store(true);
                   }),
                   done});
}

// The list is swapped out so tasksMu is not held while joining; a task being joined can still call
// Spawn. The loop repeats until no task added meanwhile remains.
void App::WaitBackground() {
  for (;;) {
    std::list<Task> running;
    {
      std::lock_guard lock(tasksMu);
      running.swap(tasks);
    }
    if (running.empty()) return;
    for (Task& t : running) t.thread.join();
  }
}

std::filesystem::path App::logPath() const { return deps.dir / "engine.log"; }

}  // namespace borvanek::app
