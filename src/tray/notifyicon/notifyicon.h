// The Windows tray-icon service: a notification-area icon (Shell_NotifyIcon) with a pop-up menu,
// run by a hidden window and a message loop on the service's own thread.
#pragma once

#include <memory>

#include "tray/service.h"

namespace borvanek::tray {

// Every change is carried out on the service's thread (the one that calls Run); calls from other
// threads are queued for it. The icon comes back when Explorer restarts.
std::shared_ptr<Service> NewNotifyIconService();

}  // namespace borvanek::tray
