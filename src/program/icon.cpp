// The program's icon file, pulled in by the assembler from assets/icons/app.ico (made by
// scripts/make-icons).
#include "base/embed.h"
#include "program/wiring.h"

BORVANEK_EMBED(borvanek_app_icon, BORVANEK_APP_ICON);

namespace borvanek::program {

std::span<const std::uint8_t> appIcon() { return BORVANEK_EMBEDDED(borvanek_app_icon); }

}  // namespace borvanek::program
