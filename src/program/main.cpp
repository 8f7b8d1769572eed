// Borvanek on Linux: loads the state, creates the application object, starts the tray and runs
// the window until the program ends.
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "platform/platform.h"
#include "program/hooks.h"
#include "program/wiring.h"
#include "shell/gtk/gtk.h"
#include "store/store.h"
#include "tray/appindicator/appindicator.h"
#include "tray/tray.h"
#include "tunnel/tunnel.h"

using namespace borvanek;

namespace {

// Everything that lives as long as the program. Members are destroyed from the last up, and the
// application goes first: its destructor waits for its background tasks, which use the core,
// the program, the window and the tray, so all of those must still exist then. The tray's
// thread ends next (its clicks call into the application only until the tray quits, which the
// shutdown hook has done).
struct Parts {
  std::unique_ptr<program::Program> program;
  std::unique_ptr<shell::gtk::Window> window;
  std::unique_ptr<tray::Tray> tray;
  std::unique_ptr<program::AppCore> core;
  std::unique_ptr<app::App> app;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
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
      tray::NewAppIndicatorService(),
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
  shell::gtk::Options o;
  o.title = "Борванек";
  o.width = program::kWindowWidth;
  o.height = program::kWindowHeight;
  o.resizable = false;
  o.startHidden = true;
  o.background = 0x1B1B1B;
  o.darkTheme = true;
  o.dataDir = program::webviewDataPath();
  o.icon = program::appIcon();
  o.methods = program::MethodNames();
  o.call = program::CallerFor(*p.app);
  o.spawn = [&p](std::function<void()> task) {
    p.app->Spawn([task = std::move(task)](std::stop_token) { task(); });
  };
  // Asked to end from outside (a session logout, kill): like "Выход", so the tunnel comes down.
  o.terminate = [&p] { p.app->Spawn([&p](std::stop_token) { p.app->Quit(); }); };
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

  p.window = std::make_unique<shell::gtk::Window>(std::move(o));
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
  base::Result<shell::gtk::Outcome> ran = p.window->Run();
  if (!ran) platform::Fatal("Не удалось запустить «Борванек»: " + ran.error().message);
  return 0;
}
