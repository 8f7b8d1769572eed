// Connecting and disconnecting, and the choices a running tunnel is built from, driven through
// the bound-method table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/test_support.h"

namespace borvanek::app::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using LifecycleTest = AppTest;

// Drives one full cycle: the first Toggle goes from connecting to connected, the second from
// disconnecting to disconnected, and each state has its own Russian status text.
TEST_F(LifecycleTest, ConnectAndDisconnect) {
  // Two servers with "a" selected, so the connect has a server to start from and the error stays
  // empty.
  Make(WithNodes({Node("a", "🇳🇱 Amsterdam"), Node("b", "B")}, "a"));
  Call("Toggle");
  EXPECT_THAT(shell.Statuses(), ElementsAre("connecting", "connected"));
  json v = shell.Last();
  EXPECT_EQ(v["statusText"], "Подключено");
  EXPECT_EQ(v["error"], "");
  EXPECT_EQ(tunnel->Starts(), 1);
  // The engine is started once and is given the assets folder under the per-user directory.
  EXPECT_THAT(tunnel->Folders(), ElementsAre(dir / "assets"));
  // The configuration is the builder's, with the engine log in the per-user folder.
  json config = json::parse(tunnel->Configs().at(0));
  EXPECT_EQ(config["log"]["error"], (dir / "engine.log").string());
  EXPECT_EQ(config["outbounds"][0]["tag"], "proxy");

  // Counting the emits before the second Toggle lets Statuses(from) check only the disconnect's
  // events.
  std::size_t from = shell.Count();
  Call("Toggle");
  EXPECT_THAT(shell.Statuses(from), ElementsAre("disconnecting", "disconnected"));
  EXPECT_EQ(shell.Last()["statusText"], "Отключено");
  EXPECT_EQ(tunnel->Stops(), 1);
  EXPECT_FALSE(tunnel->Running());

  // The tray saw every view the page saw.
  std::lock_guard lock(mu);
  // The fixture's mutex is held while tray is read. Equal sizes mean each page emit reached the
  // tray too, so tray[1] is the "connected" view.
  ASSERT_EQ(tray.size(), shell.Count());
  EXPECT_EQ(tray[1].Status, "connected");
  EXPECT_EQ(tray[1].StatusText, "Подключено");
}

