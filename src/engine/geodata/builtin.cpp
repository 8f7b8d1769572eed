#include "engine/geodata/builtin.h"

#include "base/embed.h"

// The committed data files, pulled in by the assembler (paths from the build).
BORVANEK_EMBED(borvanek_geoip, BORVANEK_GEOIP_PATH);
BORVANEK_EMBED(borvanek_geosite, BORVANEK_GEOSITE_PATH);

namespace borvanek::engine::geodata {

std::span<const std::uint8_t> BuiltinGeoIP() { return BORVANEK_EMBEDDED(borvanek_geoip); }

std::span<const std::uint8_t> BuiltinGeoSite() { return BORVANEK_EMBEDDED(borvanek_geosite); }

}  // namespace borvanek::engine::geodata
