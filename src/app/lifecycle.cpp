// Connecting, disconnecting, and the choices a running tunnel is built from.
#include <algorithm>
#include <map>
#include <set>

#include "app/app.h"
#include "base/path.h"
#include "base/text.h"
#include "engineconf/engineconf.h"

namespace borvanek::app {

namespace {

constexpr std::uintmax_t kMaxLogSize = 4 * 1024 * 1024;

constexpr char kEngineFailed[] =
    "VPN отключился из-за внутренней ошибки: трафик перестал проходить через сервер. "
    "Подключитесь снова.";

// Equal field by field, lists element by element; an absent list equals an empty one.
bool sameOptions(const model::Options& a, const model::Options& b) {
  return a.SplitTunnelEnabled == b.SplitTunnelEnabled &&
         a.RussianSitesDirect == b.RussianSitesDirect &&
         model::Items(a.ExcludedServices) == model::Items(b.ExcludedServices) &&
         model::Items(a.DirectDomains) == model::Items(b.DirectDomains) &&
         model::Items(a.ProxyDomains) == model::Items(b.ProxyDomains) && a.BlockAds == b.BlockAds &&
         a.MTU == b.MTU && a.LogLevel == b.LogLevel;
}

// Which server each proxy outbound of the configuration carries: "proxy" for one server,
// "proxy-N" in list order over the servers the builder can use for several.
std::map<std::string, std::string> outboundTags(const std::vector<model::ProxyNode>& nodes,
                                                const model::Options& options) {
  std::map<std::string, std::string> tags;
  if (nodes.size() == 1) {
    tags["proxy"] = nodes.front().ID;
    return tags;
  }
  for (const model::ProxyNode& n : nodes) {
    if (!engineconf::JSON({n}, options, engineconf::WindowsTun(""))) continue;
    tags["proxy-" + std::to_string(tags.size())] = n.ID;
  }
  return tags;
}

void removeAll(model::OptionalList& list, std::string_view value) {
  if (!list) return;
  std::erase(*list, value);
}

}  // namespace

void trimLog(const std::filesystem::path& path) {
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (!ec && size > kMaxLogSize) std::filesystem::remove(path, ec);
}

std::unique_lock<std::mutex> App::takeOp() {
  std::unique_lock lock(op, std::try_to_lock);
  if (!lock.owns_lock()) {
    if (deps.onOpWait) deps.onOpWait();
    lock.lock();
  }
  return lock;
}

void App::connect() {
  std::unique_lock opLock = takeOp();
  std::vector<model::ProxyNode> nodes;
  model::Options options;
  {
    std::lock_guard lock(mu);
    if (isActive(status)) return;
    nodes = model::ConnectionNodes(state);
    options = state.Options;
  }
  if (nodes.empty()) {
    setError("Сначала выберите сервер.");
    return;
  }
  std::filesystem::path log = logPath();
  base::Result<std::string> config =
      engineconf::JSON(nodes, options, engineconf::WindowsTun(base::PathToUTF8(log)));
  if (!config) {
    setError(config.error().message);
    return;
  }
  std::uint64_t run;
  {
    std::lock_guard lock(mu);
    status = kConnecting;
    errorText.clear();
    run = ++runs;
  }
  emit();

  // Runs on the engine's thread, which must not wait: the work goes to a task of its own,
  // which queues on `op` behind this connect if the engine dies at once.
  auto onFailure = [sink = failureSink, run](std::string cause) {
    std::lock_guard lock(sink->mu);
    if (App* app = sink->app) {
      app->Spawn(
          [app, run, cause = std::move(cause)](std::stop_token) { app->engineFailed(run, cause); });
    }
  };
  trimLog(log);
  std::uint64_t generation = 0;
  std::vector<model::ProxyNode> runningNodesCopy = nodes;
  base::Status started = deps.tunnel->PrepareAssets(deps.dir / "assets");
  if (started) started = deps.tunnel->Start(*config, std::move(onFailure));
  {
    std::lock_guard lock(mu);
    if (!started) {
      status = kDisconnected;
      errorText = "Не удалось подключиться к серверу.\n\n" + started.error().message;
    } else {
      status = kConnected;
      runningNodes = std::move(nodes);
      live = {};
      live.connectedAt = deps.now();
      generation = ++liveGeneration;
    }
  }
  emit();
  if (started) startLive(generation, outboundTags(runningNodesCopy, options));
}

void App::disconnect() {
  std::unique_lock opLock = takeOp();
  {
    std::lock_guard lock(mu);
    if (!isActive(status)) return;
    status = kDisconnecting;
    ++liveGeneration;  // the figures' task ends before the engine goes
  }
  emit();
  base::Status stopped = deps.tunnel->Stop();
  {
    std::lock_guard lock(mu);
    status = kDisconnected;
    runningNodes.clear();
    live = {};
    ++liveGeneration;
    if (!stopped) errorText = "VPN остановлен с ошибкой: " + stopped.error().message;
  }
  emit();
}

void App::engineFailed(std::uint64_t run, const std::string& cause) {
  std::unique_lock opLock = takeOp();
  {
    std::lock_guard lock(mu);
    // A disconnect or a later connect has already replaced the engine that failed.
    if (run != runs || status != kConnected) return;
    status = kDisconnecting;
    ++liveGeneration;  // no figures from a dead engine
  }
  emit();
  // The dead engine's adapter still holds the routes (nothing leaks, but nothing flows):
  // close it so that the machine's own connection works again.
  base::Status stopped = deps.tunnel->Stop();
  {
    std::lock_guard lock(mu);
    status = kDisconnected;
    runningNodes.clear();
    live = {};
    errorText = std::string(kEngineFailed) + "\n\n" + cause;
    if (!stopped) errorText += "\n\nVPN остановлен с ошибкой: " + stopped.error().message;
  }
  emit();
}

void App::Toggle() {
  bool active;
  {
    std::lock_guard lock(mu);
    active = isActive(status);
  }
  if (active) {
    disconnect();
  } else {
    connect();
  }
}

void App::reconnectIfActive() {
  bool active;
  {
    std::lock_guard lock(mu);
    active = isActive(status);
  }
  if (!active) return;
  // Between the old engine's removal and the new one's start no packet may go out directly.
  std::shared_ptr<void> hold = deps.tunnel->Hold();
  disconnect();
  connect();
}

void App::Select(std::string_view id) {
  {
    std::lock_guard lock(mu);
    if (!model::IsAutoActive(state)) {
      const model::ProxyNode* selected = model::SelectedNode(state);
      if (selected && selected->ID == id) return;
    }
    state.SelectedNodeID = std::string(id);
    state.AutoSelect = false;
    persistLocked();
  }
  emit();
  reconnectIfActive();
}

void App::SelectAuto() {
  {
    std::lock_guard lock(mu);
    if (model::IsAutoActive(state)) return;
    state.AutoSelect = true;
    persistLocked();
  }
  emit();
  reconnectIfActive();
}

void App::RemoveNode(std::string_view id) {
  {
    std::lock_guard lock(mu);
    std::size_t removed =
        std::erase_if(state.Nodes, [&](const model::ProxyNode& n) { return n.ID == id; });
    if (removed == 0) return;  // nothing to change: no save, no event
    if (state.SelectedNodeID == id && !state.Nodes.empty()) {
      state.SelectedNodeID = state.Nodes.front().ID;
    }
    persistLocked();
  }
  emit();
  // No reconnect: a running tunnel keeps its servers until the next connect.
}

void App::updateOptions(const std::function<void(model::Options&)>& change) {
  {
    std::lock_guard lock(mu);
    model::Options before = state.Options;
    change(state.Options);
    if (sameOptions(before, state.Options)) return;
    persistLocked();
  }
  emit();
  // The bound call returns at once; the reconnect queues on `op` in its own task.
  Spawn([this](std::stop_token) { reconnectIfActive(); });
}

void App::SetBlockAds(bool flag) {
  updateOptions([flag](model::Options& o) { o.BlockAds = flag; });
}

void App::SetSplitTunnel(bool flag) {
  updateOptions([flag](model::Options& o) { o.SplitTunnelEnabled = flag; });
}

void App::SetProxyDomains(std::string_view text) {
  std::vector<std::string> domains;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = base::TrimSpace(text.substr(start, end - start));
    if (!piece.empty()) domains.emplace_back(piece);
    start = end + 1;
  }
  updateOptions([&domains](model::Options& o) { o.ProxyDomains = std::move(domains); });
}

void App::SetExclusions(bool russian, std::optional<std::vector<std::string>> services,
                        std::optional<std::vector<std::string>> sites) {
  updateOptions([&](model::Options& o) {
    std::set<std::string> before;
    for (const ExclusionView& row : exclusions(o)) before.insert(row.ID);
    o.RussianSitesDirect = russian;
    o.ExcludedServices = services ? std::move(*services) : std::vector<std::string>{};
    o.DirectDomains = sites ? std::move(*sites) : std::vector<std::string>{};
    // Adding an exclusion switches the exclusions on; removing one never switches them off.
    for (const ExclusionView& row : exclusions(o)) {
      if (!before.contains(row.ID)) o.SplitTunnelEnabled = true;
    }
  });
}

void App::RemoveExclusion(std::string_view id) {
  updateOptions([id](model::Options& o) {
    if (id == "ru") {
      o.RussianSitesDirect = false;
    } else if (id.starts_with("service:")) {
      removeAll(o.ExcludedServices, id.substr(8));
    } else if (id.starts_with("site:")) {
      removeAll(o.DirectDomains, id.substr(5));
    }
  });
}

}  // namespace borvanek::app