// Four cases. "no server" and "only hysteria2" fail before anything is shown, so only
// "disconnected" is emitted. "data files" fails in Prepare after "connecting" and never starts the
// engine. "engine start" counts one start. Both late failures put "Не удалось подключиться к
// серверу." and a blank line before the underlying text.
TEST_F(LifecycleTest, ConnectFailures) {
  struct Case {
    std::string name;
    std::vector<model::ProxyNode> nodes;
    std::string prepareError, startError;
    std::string error;
    std::vector<std::string> statuses;  // emitted
    int starts;
  };
  for (const Case& c : std::vector<Case>{
           {"no server", {}, "", "", "Сначала выберите сервер.", {"disconnected"}, 0},
           {"only hysteria2",
            {Node("h", "H", std::string(model::kHysteria2))},
            "",
            "",
            "Протокол Hysteria2 пока не поддерживается. Выберите другой сервер.",
            {"disconnected"},
            0},
           {"data files",
            {Node("a", "A")},
            "mkdir: permission denied",
            "",
            "Не удалось подключиться к серверу.\n\nmkdir: permission denied",
            {"connecting", "disconnected"},
            0},
           {"engine start",
            {Node("a", "A")},
            "",
            "Не удалось запустить VPN.\n\nboom",
            "Не удалось подключиться к серверу.\n\nНе удалось запустить VPN.\n\nboom",
            {"connecting", "disconnected"},
            1},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh FakeTunnel is set before Make, so Starts() counts only this case's connect.
    tunnel = std::make_shared<FakeTunnel>();
    tunnel->FailPrepare(c.prepareError);
    tunnel->FailStart(c.startError);
    std::size_t from = shell.Count();
    Make(WithNodes(c.nodes));
    Call("Toggle");
    // from was taken before Make, so the comparison covers this case's emits alone.
    EXPECT_EQ(shell.Statuses(from), c.statuses);
    json v = View();
    EXPECT_EQ(v["status"], "disconnected");
    EXPECT_EQ(v["error"], c.error);
    EXPECT_EQ(tunnel->Starts(), c.starts);
    // Ending this case's App before the next iteration builds another one over a new tunnel.
    app.reset();
  }
}

// After a failed start the next Toggle connects normally, and the old error is gone from the first
// view that follows.
TEST_F(LifecycleTest, AFailedStartLeavesNothingRunningAndTheNextConnectClearsTheError) {
  Make(WithNodes({Node("a", "A"), Node("b", "B")}, "a"));
  tunnel->FailStart("engine refused");
  Call("Toggle");
  EXPECT_THAT(View()["error"].get<std::string>(), HasSubstr("engine refused"));
  // An empty string clears the injected failure, so the second start succeeds.
  tunnel->FailStart("");
  std::size_t from = shell.Count();
  Call("Toggle");
  // "connecting" clears the old error at once.
  json connecting = shell.WaitStatus("connecting", from);
  // WaitStatus returns the first "connecting" view after from. This checks that the error is
  // cleared on entering connecting, not only once connected.
  EXPECT_EQ(connecting["error"], "");
  EXPECT_EQ(View()["status"], "connected");
}

TEST_F(LifecycleTest, StopFailureStillDisconnects) {
  Make(WithNodes({Node("a", "A")}));
  Connect();
  tunnel->FailStop("adapter busy");
  Call("Toggle");
  json v = View();
  EXPECT_EQ(v["status"], "disconnected");
  // The stop's own message is kept after a fixed prefix, and the state still ends disconnected.
  EXPECT_EQ(v["error"], "VPN остановлен с ошибкой: adapter busy");
  // No running list is left: a refresh now reconnects nothing.
  EXPECT_EQ(tunnel->Starts(), 1);
}

// HoldStart blocks the first Toggle inside the engine start. The second Toggle queues behind it,
// and once released it stops the tunnel that the first one started.
TEST_F(LifecycleTest, ToggleWhileConnectingWaitsThenDisconnects) {
  Make(WithNodes({Node("a", "A")}));
  tunnel->HoldStart(true);
  std::jthread first = Async("Toggle");
  tunnel->WaitHeld();
  EXPECT_EQ(View()["status"], "connecting");
  EXPECT_EQ(View()["statusText"], "Подключение…");
  // The view stays live while the engine starts.
  std::size_t live = shell.Count();
  // An emit while the start is held shows the view is not locked out by a slow engine.
  Call("DismissError");
  EXPECT_EQ(shell.Count(), live + 1);

  std::jthread second = Async("Toggle");
  // The engine is released only once one call is known to be waiting. The test therefore covers
  // the queued path, not two Toggles run one after the other.
  WaitOpWaits(1);
  tunnel->Release();
  first.join();
  second.join();
  // IsSupersetOf is used because the emits of two threads may interleave in any order. Only the
  // final state and the single stop are exact.
  EXPECT_THAT(shell.Statuses(), ::testing::IsSupersetOf({"connected", "disconnecting"}));
  EXPECT_EQ(shell.Last()["status"], "disconnected");
  EXPECT_EQ(tunnel->Stops(), 1);
  EXPECT_FALSE(tunnel->Running());
}

// When the held connect fails, the queued Toggle does nothing more: there is no retry and no stop,
// and the first error stays.
TEST_F(LifecycleTest, ToggleWhileAFailingConnectRunsDoesNothingMore) {
  Make(WithNodes({Node("a", "A")}));
  tunnel->HoldStart(true);
  tunnel->FailStart("no adapter");
  std::jthread first = Async("Toggle");
  tunnel->WaitHeld();
  std::jthread second = Async("Toggle");
  WaitOpWaits(1);
  tunnel->Release();
  first.join();
  second.join();
  EXPECT_EQ(tunnel->Starts(), 1);
  EXPECT_EQ(tunnel->Stops(), 0);
  EXPECT_EQ(View()["status"], "disconnected");
  EXPECT_THAT(View()["error"].get<std::string>(), HasSubstr("no adapter"));
}

// The mirror case: the stop is held, and the queued Toggle connects once it is released. Starts is
// 2, counting Connect() and the reconnect.
TEST_F(LifecycleTest, ToggleWhileDisconnectingWaitsThenConnects) {
  Make(WithNodes({Node("a", "A")}));
  Connect();
  tunnel->HoldStop(true);
  std::jthread first = Async("Toggle");
  tunnel->WaitHeld();
  EXPECT_EQ(View()["status"], "disconnecting");
  EXPECT_EQ(View()["statusText"], "Отключение…");
  std::jthread second = Async("Toggle");
  WaitOpWaits(1);
  tunnel->Release();
  first.join();
  second.join();
  EXPECT_EQ(View()["status"], "connected");
  EXPECT_EQ(tunnel->Starts(), 2);
  EXPECT_TRUE(tunnel->Running());
}

// The engine dies on its own while connected: the dead engine is stopped (its adapter would
// hold the routes) and the user sees why, in the disconnected state.
TEST_F(LifecycleTest, AnEngineThatDiesDisconnectsWithAnExplanation) {
  // The expected error is a fixed explanation, a blank line, then the engine's own report.
  const std::string kExplained =
      "VPN отключился из-за внутренней ошибки: трафик перестал проходить через сервер. "
      "Подключитесь снова.\n\nthe traffic loop failed: boom";
  // With no stop error, only the explanation is shown. When the stop fails too, the stop message
  // is appended after another blank line.
  struct Case {
    std::string name;
    std::string stopError;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"stopped", "", kExplained},
           {"stop fails too", "adapter busy",
            kExplained + "\n\nVPN остановлен с ошибкой: adapter busy"},
       }) {
    SCOPED_TRACE(c.name);
    tunnel = std::make_shared<FakeTunnel>();
    Make(WithNodes({Node("a", "A")}));
    Connect();
    tunnel->FailStop(c.stopError);
    std::size_t from = shell.Count();
    // Die fires the engine's failure report. The app handles it in the background, so
    // WaitBackground comes before any assertion.
    tunnel->Die("the traffic loop failed: boom");
    app->WaitBackground();
    EXPECT_THAT(shell.Statuses(from), ElementsAre("disconnecting", "disconnected"));
    json v = View();
    EXPECT_EQ(v["status"], "disconnected");
    EXPECT_EQ(v["error"], c.error);
    // Exactly one stop: the app stops the dead engine itself.
    EXPECT_EQ(tunnel->Stops(), 1);
    EXPECT_FALSE(tunnel->Running());
    app.reset();
  }
}

