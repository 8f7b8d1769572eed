// What the tray needs of the system's tray-icon service. The Linux service is an Ayatana
// AppIndicator (tray/appindicator); tests use a fake one.
//
// Every operation may be called from any thread. Errors are not reported: the program runs on
// without a complete tray.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace borvanek::tray {

class Service {
 public:
  virtual ~Service() = default;

  // Runs the service on the calling thread until Quit. When the icon and its menu can be built,
  // `ready` is called once, on a thread of its own.
  virtual void Run(std::function<void()> ready) = 0;

  // The icon, from the bytes of an icon file (PNG images in a Windows icon file).
  virtual void SetIcon(std::span<const std::uint8_t> icon) = 0;
  virtual void SetTooltip(std::string_view text) = 0;

  // Appends a menu item (with an empty tooltip of its own); each click calls `clicked`. Returns
  // the handle SetItem takes.
  virtual int AddItem(std::string_view title, std::function<void()> clicked) = 0;
  virtual void SetItem(int item, std::string_view title, bool disabled) = 0;
  virtual void AddSeparator() = 0;

  // A left click on the icon (a right click opens the menu).
  virtual void OnLeftClick(std::function<void()> handler) = 0;

  // Removes the icon and ends Run. Asked once at most.
  virtual void Quit() = 0;
};

}  // namespace borvanek::tray
