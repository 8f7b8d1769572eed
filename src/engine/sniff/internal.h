// Shared between the TLS and QUIC sniffers.
#pragma once

#include <cstdint>
#include <span>

#include "engine/sniff/sniff.h"

namespace borvanek::engine::sniff {

// The server name in a complete ClientHello body (after the 4-byte handshake header).
Result ParseClientHello(std::span<const std::uint8_t> body);

}  // namespace borvanek::engine::sniff