// Connect, Toggle off and Connect again leave a second engine running. A report for the first
// engine (index 0) must then be ignored.
TEST_F(LifecycleTest, TheDeathOfAnEngineAlreadyReplacedChangesNothing) {
  Make(WithNodes({Node("a", "A")}));
  Connect();
  Call("Toggle");
  Connect();
  std::size_t from = shell.Count();
  tunnel->Die("old engine", 0);
  app->WaitBackground();
  // No emit at all: the stale report is dropped without touching the view.
  EXPECT_EQ(shell.Count(), from);
  EXPECT_EQ(View()["status"], "connected");
  EXPECT_EQ(tunnel->Stops(), 1);
  EXPECT_TRUE(tunnel->Running());
  // After a disconnect, a late report changes nothing either.
  Call("Toggle");
  // The second engine's report arrives after its own disconnect, so the error stays empty. Stops
  // is 2, one for each Toggle off.
  tunnel->Die("late", 1);
  app->WaitBackground();
  EXPECT_EQ(View()["error"], "");
  EXPECT_EQ(tunnel->Stops(), 2);
}

// An engine that dies while its connect is still finishing: the report waits for the connect
// and is not lost.
class DyingTunnel : public FakeTunnel {
 public:
  // Reports a death right after a successful start, while the app's connect is still finishing.
  base::Status Start(const std::string& configuration,
                     std::function<void(std::string)> onFailure) override {
    base::Status s = FakeTunnel::Start(configuration, std::move(onFailure));
    // Status converts to true on success, so only a started engine dies.
    if (s) Die("died at once");
    return s;
  }
};

