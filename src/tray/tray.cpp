#include "tray/tray.h"

#include "base/text.h"

namespace borvanek::tray {

namespace {

enum Click { kToggle, kOpen, kQuit };

constexpr std::string_view kTooltipPrefix = "Борванек — ";

bool active(std::string_view status) { return status == "connected" || status == "connecting"; }

}  // namespace

std::string lower(std::string_view text) {
  if (text.empty()) return "";
  base::Decoded first = base::DecodeRune(text);
  // A broken first byte is left as it is rather than turned into U+FFFD.
  if (first.rune == base::kReplacementChar) return std::string(text);
  std::string out;
  base::AppendUTF8(out, base::ToLower(first.rune));
  out.append(text.substr(first.size));
  return out;
}

Tray::Tray(std::shared_ptr<Service> s, Actions a) : service(std::move(s)), actions(std::move(a)) {
  if (!actions.spawn) {
    actions.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  }
}

Tray::~Tray() {
  if (!thread.joinable()) return;
  // The thread uses this object, so it ends before the object does: a tray that never became
  // ready is closed here (its ready callback, should it still come, does nothing), and the
  // service is asked to quit now if nobody did.
  bool ask;
  {
    std::lock_guard lock(trayMu);
    closed = true;
    ask = !quitAsked;
    quitAsked = true;
  }
  {
    std::lock_guard lock(clicksMu);
    clicksClosed = true;
  }
  clicksCv.notify_all();
  if (ask) service->Quit();
  thread.join();
}

void Tray::Start() {
  // The thread keeps its own reference: a service that never became ready may outlive the tray.
  thread = std::thread([this, svc = service] { svc->Run([this] { ready(); }); });
}

void Tray::pushClick(int item) {
  {
    std::lock_guard lock(clicksMu);
    if (clicksClosed) return;
    clicks.push_back(item);
  }
  clicksCv.notify_one();
}

void Tray::ready() {
  {
    std::lock_guard lock(trayMu);
    if (closed) return;
  }
  service->SetIcon(iconIdle());
  service->SetTooltip("Борванек — отключено");
  int status = service->AddItem("Отключено", [] {});
  service->SetItem(status, "Отключено", true);
  int toggle = service->AddItem("Подключить", [this] { pushClick(kToggle); });
  service->AddItem("Открыть Борванек", [this] { pushClick(kOpen); });
  service->AddSeparator();
  service->AddItem("Выход", [this] { pushClick(kQuit); });
  service->OnLeftClick([this] { actions.show(); });

  bool pending;
  View last;
  {
    std::lock_guard lock(trayMu);
    trayReady = true;
    statusItem = status;
    toggleItem = toggle;
    pending = trayPending;
    last = trayLastView;
  }
  if (pending) Update(last);
  clickLoop();
}

void Tray::clickLoop() {
  for (;;) {
    int click;
    {
      std::unique_lock lock(clicksMu);
      clicksCv.wait(lock, [this] { return clicksClosed || !clicks.empty(); });
      if (clicks.empty()) return;  // the tray was quit
      click = clicks.front();
      clicks.pop_front();
    }
    switch (click) {
      case kToggle:
        actions.spawn(actions.toggle);
        break;
      case kOpen:
        actions.show();
        break;
      case kQuit: {
        // No click is served after "Выход".
        std::lock_guard lock(clicksMu);
        clicksClosed = true;
        clicks.clear();
      }
        actions.quit();
        return;
    }
  }
}

void Tray::Update(const View& view) {
  std::lock_guard lock(trayMu);
  trayLastView = view;
  trayPending = true;
  if (!trayReady || quitAsked) return;

  bool on = active(view.status);
  service->SetIcon(view.status == "connected" ? iconConnected() : iconIdle());
  service->SetTooltip(std::string(kTooltipPrefix) + lower(view.statusText));
  service->SetItem(statusItem, view.statusText, true);
  bool enabled = view.canConnect || on;
  service->SetItem(toggleItem, on ? "Отключить" : "Подключить", !enabled);
}

void Tray::Quit() {
  {
    std::lock_guard lock(trayMu);
    if (!trayReady || quitAsked) return;
    quitAsked = true;
  }
  {
    std::lock_guard lock(clicksMu);
    clicksClosed = true;
  }
  clicksCv.notify_all();
  service->Quit();
}

}  // namespace borvanek::tray
