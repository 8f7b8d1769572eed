// The tunnel runtime of the Windows program: one elevated process that runs the engine itself.
#include "tunnel/internal.h"
#include "tunnel/local.h"
#include "tunnel/tunnel.h"

namespace borvanek::tunnel {

base::Status Start(const std::string& configuration,
                   std::function<void(std::string cause)> onFailure) {
  return local::Start(configuration, preparedAssets(), std::move(onFailure));
}

base::Status Stop() { return local::Stop(); }

base::Result<std::unique_ptr<Hold>> HoldTraffic() { return local::HoldTraffic(); }

Figures Counters() { return local::Counters(); }

base::Status Check() { return local::Check(); }

std::vector<std::optional<std::chrono::milliseconds>> Measure(
    const std::vector<std::string>& configurations) {
  return local::Measure(configurations);
}

}  // namespace borvanek::tunnel
