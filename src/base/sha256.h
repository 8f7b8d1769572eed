/*
 * SHA-256 over any bytes, returning the 32 raw digest bytes.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace borvanek::base {

using Digest256 = std::array<std::uint8_t, 32>;

Digest256 SHA256(std::string_view data);

}  // namespace borvanek::base
