// The tray's two icon files, pulled in by the assembler from assets/icons (made by
// scripts/make-icons), so the program needs no file at run time.
#include "base/embed.h"
#include "tray/tray.h"

BORVANEK_EMBED(borvanek_tray_connected, BORVANEK_TRAY_CONNECTED);
BORVANEK_EMBED(borvanek_tray_idle, BORVANEK_TRAY_IDLE);

namespace borvanek::tray {

std::span<const std::uint8_t> iconConnected() { return BORVANEK_EMBEDDED(borvanek_tray_connected); }

std::span<const std::uint8_t> iconIdle() { return BORVANEK_EMBEDDED(borvanek_tray_idle); }

}  // namespace borvanek::tray
