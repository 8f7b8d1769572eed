// The Linux tray-icon service: an Ayatana AppIndicator (StatusNotifierItem), which desktop
// panels show with its menu.
#pragma once

#include <memory>

#include "tray/service.h"

namespace borvanek::tray {

// GTK allows one thread only, so every change is carried out on the thread that runs the GTK
// main loop (the window's); the service's own thread only waits for the tray to quit. Create
// it on that main thread, before the loop runs.
std::shared_ptr<Service> NewAppIndicatorService();

}  // namespace borvanek::tray