TEST_F(LifecycleTest, AnEngineThatDiesDuringItsConnectEndsDisconnected) {
  tunnel = std::make_shared<DyingTunnel>();
  Make(WithNodes({Node("a", "A")}));
  Call("Toggle");
  app->WaitBackground();
  // All four states appear in order: the death is applied after "connected" is reached, not lost.
  EXPECT_THAT(shell.Statuses(),
              ElementsAre("connecting", "connected", "disconnecting", "disconnected"));
  EXPECT_THAT(View()["error"].get<std::string>(), HasSubstr("died at once"));
  EXPECT_FALSE(tunnel->Running());
}

// 4194304 bytes is exactly 4 MiB. A log of that size survives a connect, while one byte more is
// removed. Each iteration toggles off so that the next Connect starts anew.
TEST_F(LifecycleTest, EngineLogIsTrimmedAboveFourMebibytes) {
  Make(WithNodes({Node("a", "A")}));
  for (std::uintmax_t size : {std::uintmax_t{4194304}, std::uintmax_t{4194305}}) {
    SCOPED_TRACE(size);
    std::filesystem::path log = dir / "engine.log";
    { std::ofstream(log) << ""; }
    // resize_file pads the empty file with zeros up to the exact size under test.
    std::filesystem::resize_file(log, size);
    Connect();
    EXPECT_EQ(std::filesystem::exists(log), size == 4194304);
    Call("Toggle");
  }
}

TEST_F(LifecycleTest, SelectRules) {
  Make(WithNodes({Node("a", "A"), Node("b", "B"), Node("c", "C")}, "a"));
  Connect();

  // The server already selected, in manual mode: nothing at all.
  std::size_t from = shell.Count();
  // The current server in manual mode gives no emit, no save and no restart.
  Call("Select", {"a"});
  EXPECT_EQ(shell.Count(), from);
  EXPECT_FALSE(Saved());
  EXPECT_EQ(tunnel->Starts(), 1);

  // Another server: saved, shown, and the tunnel rebuilt over it.
  Call("Select", {"b"});
  EXPECT_EQ(Saved()->SelectedNodeID, "b");
  EXPECT_EQ(View()["selected"]["id"], "b");
  EXPECT_EQ(tunnel->Stops(), 1);
  EXPECT_EQ(tunnel->Starts(), 2);
  EXPECT_EQ(json::parse(tunnel->Configs().back())["outbounds"].size(), 4u);

  // Automatic mode, then selecting the server it would start from leaves automatic mode.
  Call("SelectAuto");
  // SelectAuto while connected switches to the balancer and restarts, making Starts 3.
  EXPECT_EQ(View()["autoActive"], true);
  EXPECT_EQ(tunnel->Starts(), 3);
  EXPECT_EQ(json::parse(tunnel->Configs().back())["routing"]["balancers"][0]["tag"], "auto");
  Call("SelectAuto");  // already in force: nothing
  EXPECT_EQ(tunnel->Starts(), 3);
  // "b" is already selected, but since automatic mode is on, choosing it leaves that mode, saves
  // and restarts. Contrast this with the no-op for "a" above.
  Call("Select", {"b"});
  EXPECT_EQ(View()["autoActive"], false);
  EXPECT_EQ(Saved()->AutoSelect, false);
  EXPECT_EQ(tunnel->Starts(), 4);

  // An identifier that is not in the list is stored; the view falls back to the first server.
  Call("Select", {"zz"});
  // The unknown identifier is saved as given. The view, finding no match, shows the first server,
  // "a".
  EXPECT_EQ(Saved()->SelectedNodeID, "zz");
  EXPECT_EQ(View()["selected"]["id"], "a");
}

