// Moving a relay's bytes between two kernel sockets without bringing them up to the engine.
#pragma once

#include <functional>

#include "engine/transport/stream.h"

namespace borvanek::engine::transport {

// Moves bytes from `from` to `to` inside the kernel until `from` ends, calling `moved` with
// each chunk's size; true once `from` ended. Where the system cannot (no splice), returns false
// at once and the caller copies. Failures throw, as the streams' own reads and writes do.
Task<bool> Splice(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                  std::function<void(size_t)> moved);

}  // namespace borvanek::engine::transport
