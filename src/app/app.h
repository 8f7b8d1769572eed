// The application object: it owns the stored state, the connection status, the busy flag of an
// import, the error shown to the user and the server list the running tunnel was built from.
// Every change takes the lock `mu`, changes the state, saves it, releases the lock and sends the
// whole view to the page as the "state" event. Connect and disconnect are serialised by `op`,
// which is always taken before `mu`. `mu` is never held across a fetch, the configuration
// build, a tunnel call or an emit, so the view stays live while those run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/view.h"
#include "base/error.h"
#include "base/time.h"
#include "model/model.h"
#include "shell/shell.h"
#include "subscription/subscription.h"

namespace borvanek::app {

// The most servers kept from one subscription; a longer list keeps its first ones. Providers
// list tens to a few hundred; past this a list only costs: megabytes of state and view on every
// change, and rounds of latency probes that take many minutes.
inline constexpr std::size_t kMaxServers = 1000;

// The tunnel runtime as a connection needs it. The real one runs the in-process engine; tests
// give one they control.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Writes the engine's data files into the folder.
  virtual base::Status PrepareAssets(const std::filesystem::path& folder) = 0;
  // Starts the engine from its configuration text, replacing one that still runs. The error's
  // text is meant for the user. Should the engine started here die later on its own,
  // onFailure gets the cause, at most once, from the engine's own thread; it must return
  // promptly and must not call back into the tunnel.
  virtual base::Status Start(const std::string& configuration,
                             std::function<void(std::string cause)> onFailure) = 0;
  // Stops the running engine, if any.
  virtual base::Status Stop() = 0;
  // Keeps every packet inside the tunnel (or the machine) until the result is released, also
  // while no engine runs: a reconnect holds across its disconnect and connect. Null when
  // nothing can be held.
  virtual std::shared_ptr<void> Hold() { return nullptr; }

  // What the running engine has counted. Cheap: called once a second while connected.
  struct Figures {
    bool counted = false;           // false: this tunnel counts nothing, the rest means nothing
    std::int64_t up = 0, down = 0;  // bytes through the proxy since the start
    // Time since the last exchange that got an answer through the proxy; negative: none yet.
    std::chrono::milliseconds idle{-1};
    std::string outbound;  // the proxy outbound's tag that new connections take now
  };
  virtual Figures Counters() { return {}; }
  // Asks the running server for an answer now (bounded by a few seconds); an error when it
  // gave none.
  virtual base::Status Check() { return {}; }
  // Measures each configuration's server (one per configuration) along its real path, a few at
  // a time: the answer time, or nullopt for no answer. Does not touch a running engine. An
  // empty result: this tunnel cannot measure (nothing is shown then).
  virtual std::vector<std::optional<std::chrono::milliseconds>> Measure(
      const std::vector<std::string>& configurations) {
    (void)configurations;
    return {};
  }
};

// Fetches a subscription (subscription::Fetch, or the same against a test server).
using Fetcher = std::function<subscription::Outcome<subscription::Result>(
    const subscription::Limit&, std::string_view)>;

// What the application works with besides its state. Empty members take the program's own.
struct Deps {
  std::filesystem::path dir;        // per-user folder; empty: store::Dir()
  std::shared_ptr<Tunnel> tunnel;   // required
  Fetcher fetch;                    // empty: subscription::Fetch with the built-in servers
  std::function<base::Time()> now;  // empty: base::Now
  // Gets every view sent to the page, in order. Later events wait while it runs, so it must
  // return promptly and never call the application's methods itself (a tray queues the view).
  std::function<void(const View&)> updateTray;                   // empty: no tray
  std::function<void(const std::filesystem::path&)> openFolder;  // empty: nothing to open with
  // Called when a connect or disconnect must wait for another one still running (tests use it
  // to know that a call has queued).
  std::function<void()> onOpWait;
  // How long a server may give no answer before a failed check marks it silent; zero: 20 s.
  std::chrono::milliseconds silence{0};
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Hands over the window shell once it has started; until then nothing is emitted.
  void AttachShell(shell::Shell* ctx);

