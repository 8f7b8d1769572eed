// The tunnel runtime of the Windows program: one elevated process that runs the engine itself.
#include "tunnel/internal.h"
#include "tunnel/local.h"
#include "tunnel/tunnel.h"

namespace borvanek::tunnel {

base::Status Start(const std::string& configuration) {
  return local::Start(configuration, preparedAssets());
}

base::Status Stop() { return local::Stop(); }

base::Result<std::unique_ptr<Hold>> HoldTraffic() { return local::HoldTraffic(); }

}  // namespace borvanek::tunnel
