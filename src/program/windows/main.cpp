// Borvanek on Windows: one elevated process that loads the state, creates the application
// object, starts the tray and runs the WebView2 window until the program ends. The engine runs
// in this process (tunnel/inprocess.cpp).
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/embed.h"
#include "base/file.h"
#include "platform/platform.h"
#include "platform/windows/windows.h"
#include "program/hooks.h"
#include "program/wiring.h"
#include "shell/webview2/webview2.h"
#include "store/store.h"
#include "tray/notifyicon/notifyicon.h"
#include "tray/tray.h"
#include "tunnel/tunnel.h"

// The WebView2 loader, built in and written beside the program like wintun.dll, so that the
// program stays one file.
BORVANEK_EMBED(borvanek_webview2_loader, BORVANEK_WEBVIEW2_LOADER);

using namespace borvanek;

namespace {

// Everything that lives as long as the program; see the Linux entry for the order.
struct Parts {
  std::unique_ptr<program::Program> program;
  std::unique_ptr<shell::webview2::Window> window;
  std::unique_ptr<tray::Tray> tray;
  std::unique_ptr<program::AppCore> core;
  std::unique_ptr<app::App> app;
};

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
  std::vector<std::string> args = platform::windows::Arguments();
  // The manifest asks for administrator rights; a start without them (elevation turned off)
  // is told why connecting will fail, and the window still opens.
  if (!platform::windows::IsElevated()) {
    platform::windows::ShowWarning(platform::windows::kNoAdminRights);
  }
  // Before any thread exists: the environment is never written again.
  (void)tunnel::NameAssets(store::Dir() / "assets");
  Parts p;

  // 1, 2: the stored state and the application object.
  app::Deps deps;
  deps.tunnel = program::RuntimeTunnel();
  deps.openFolder = [](const std::filesystem::path& folder) { platform::OpenFolder(folder); };
  deps.updateTray = [&p](const app::View& v) {
    p.tray->Update({.status = v.Status, .statusText = v.StatusText, .canConnect = v.CanConnect});
  };

  // 3: the tray, on a thread of its own.
  p.tray = std::make_unique<tray::Tray>(
      tray::NewNotifyIconService(),
      tray::Actions{
          .toggle = [&p] { p.app->Toggle(); },
          .show = [&p] { p.program->showWindow(); },
          .quit = [&p] { p.app->Quit(); },
          .spawn =
              [&p](std::function<void()> task) {
                p.app->Spawn([task = std::move(task)](std::stop_token) { task(); });
              },
      });
  p.app = app::NewApp(store::Load(), std::move(deps));
  p.core = std::make_unique<program::AppCore>(*p.app);
  p.tray->Start();

  // 4, 5: the window's settings.
  shell::webview2::Options o;
  o.title = "Борванек";
  o.width = program::kWindowWidth;
  o.height = program::kWindowHeight;
  o.resizable = false;
  o.startHidden = true;
  o.background = 0x1B1B1B;
  o.darkTheme = true;
  o.dataDir = program::webviewDataPath();
  o.iconResource = 1;
  o.loader = placeLoader();
  o.methods = program::MethodNames();
  o.call = program::CallerFor(*p.app);
  o.spawn = [&p](std::function<void()> task) {
    p.app->Spawn([task = std::move(task)](std::stop_token) { task(); });
  };
  // Windows ends the session: like "Выход", so the tunnel comes down.
  o.terminate = [&p] { p.app->Quit(); };
  o.instanceID = "com.pelmarin.vatrel.windows";
  o.args = args;
  o.onSecondInstance = [&p](platform::SecondStart start) {
    p.program->onSecondInstance(start.args);
  };
  o.hooks = {
      .startup = [&p](shell::Shell* ctx) { p.program->startup(ctx); },
      .domReady = [&p](shell::Shell* ctx) { p.program->domReady(ctx); },
      .beforeClose = [&p](shell::Shell* ctx) { return p.program->beforeClose(ctx); },
      .shutdown = [&p](shell::Shell* ctx) { p.program->shutdown(ctx); },
  };

  p.window = std::make_unique<shell::webview2::Window>(std::move(o));
  p.program = std::make_unique<program::Program>(
      *p.core,
      program::Services{
          .registerURLScheme = [] { platform::RegisterURLScheme(program::appIcon()); },
          .stopTunnel = [] { tunnel::Stop(); },
          .quitTray = [&p] { p.tray->Quit(); },
          .sleep = nullptr,
      },
      p.window.get(), args);

  // 6, 7: run; a second start has handed its arguments over by now and simply ends.
  base::Result<shell::webview2::Outcome> ran = p.window->Run();
  if (!ran) {
    p.tray->Quit();
    platform::Fatal("Не удалось запустить «Борванек»: " + ran.error().message);
  }
  return 0;
}