  // Bound methods, by the names the page calls.
  static app::Catalog Catalog();
  void DismissError();
  std::string Import(std::string_view text);
  static bool IsValidInput(std::string_view text);
  static std::string NormalizeEntry(std::string_view text);
  void OpenLogs();
  void OpenURL(std::string_view text);
  void Quit();
  std::string Refresh();
  void RefreshIfStale();
  void RemoveExclusion(std::string_view id);
  void RemoveNode(std::string_view id);
  void Select(std::string_view id);
  void SelectAuto();
  void SetBlockAds(bool flag);
  void SetExclusions(bool russian, std::optional<std::vector<std::string>> services,
                     std::optional<std::vector<std::string>> sites);
  void SetProxyDomains(std::string_view text);
  void SetSplitTunnel(bool flag);
  View State();
  void Toggle();
  // Version, status, last error and the end of the engine log, for support; never a credential.
  std::string Diagnostics();
  // Measures every usable server's answer time in the background; the view shows them.
  void MeasureLatency();
  // Whether the window can be seen: the live figures are sent only then.
  void SetVisible(bool visible);

  // One deep link ("borvanek://...?key=KEY"): imports the key and connects. Start-up and the
  // second-instance handler call it in a background task.
  void openURL(std::string_view link);

  // Runs a task in the background. The task's stop token is requested when the application is
  // destroyed, and the destructor waits for every task.
  void Spawn(std::function<void(std::stop_token)> task);
  // Waits until every background task has ended (tasks they start included). Not to be called
  // from a background task, which would wait for itself.
  void WaitBackground();

  // Read by the window's close hook.
  bool Quitting();

 private:
  friend std::unique_ptr<App> NewApp(model::AppState state, Deps deps);
  App(model::AppState state, Deps deps);

  void emit();
  void persistLocked();
  void setError(std::string text);
  View viewLocked();

  void connect();
  void disconnect();
  // The engine of connect number `run` died on its own: close it and say so.
  void engineFailed(std::uint64_t run, const std::string& cause);
  void reconnectIfActive();
  void updateOptions(const std::function<void(model::Options&)>& change);

  std::optional<base::Error> loadSubscription(std::string_view text);
  void applyServerChanges();

  std::filesystem::path logPath() const;
  std::unique_lock<std::mutex> takeOp();
  void startLive(std::uint64_t generation, std::map<std::string, std::string> tags);

  std::atomic<shell::Shell*> ctx{nullptr};
  std::mutex mu;
  model::AppState state;
  Status status{kDisconnected};
  bool busy = false;
  std::string errorText;
  std::vector<model::ProxyNode> runningNodes;
  std::uint64_t runs = 0;  // connects so far: tells a failure of the current engine from an old one
  bool quitting = false;
  std::mutex op;

  // Live figures of the running connection and measured answer times (both under `mu`).
  LiveFigures live;
  std::uint64_t liveGeneration = 0;  // a new connection (or none) ends the old figures' task
  bool visible = true;
  Latencies latencies;
  bool measuring = false;

  // Events leave in the order their views were built: without this, two changes emitted at
  // once could deliver the older view last and leave the page showing it. Taken before `mu`.
  std::mutex emitMu;

  Deps deps;

  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu;  // guards tasks only; never held while taking another lock
  std::list<Task> tasks;
  std::stop_source stopping;  // requested by the destructor: ends fetches and task loops

  // Where an engine's failure handler finds the application; emptied by the destructor, so a
  // failure reported while (or after) the application goes away is dropped.
  struct FailureSink {
    std::mutex mu;
    App* app = nullptr;
  };
  std::shared_ptr<FailureSink> failureSink = std::make_shared<FailureSink>();

  // Sends a connection's live figures once a second. Outside the background tasks that
  // WaitBackground waits for, since it runs as long as the connection; replaced (its stop
  // requested and joined) by the next connect, stopped by the destructor. Only connect, under
  // `op`, and the destructor touch it; declared last so that it ends before anything it uses.
  std::jthread liveTask;
};

// A new application object over the given state, status "disconnected".
std::unique_ptr<App> NewApp(model::AppState state, Deps deps);

// Keeps the engine log from growing without end: deleted when larger than 4 MiB.
void trimLog(const std::filesystem::path& path);

}  // namespace borvanek::app
