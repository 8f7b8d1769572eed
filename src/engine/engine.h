// The proxy engine as the rest of the program sees it. In calling order:
//
//   1. Name the folder that holds "geoip.dat" and "geosite.dat": as Create's parameter, or else
//      in the environment variable kAssetsVariable, set before the program starts any thread
//      (without either the files built into the program are used).
//   2. Load(text): the configuration document -> a loaded configuration, or an error.
//   3. Create(config, folder): -> an instance, or an error. Nothing on the machine changes yet.
//   4. instance->Start(): creates the adapter, gives it its addresses and routes, starts the
//      traffic and returns once it flows: the server that new connections take (with a
//      balancer, at least one of its members) has carried a check (engine/check.h) within
//      kCheckTimeout; otherwise the start fails with one of the phrases below in its text. A
//      failure for lack of rights says "access is denied".
//   5. instance->Close(): stops the traffic and removes the adapter and its routes.
//
// Should a running instance stop carrying traffic on its own (its I/O loop failed), it logs
// the reason and calls the failure handler given by SetOnFailure. The adapter and its routes
// stay until Close, so nothing leaves outside the tunnel meanwhile; the owner is expected to
// Close the instance (and tell the user) from another thread.
//
// Load, Create, Start and Close are never called concurrently for one instance. The engine
// runs its traffic on one I/O thread of its own and writes its log to the configured file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/config/config.h"

namespace borvanek::engine {

// Name of the asset-location environment variable.
inline constexpr char kAssetsVariable[] = "BORVANEK_ASSETS";

using Config = config::Config;

base::Result<Config> Load(std::string_view text);

// How long a server has to carry a check: long enough for a distant server behind TLS and a
// slow DNS answer, short enough that a dead server fails a connect quickly.
inline constexpr std::chrono::milliseconds kCheckTimeout{5000};
// Checks running at once in Measure and among a balancer's members: each holds a socket.
inline constexpr std::size_t kMeasureAtOnce = 8;

// How a check failed (the start of its error text): nothing reachable answered in time; the
// server's port is closed; the server answered but did not carry the exchange (a wrong password
// or UUID, a rejected certificate, a broken transport); the machine has no network.
inline constexpr char kNoAnswer[] = "the server did not answer";
inline constexpr char kRefused[] = "the server refused the connection";
inline constexpr char kNotCarried[] = "the server did not carry the check";
inline constexpr char kOffline[] = "no network: the machine has no default route";
// A balancer's start fails with this, then each member's reason.
inline constexpr char kNoneAnswered[] = "no server of the balancer carried the check";

// What a running instance has carried through proxy servers (not what went direct, was blocked
// or answered by its own DNS).
struct Figures {
  std::int64_t up = 0, down = 0;  // payload bytes from and to the applications
  // When bytes last came back through a proxy server; nullopt: not yet.
  std::optional<std::chrono::steady_clock::time_point> answered;
  std::string outbound;  // the proxy outbound new connections take now; empty: none yet
};

class Instance {
 public:
  virtual ~Instance() = default;
  virtual base::Status Start() = 0;
  // Set before Start. Called at most once, on the engine's I/O thread, when the running
  // instance dies; reason is a short English text. The handler must return promptly and must
  // not call Close (which waits for that thread): hand the work to another thread.
  virtual void SetOnFailure(std::function<void(std::string reason)> onFailure) = 0;
  // Idempotent; also run by the destructor.
  virtual base::Status Close() = 0;
  // Any thread, cheap (a few atomic loads).
  virtual Figures Count() = 0;
  // Starts a check of the server new connections take now (as Start checks), without touching
  // the connections that run. The future's text is empty when it answered, else the reason;
  // it comes within kCheckTimeout. Any thread, but not concurrently with Close: the caller
  // serialises the call itself, not the wait (a Close meanwhile breaks the promise).
  virtual std::future<std::string> CheckNow() = 0;
};

// assets: the folder of the data files; empty takes the one kAssetsVariable names, if any.
base::Result<std::unique_ptr<Instance>> Create(Config config,
                                               const std::filesystem::path& assets = {});

// Check judges the outbounds of a loaded configuration exactly as Start does (the same function
// decides whether each is usable and whether the start can go on without it), touching nothing
// on the machine: the error a start would stop with, if any.
base::Status Check(const Config& config);

// For each configuration, how long its server (its first proxy outbound) took to carry a check,
// or nullopt for no answer within limit; at most atOnce checks run at once. Uses sockets of its
// own bound to the physical interface, so a running instance is neither used nor disturbed.
// Blocks the calling thread until every check has ended.
std::vector<std::optional<std::chrono::milliseconds>> Measure(
    const std::vector<Config>& configs, std::chrono::milliseconds limit = kCheckTimeout,
    std::size_t atOnce = kMeasureAtOnce);

}  // namespace borvanek::engine