// With only one server that is not Hysteria2, SelectAuto is saved but autoActive stays false.
TEST_F(LifecycleTest, SelectAutoWithOneUsableServerIsRememberedOnly) {
  Make(WithNodes({Node("a", "A"), Node("h", "H", std::string(model::kHysteria2))}, "a"));
  Call("SelectAuto");
  EXPECT_EQ(Saved()->AutoSelect, true);
  EXPECT_EQ(View()["autoActive"], false);
  // ForgetSaved clears the record of the last save, so Saved() shows whether the next call saved
  // anything.
  ForgetSaved();
  std::size_t from = shell.Count();
  Call("SelectAuto");  // not in force, so it saves and emits again
  EXPECT_TRUE(Saved());
  EXPECT_EQ(shell.Count(), from + 1);
}

TEST_F(LifecycleTest, RemoveNode) {
  // Two nodes share the ID "a", so removing it drops both and leaves one node.
  Make(WithNodes({Node("a", "A"), Node("b", "B"), Node("a", "A again")}, "a"));
  Connect();
  Call("RemoveNode", {"a"});
  model::AppState saved = *Saved();
  ASSERT_EQ(saved.Nodes.size(), 1u);
  EXPECT_EQ(saved.SelectedNodeID, "b");
  // Removing a node while connected saves and reselects "b" but does not restart the tunnel.
  EXPECT_EQ(tunnel->Starts(), 1);  // the running tunnel keeps its servers

  ForgetSaved();
  std::size_t from = shell.Count();
  // An ID that matches nothing gives no emit and no save.
  Call("RemoveNode", {"nosuch"});
  EXPECT_EQ(shell.Count(), from);
  EXPECT_FALSE(Saved());

  // Removing the last node empties the list, while SelectedNodeID stays "b". The view then offers
  // no nodes and cannot connect.
  Call("RemoveNode", {"b"});
  saved = *Saved();
  EXPECT_TRUE(saved.Nodes.empty());
  EXPECT_EQ(saved.SelectedNodeID, "b");
  json v = View();
  EXPECT_EQ(v["nodes"], json::array());
  EXPECT_EQ(v["canConnect"], false);
}

TEST_F(LifecycleTest, OptionChangesReconnectOnceAndUnchangedOnesNever) {
  Make(WithNodes({Node("a", "A")}));
  Connect();
  std::size_t from = shell.Count();
  // The first call changes BlockAds and reconnects once. The second sets the same value and is
  // ignored.
  Call("SetBlockAds", {true});
  Call("SetBlockAds", {true});
  app->WaitBackground();
  EXPECT_EQ(tunnel->Stops(), 1);
  EXPECT_EQ(tunnel->Starts(), 2);
  EXPECT_TRUE(Saved()->Options.BlockAds);
  EXPECT_THAT(shell.Statuses(from),
              ElementsAre("connected", "disconnecting", "disconnected", "connecting", "connected"));
  // The new engine configuration carries the change.
  EXPECT_NE(tunnel->Configs().back().find("geosite:category-ads-all"), std::string::npos);
  // Traffic was held from before the stop until after the start, and not by a plain connect.
  EXPECT_THAT(tunnel->HeldAt(), ElementsAre(false, true, true));
  // No traffic hold remains once the reconnect has finished.
  EXPECT_EQ(tunnel->Holds(), 0);
}

