// The hooks over the real application object, with a tunnel and shell of the tests' own.
#include "app/test_support.h"
#include "program/hooks.h"
#include "program/wiring.h"

namespace borvanek::program {
namespace {

using app::testing::Node;
using app::testing::WithNodes;

class ProgramAppTest : public app::testing::AppTest {
 protected:
  std::unique_ptr<Program> Start() {
    core = std::make_unique<AppCore>(*app);
    Services s;
    s.stopTunnel = [this] { tunnel->Stop(); };
    s.quitTray = [this] { ++trayQuits; };
    s.sleep = [](std::chrono::seconds, std::stop_token) { return false; };
    auto program = std::make_unique<Program>(*core, s, &shell, std::vector<std::string>{});
    program->startup(&shell);
    return program;
  }
  std::unique_ptr<AppCore> core;
  int trayQuits = 0;
};

TEST_F(ProgramAppTest, CloseHidesWhileConnectedAndEndsOtherwise) {
  Make(WithNodes({Node("a1", "Германия")}), false);
  auto program = Start();
  EXPECT_FALSE(program->beforeClose(&shell)) << "disconnected: the program ends";

  Call("Toggle");
  shell.WaitStatus("connected");
  EXPECT_TRUE(program->beforeClose(&shell)) << "connected: hidden to the tray";
  EXPECT_TRUE(tunnel->Running());

  Call("Toggle");
  shell.WaitStatus("disconnected");
  EXPECT_FALSE(program->beforeClose(&shell));
  app->WaitBackground();
}

TEST_F(ProgramAppTest, QuitWhileConnectedStopsTheTunnelAndEnds) {
  Make(WithNodes({Node("a1", "Германия")}), false);
  auto program = Start();
  Call("Toggle");
  shell.WaitStatus("connected");

  app->Quit();  // the tray's "Выход"
  EXPECT_EQ(shell.Quits(), 1) << "the shell is asked to quit";
  EXPECT_FALSE(tunnel->Running());
  EXPECT_EQ(shell.Last()["status"], "disconnected");
  // The shell's quit asks beforeClose, which now lets the window close, and runs shutdown.
  EXPECT_FALSE(program->beforeClose(&shell));
  program->shutdown(&shell);
  EXPECT_EQ(trayQuits, 1);
  app->WaitBackground();
}

}  // namespace
}  // namespace borvanek::program
