// The geodata files built into the program (assets/geoip.dat and assets/geosite.dat of the
// source tree, embedded at build time).
#pragma once

#include <cstdint>
#include <span>

namespace borvanek::engine::geodata {

std::span<const std::uint8_t> BuiltinGeoIP();
std::span<const std::uint8_t> BuiltinGeoSite();

}  // namespace borvanek::engine::geodata