// The cases run in order on one disconnected app, so each starts from the state the previous one
// left. Both the saved copy and the in-memory copy are checked.
TEST_F(LifecycleTest, OptionSetters) {
  Make(WithNodes({Node("a", "A")}));
  struct Case {
    std::string name;
    std::string method;
    json args;
    std::function<void(const model::Options&)> check;
  };
  std::vector<Case> cases = {
      {"split tunnel off",
       "SetSplitTunnel",
       {false},
       [](const model::Options& o) { EXPECT_FALSE(o.SplitTunnelEnabled); }},
      {"proxy domains, one per line",
       "SetProxyDomains",
       {"Example.com\r\n\r\n  b.example.org  \nexample.com\r"},
       [](const model::Options& o) {
         // The text is split on line breaks, CR is dropped, and blank lines and surrounding spaces
         // are removed. Case is kept, so "Example.com" and "example.com" stay as two items.
         EXPECT_THAT(model::Items(o.ProxyDomains),
                     ElementsAre("Example.com", "b.example.org", "example.com"));
       }},
      {"adding a site switches the exclusions on",
       "SetExclusions",
       {true, json::array(), {"example.com"}},
       [](const model::Options& o) {
         // The arguments are the Russian-sites flag, the services and the sites. Adding a site
         // switches split tunnelling on.
         EXPECT_TRUE(o.SplitTunnelEnabled);
         EXPECT_THAT(model::Items(o.DirectDomains), ElementsAre("example.com"));
       }},
      {"removing is not adding",
       "SetSplitTunnel",
       {false},
       [](const model::Options& o) { EXPECT_FALSE(o.SplitTunnelEnabled); }},
      {"only removing leaves them off",
       "SetExclusions",
       {false, nullptr, nullptr},
       [](const model::Options& o) {
         // Null lists are stored as empty, and the false flag clears RussianSitesDirect.
         EXPECT_FALSE(o.SplitTunnelEnabled);
         EXPECT_FALSE(o.RussianSitesDirect);
         EXPECT_THAT(model::Items(o.DirectDomains), ElementsAre());
         EXPECT_TRUE(o.ExcludedServices.has_value());  // stored as an empty list
       }},
      {"an unknown service adds no row and switches nothing on",
       "SetExclusions",
       {false, {"nosuch"}, json::array()},
       [](const model::Options& o) {
         // "nosuch" is stored but counts as no addition, so split tunnelling stays off.
         EXPECT_FALSE(o.SplitTunnelEnabled);
         EXPECT_THAT(model::Items(o.ExcludedServices), ElementsAre("nosuch"));
       }},
      {"adding a known service switches them on",
       "SetExclusions",
       {true, {"nosuch", "steam", "steam"}, {"10.0.0.0/8", "example.com"}},
       [](const model::Options& o) {
         // "steam" is a known service and switches split tunnelling on. Its duplicate is kept in
         // the stored list.
         EXPECT_TRUE(o.SplitTunnelEnabled);
         EXPECT_TRUE(o.RussianSitesDirect);
       }},
      {"remove a service removes every copy",
       "RemoveExclusion",
       {"service:steam"},
       [](const model::Options& o) {
         // Removing "service:steam" drops both copies, leaving "nosuch".
         EXPECT_THAT(model::Items(o.ExcludedServices), ElementsAre("nosuch"));
       }},
      {"remove a site",
       "RemoveExclusion",
       {"site:10.0.0.0/8"},
       [](const model::Options& o) {
         // The "site:" prefix removes a direct entry, and an address range is accepted as one.
         EXPECT_THAT(model::Items(o.DirectDomains), ElementsAre("example.com"));
       }},
      {"remove the Russian sites",
       "RemoveExclusion",
       {"ru"},
       [](const model::Options& o) {
         // "ru" clears the Russian-sites flag only.
         EXPECT_FALSE(o.RussianSitesDirect);
         EXPECT_TRUE(o.SplitTunnelEnabled);  // removing never switches them off
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetSaved();
    Call(c.method, c.args);
    ASSERT_TRUE(Saved());
    c.check(Saved()->Options);
    c.check(app->State().Options);
  }
  // Nothing reconnects while disconnected.
  app->WaitBackground();
  // Starts is 0 because the app was never connected.
  EXPECT_EQ(tunnel->Starts(), 0);
}

TEST_F(LifecycleTest, UnchangedOptionsDoNothingAtAll) {
  model::AppState st = WithNodes({Node("a", "A")});
  st.Options.ExcludedServices.reset();  // absent equals empty
  st.Options.ProxyDomains = std::vector<std::string>{"a.example.com"};
  Make(st);
  Connect();
  std::size_t from = shell.Count();
  // Each call repeats a value already in force. Null services equal the absent list, the proxy
  // text trims to the existing entry, and removals name entries that are not there. None of them
  // may emit, save or restart.
  for (auto [method, args] : std::vector<std::pair<std::string, json>>{
           {"SetBlockAds", {false}},
           {"SetSplitTunnel", {true}},
           {"SetProxyDomains", {" a.example.com \n\n"}},
           {"SetExclusions", {true, nullptr, json::array()}},
           {"RemoveExclusion", {"nosuch"}},
           {"RemoveExclusion", {"service:steam"}},
           {"RemoveExclusion", {"site:example.com"}},
       }) {
    SCOPED_TRACE(method + args.dump());
    Call(method, args);
  }
  app->WaitBackground();
  EXPECT_EQ(shell.Count(), from);
  EXPECT_FALSE(Saved());
  EXPECT_EQ(tunnel->Starts(), 1);
}

// Removing the Russian sites while connected restarts the tunnel, and the new configuration has no
// "geoip:ru".
TEST_F(LifecycleTest, RemoveRussianSitesReconnectsWhenConnected) {
  Make(WithNodes({Node("a", "A")}));
  Connect();
  Call("RemoveExclusion", {"ru"});
  app->WaitBackground();
  EXPECT_EQ(tunnel->Starts(), 2);
  EXPECT_EQ(tunnel->Configs().back().find("geoip:ru"), std::string::npos);
}

TEST_F(LifecycleTest, SaveFailureKeepsTheChangeAndShowsIt) {
  // dir is a regular file, so saving under it fails.
  dir = root / "not-a-folder";
  { std::ofstream(dir) << "x"; }
  Make(WithNodes({Node("a", "A"), Node("b", "B")}, "a"));
  Call("Select", {"b"});
  json v = View();
  // The selection still applies in memory and in the view. The error is the prefix followed by a
  // non-empty reason, and the same error was emitted.
  EXPECT_EQ(v["selected"]["id"], "b");
  EXPECT_THAT(v["error"].get<std::string>(),
              ::testing::StartsWith("Не удалось сохранить настройки: "));
  EXPECT_GT(v["error"].get<std::string>().size(),
            std::string("Не удалось сохранить настройки: ").size());
  EXPECT_EQ(shell.Last()["error"], v["error"]);
}

TEST_F(LifecycleTest, NothingIsEmittedBeforeTheShellArrives) {
  // Built without a shell: calls change state, but neither the page nor the tray hears of it.
  Make(WithNodes({Node("a", "A"), Node("b", "B")}, "a"), /*attach=*/false);
  Call("Select", {"b"});
  Call("DismissError");
  EXPECT_EQ(shell.Count(), 0u);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(tray.empty());
  }
  json v = View();
  EXPECT_EQ(v["selected"]["id"], "b");
  EXPECT_EQ(v["nodes"].size(), 2u);

  app->AttachShell(&shell);
  // Once attached, the first emit carries the full current view.
  Call("DismissError");  // with no error set it still emits once
  EXPECT_EQ(shell.Count(), 1u);
  EXPECT_EQ(shell.Last(), View());
}

TEST_F(LifecycleTest, DismissErrorClearsTheError) {
  Make();
  // With no servers, Toggle sets the "choose a server first" error, which DismissError then clears
  // in both state and view.
  Call("Toggle");
  EXPECT_EQ(View()["error"], "Сначала выберите сервер.");
  Call("DismissError");
  EXPECT_EQ(View()["error"], "");
  EXPECT_EQ(shell.Last()["error"], "");
}

TEST_F(LifecycleTest, QuitDisconnectsAndAsksTheShellToEnd) {
  Make(WithNodes({Node("a", "A")}));
  Connect();
  EXPECT_FALSE(app->Quitting());
  // Quit disconnects with one stop, sets Quitting and asks the shell to end once.
  Call("Quit");
  EXPECT_TRUE(app->Quitting());
  EXPECT_EQ(View()["status"], "disconnected");
  EXPECT_EQ(tunnel->Stops(), 1);
  EXPECT_EQ(shell.Quits(), 1);
}

}  // namespace
}  // namespace borvanek::app::testing
