// Tunnel runtime: puts the engine's data files on disk and runs at most one engine instance,
// turning start failures into Russian messages that tell the user what to do.
//
// Who owns the engine depends on the platform. On Windows the program is one elevated process
// and runs the engine itself. On Linux the program holds no extra rights: a small privileged
// helper (borvanek-helper) owns the engine, and Start, Stop and Hold ask it over its Unix
// socket. tunnel/local.h is the in-process runtime both of them use.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace borvanek::tunnel {

// Names the assets folder in the engine's environment variable. Call it once, before the
// program starts any thread: the variable is never changed afterwards (setenv is not safe
// while other threads read the environment).
base::Status NameAssets(const std::filesystem::path& folder);

// Writes geoip.dat and geosite.dat (built into the program) into folder, creating it, and
// remembers it for the next in-process start. Folder and file errors come back with the
// system's text.
base::Status PrepareAssets(const std::filesystem::path& folder);

// Starts the engine from the configuration text, replacing an instance that still runs.
// Returns once traffic flows; the error's text is meant for the user. Should the instance
// started here die later on its own, onFailure gets the cause (English, for after a sentence of
// the caller's), at most once and on a thread of the runtime's own: it must return promptly and
// must not call Start or Stop itself. On Linux the helper reports the death on the start's
// connection, and a helper that goes away (its engine with it) counts as one.
base::Status Start(const std::string& configuration,
                   std::function<void(std::string cause)> onFailure = {});

// Closes the running instance, if any, and returns its close error.
base::Status Stop();

// What the running engine has carried through its proxy servers.
struct Figures {
  bool counted = false;  // false: no engine runs (the rest means nothing)
  std::int64_t up = 0, down = 0;
  // Since bytes last came back through a proxy server; negative: not yet.
  std::chrono::milliseconds idle{-1};
  std::string outbound;  // the proxy outbound new connections take now
};
// Cheap: meant to be asked about once a second.
Figures Counters();

// Asks the running engine's server for an answer now; returns within a few seconds, with an
// error (English, for the log) when it gave none or no engine runs.
base::Status Check();

// Each configuration's server's answer time along its real path (nullopt: no answer), measured
// a few at a time beside a running engine, which it neither uses nor disturbs. May take a while
// for a long list: call it off the user interface's thread. Empty when nothing can measure.
std::vector<std::optional<std::chrono::milliseconds>> Measure(
    const std::vector<std::string>& configurations);

// Keeps every packet inside the tunnel, or inside the machine, while the hold lives: nothing
// leaves but the adapter's and the engine's own traffic, also while no adapter exists. A
// reconnect holds across its stop and start. Releasing is destroying the result.
class Hold {
 public:
  virtual ~Hold() = default;
};
base::Result<std::unique_ptr<Hold>> HoldTraffic();

}  // namespace borvanek::tunnel
