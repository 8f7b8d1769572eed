// Borvanek on Linux: the GTK window and the AppIndicator tray; the engine runs in the privileged
// helper (tunnel/client.cpp).
#include <string>
#include <utility>
#include <vector>

#include "program/run.h"
#include "shell/gtk/gtk.h"
#include "tray/appindicator/appindicator.h"

using namespace borvanek;

int main(int argc, char** argv) {
  shell::gtk::Options o;
  o.icon = program::appIcon();
  return program::Run<shell::gtk::Window>(std::move(o), tray::NewAppIndicatorService(),
                                          std::vector<std::string>(argv + 1, argv + argc),
                                          program::Terminate::kQuitInTask);
}
