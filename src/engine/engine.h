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
// Load, Create, Start and Close are never called concurrently for one instance. The engine
// runs its traffic on one I/O thread of its own and writes its log to the configured file.
#pragma once

#include <filesystem>
#include <memory>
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
  // Idempotent; also run by the destructor.
  virtual base::Status Close() = 0;
};

// assets: the folder of the data files; empty takes the one kAssetsVariable names, if any.
base::Result<std::unique_ptr<Instance>> Create(Config config,
                                               const std::filesystem::path& assets = {});

}  // namespace borvanek::engine
