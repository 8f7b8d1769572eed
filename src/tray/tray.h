// The notification-area icon: it mirrors the connection status and offers connect or
// disconnect, open and quit without the window. It runs the tray-icon service on a thread of its
// own; views that arrive before the service is ready are recorded, and the last one is applied
// when the menu exists.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "tray/service.h"

namespace borvanek::tray {

// What the tray reads of the application's view.
struct View {
  std::string status;  // "disconnected", "connecting", "connected", "disconnecting"
  std::string statusText;
  bool canConnect = false;
};

// What the menu does.
struct Actions {
  std::function<void()> toggle;  // connect or disconnect
  std::function<void()> show;    // bring the window up
  std::function<void()> quit;    // end the program
  // Runs a task in the background; empty: a detached thread. "Подключить" runs `toggle` in
  // one, so the menu never waits for a connection.
  std::function<void(std::function<void()>)> spawn;
};

// The two icon files of the tray, built into the program.
std::span<const std::uint8_t> iconConnected();
std::span<const std::uint8_t> iconIdle();

// The text with its first character lower-cased; "" stays "".
std::string lower(std::string_view text);

class Tray {
 public:
  Tray(std::shared_ptr<Service> service, Actions actions);
  // Ends the service's thread (asking the service to quit when nobody has) and waits for it.
  // Call it where the service's Quit can act: on its loop's thread or while the loop runs.
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Starts the service on a thread of its own and returns at once.
  void Start();
  // Records the view and, once the menu exists, shows it.
  void Update(const View& view);
  // Removes the icon, when it was ever shown. Safe to call more than once.
  void Quit();

 private:
  void ready();
  void clickLoop();
  void pushClick(int item);

  std::shared_ptr<Service> service;
  Actions actions;
  std::thread thread;

  std::mutex trayMu;
  bool trayReady = false;
  bool trayPending = false;
  View trayLastView;
  int statusItem = -1;
  int toggleItem = -1;
  bool quitAsked = false;
  bool closed = false;  // the tray is being destroyed: a late ready callback does nothing

  // Menu clicks, handed from the service to the click loop.
  std::mutex clicksMu;
  std::condition_variable clicksCv;
  std::deque<int> clicks;
  bool clicksClosed = false;
};

}  // namespace borvanek::tray
