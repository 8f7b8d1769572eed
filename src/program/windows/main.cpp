// Borvanek on Windows: one elevated process that loads the state, creates the application
// object, starts the tray and runs the WebView2 window until the program ends. The engine runs
// in this process (tunnel/inprocess.cpp).
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/embed.h"
#include "base/file.h"
#include "platform/platform.h"
#include "platform/windows/windows.h"
#include "program/run.h"
#include "shell/webview2/webview2.h"
#include "store/store.h"
#include "tray/notifyicon/notifyicon.h"

// The WebView2 loader, built in and written beside the program like wintun.dll, so that the
// program stays one file.
BORVANEK_EMBED(borvanek_webview2_loader, BORVANEK_WEBVIEW2_LOADER);

using namespace borvanek;

namespace {

// Puts the loader beside the executable (where the program was started from), or, when that
// folder cannot be written, into the per-user folder.
std::filesystem::path placeLoader() {
  auto bytes = BORVANEK_EMBEDDED(borvanek_webview2_loader);
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::vector<std::filesystem::path> folders;
  if (auto exe = platform::ExecutablePath()) folders.push_back(exe->parent_path());
  folders.push_back(store::Dir());
  for (const auto& folder : folders) {
    std::filesystem::path file = folder / "WebView2Loader.dll";
    if (base::WriteFileIfChanged(file, text, 0644)) return file;
  }
  return folders.back() / "WebView2Loader.dll";
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // The manifest asks for administrator rights; a start without them (elevation turned off)
  // is told why connecting will fail, and the window still opens.
  if (!platform::windows::IsElevated()) {
    platform::windows::ShowWarning(platform::windows::kNoAdminRights);
  }
  shell::webview2::Options o;
  o.iconResource = 1;
  o.loader = placeLoader();
  return program::Run<shell::webview2::Window>(std::move(o), tray::NewNotifyIconService(),
                                               platform::windows::Arguments(),
                                               program::Terminate::kQuitHere);
}
