// The proxy engine as the rest of the program sees it. In calling order:
//
//   1. Name the folder that holds "geoip.dat" and "geosite.dat": as Create's parameter, or else
//      in the environment variable kAssetsVariable, set before the program starts any thread
//      (without either the files built into the program are used).
//   2. Load(text): the configuration document -> a loaded configuration, or an error.
//   3. Create(config, folder): -> an instance, or an error. Nothing on the machine changes yet.
//   4. instance->Start(): creates the adapter, gives it its addresses and routes, starts the
//      traffic and returns once it flows. A failure for lack of rights says "access is denied".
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

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/config/config.h"

namespace borvanek::engine {

// Name of the asset-location environment variable.
inline constexpr char kAssetsVariable[] = "BORVANEK_ASSETS";

using Config = config::Config;

base::Result<Config> Load(std::string_view text);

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
};

// assets: the folder of the data files; empty takes the one kAssetsVariable names, if any.
base::Result<std::unique_ptr<Instance>> Create(Config config,
                                               const std::filesystem::path& assets = {});

// Check judges the outbounds of a loaded configuration exactly as Start does (the same function
// decides whether each is usable and whether the start can go on without it), touching nothing
// on the machine: the error a start would stop with, if any.
base::Status Check(const Config& config);

}  // namespace borvanek::engine
