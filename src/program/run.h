// The start both entries share (main.cpp on Linux, windows/main.cpp on Windows): the stored state
// and the application object, the tray on its own thread, the window's settings, and the run.
// What differs is the window and tray types, the window's few options of its own (icon, loader)
// and how a request from outside to end is carried out.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "platform/platform.h"
#include "program/hooks.h"
#include "program/wiring.h"
#include "store/store.h"
#include "tray/tray.h"
#include "tunnel/tunnel.h"

namespace borvanek::program {

// How the window's `terminate` (the session ends, the process is asked to stop) quits.
enum class Terminate {
  // Quit on the caller's thread, which waits until the tunnel is down: Windows ends the
  // process as soon as the end-of-session message returns.
  kQuitHere,
  // Quit on a task of the application's: the caller is the window's own loop, which quitting
  // has to close.
  kQuitInTask,
};

// Runs the program until it ends; returns its exit code. `o` carries the window's own options;
// the rest is filled in here. A failed start is told in the last-resort message.
template <typename Window, typename Options>
int Run(Options o, std::shared_ptr<tray::Service> trayService, std::vector<std::string> args,
        Terminate terminate) {
  // Before any thread exists: the environment is never written again.
  (void)tunnel::NameAssets(store::Dir() / "assets");

  // Everything that lives as long as the program. Members are destroyed from the last up, and
  // the application goes first: its destructor waits for its background tasks, which use the
  // core, the program, the window and the tray, so all of those must still exist then. The
  // tray's thread ends next (its clicks call into the application only until the tray quits,
  // which the shutdown hook has done).
  struct Parts {
    std::unique_ptr<Program> program;
    std::unique_ptr<Window> window;
    std::unique_ptr<tray::Tray> tray;
    std::unique_ptr<AppCore> core;
    std::unique_ptr<app::App> app;
  } p;

  // 1, 2: the stored state and the application object.
  app::Deps deps;
  deps.tunnel = RuntimeTunnel();
  deps.openFolder = [](const std::filesystem::path& folder) { platform::OpenFolder(folder); };
  deps.updateTray = [&p](const app::View& v) {
    p.tray->Update({.status = v.Status, .statusText = v.StatusText, .canConnect = v.CanConnect});
  };

  // 3: the tray, on a thread of its own.
  p.tray = std::make_unique<tray::Tray>(
      std::move(trayService),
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
  p.core = std::make_unique<AppCore>(*p.app);
  p.tray->Start();

  // 4, 5: the window's settings.
  o.title = "Борванек";
  o.width = kWindowWidth;
  o.height = kWindowHeight;
  o.resizable = false;
  o.startHidden = true;
  o.background = 0x1B1B1B;
  o.darkTheme = true;
  o.dataDir = webviewDataPath();
  o.methods = MethodNames();
  o.call = CallerFor(*p.app);
  o.spawn = [&p](std::function<void()> task) {
    p.app->Spawn([task = std::move(task)](std::stop_token) { task(); });
  };
  if (terminate == Terminate::kQuitHere) {
    o.terminate = [&p] { p.app->Quit(); };
  } else {
    o.terminate = [&p] { p.app->Spawn([&p](std::stop_token) { p.app->Quit(); }); };
  }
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

  p.window = std::make_unique<Window>(std::move(o));
  p.program = std::make_unique<Program>(
      *p.core,
      Services{
          .registerURLScheme = [] { platform::RegisterURLScheme(appIcon()); },
          .stopTunnel = [] { tunnel::Stop(); },
          .quitTray = [&p] { p.tray->Quit(); },
          .sleep = nullptr,
      },
      p.window.get(), args);

  // 6, 7: run; a second start has handed its arguments over by now and simply ends.
  auto ran = p.window->Run();
  if (!ran) {
    p.tray->Quit();  // the icon goes before the message that ends the process
    platform::Fatal("Не удалось запустить «Борванек»: " + ran.error().message);
  }
  return 0;
}

}  // namespace borvanek::program
