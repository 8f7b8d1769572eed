// Imports, refreshes and deep links against a real HTTPS subscription server on the loopback
// interface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <stdexcept>

#include "app/test_server.h"
#include "app/test_support.h"
#include "base/text.h"
#include "rufmt/rufmt.h"
#include "testsupport/within.h"

namespace borvanek::app::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// A key of 21 characters drawn only from letters, digits, '-' and '_'; the DeepLinks cases show
// that its first 15 characters, or the key with a '+' appended, are refused, so this exact shape
// is what gets accepted.
const std::string kKey = "Ab0123456789cdEF-_xyz";
// A second valid key with no handler on the server; the tests use it as a stored or competing key
// and check that it is never requested, never what the server returns for it.
const std::string kOtherKey = "Zz9876543210abcd-key";
// Its fragment starts with a flag, and the view shows this first node's title as a country name
// instead of the raw fragment.
const std::string kA =
    "vless://b831381d-6324-4d53-ad4f-8cda48b30811@a.example:443?security=tls&sni=a.example#"
    "🇳🇱 Amsterdam";
const std::string kB = "trojan://pw@b.example:443?sni=b.example#🇫🇮 Helsinki";
// The shadowsocks method and password are base64-encoded at run time, so the body carries the
// encoded userinfo form.
const std::string kC = "ss://" + base::EncodeBase64("aes-128-gcm:pw") + "@c.example:8388#C";
// Mixes "\r\n" and "\n" line ends and ends with a newline, so the parser must accept both endings;
// it yields exactly three servers in A, B, C order.
const std::string kBody = kA + "\r\n" + kB + "\n" + kC + "\n";

// Every test fetches over real HTTPS from the loopback server, and each test registers its own
// handlers before calling Make().
class ImportTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // ASSERT_TRUE inside SetUp stops the test before any case can use a null server.
    server = SubscriptionServer::Start(true);
    ASSERT_TRUE(server);
    // A bare key is looked up under these two prefixes; KeyAttempts counts only the first, so a
    // test that expects one attempt also shows the first prefix answered.
    config.keyServers = {server->URL("/sub/"), server->URL("/alt/")};
    config.ownHost = "sub.borvanek.test";
    server->Trust(config);
    // Short retry waits and generous loopback limits keep failing cases fast without letting a
    // slow machine hit a time-out.
    config.retryWaitUnit = 20ms;
    config.limits.connect = 5s;
    config.limits.tlsHandshake = 5s;
    config.limits.responseHeaders = 5s;
    config.limits.exchange = 20s;
    // Captures `this` rather than a copy of config, so tests that change config after SetUp
    // (refused key servers, longer limits) affect every later fetch.
    fetch = [this](const subscription::Limit& limit, std::string_view text) {
      return subscription::Fetch(limit, text, config);
    };
  }

  // Servers as the subscription delivers them, with their identifiers. The cases index what
  // this returns, so a failed fetch ends the case here (the test framework reports the throw).
  std::vector<model::ProxyNode> Parsed(const std::string& body) {
    // Each call registers a fresh link, so it never disturbs a handler that a test set up, and its
    // request is counted only on that new path.
    auto fetched = subscription::Fetch(subscription::Limit::After(60s), Link(body), config);
    if (!fetched)
      throw std::runtime_error("the test's own fetch failed: " + fetched.error().message);
    return fetched->Nodes;
  }
  // A link on the test server that serves this body.
  std::string Link(const std::string& body) {
    // The counter gives every body its own path (/list/1, /list/2, …), so a later link never
    // replaces an earlier handler and every link stays valid for the whole test.
    std::string path = "/list/" + std::to_string(++links);
    server->Handle(path, MakeReply(200, body));
    return server->URL(path);
  }
  // Counts requests to the first key prefix only; fetches of the second prefix are not included.
  int KeyAttempts(const std::string& key) { return server->Attempts("/sub/" + key); }

  std::unique_ptr<SubscriptionServer> server;
  subscription::Config config;
  int links = 0;
};

TEST_F(ImportTest, KeyImportInstallsTheListAndThePlan) {
  // Expiry 30 days after the fake clock, which the view labels as a validity date.
  const std::int64_t expire = clock + 30 * 86400;
  // upload 100 plus download 200 shows as 300 bytes, and total 10737418240 = 10 × 1073741824 shows
  // as 10 GB; the percent-encoded title is decoded to "Premium plan".
  server->Handle("/sub/" + kKey, MakeReply(200, kBody,
                                           {{"subscription-userinfo",
                                             "upload=100; download=200; total=10737418240; "
                                             "expire=" +
                                                 std::to_string(expire)},
                                            {"profile-title", "Premium%20plan"},
                                            {"support-url", "https://support.example.com/chat"},
                                            {"profile-update-interval", "24"}}));
  Make();
  // Spaces and the newline around the key are trimmed; an empty return means success.
  EXPECT_EQ(Call("Import", {"  " + kKey + "\n"}), "");

  std::vector<json> views = shell.Views();
  // Exactly two views: one while the fetch is busy, then the final one.
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0]["busy"], true);
  EXPECT_EQ(views[0]["status"], "disconnected");
  EXPECT_EQ(views[0]["statusText"], "Подключение…");
  EXPECT_EQ(views[1]["busy"], false);
  EXPECT_EQ(views[1]["statusText"], "Отключено");

  json v = View();
  ASSERT_EQ(v["nodes"].size(), 3u);
  EXPECT_EQ(v["nodes"][0]["title"], "Нидерланды");
  // With nothing selected before, the first server of the new list becomes the selection.
  EXPECT_EQ(v["selected"]["id"], v["nodes"][0]["id"]);
  EXPECT_EQ(v["hasSubscription"], true);
  EXPECT_EQ(v["plan"]["title"], "Premium plan");
  EXPECT_EQ(v["plan"]["support"], "https://support.example.com/chat");
  EXPECT_EQ(v["plan"]["traffic"], "300 байт из 10 ГБ");
  EXPECT_EQ(v["plan"]["expiryLabel"], "Действует до");
  EXPECT_THAT(v["footer"][0].get<std::string>(), StartsWith("Обновлено "));
  // Finland is served now; the Netherlands too.
  EXPECT_EQ(v["upcoming"][0]["code"], "US");

  model::AppState saved = *Saved();
  EXPECT_EQ(saved.SubscriptionURL, kKey);
  EXPECT_EQ(saved.Subscription->UpdateIntervalHours, 24);
  EXPECT_EQ(saved.LastUpdated->seconds, clock.load());
  EXPECT_EQ(saved.SelectedNodeID, saved.Nodes[0].ID);
  // A single request: the key was found on the first try, with no retry.
  EXPECT_EQ(KeyAttempts(kKey), 1);
  EXPECT_EQ(tunnel->Starts(), 0);  // an import alone never connects
}

// An 8 MiB body holds over a hundred thousand servers: megabytes of state and view on every
// change and endless probing. The first kMaxServers, in the provider's order, are kept.
TEST_F(ImportTest, AHugeListKeepsItsFirstServers) {
  std::string body;
  // kMaxServers + 5 servers, each with its own host, so truncation can be checked by host name.
  for (std::size_t i = 0; i < kMaxServers + 5; ++i) {
    body += "trojan://pw@h" + std::to_string(i) + ".example:443#S" + std::to_string(i) + "\n";
  }
  Make();
  EXPECT_EQ(Call("Import", {Link(body)}), "");
  model::AppState saved = *Saved();
  ASSERT_EQ(saved.Nodes.size(), kMaxServers);
  EXPECT_EQ(saved.Nodes.front().Host, "h0.example");
  // The last kept host is index kMaxServers − 1, so the cut keeps the provider's first entries and
  // drops the five extra at the end.
  EXPECT_EQ(saved.Nodes.back().Host, "h" + std::to_string(kMaxServers - 1) + ".example");
  EXPECT_EQ(View()["nodes"].size(), kMaxServers);
}

TEST_F(ImportTest, FailureKeepsEverythingAndShowsTheText) {
  const std::string textBody = "just some words\n";
  // A 404 for a key gets its own message, separate from the generic server-error text a 500
  // receives.
  server->Handle("/sub/" + kKey, MakeReply(404));
  server->Handle("/broken", MakeReply(500));
  // A successful reply whose body holds no server links is still a failure.
  server->Handle("/words", MakeReply(200, textBody));
  struct Case {
    std::string name, input, error;
  };
  const std::vector<Case> cases = {
      {"unknown key", kKey,
       "Такой ключ не найден. Скопируйте его ещё раз в боте: «🔑 Моя подписка»."},
      {"server error", server->URL("/broken"), "Сервер подписки ответил ошибкой (500)."},
      {"no servers in the body", server->URL("/words"), "В подписке не нашлось ни одного сервера."},
      {"neither key nor link", "ftp://example.com/list", "Ссылка на подписку некорректна."},
  };
  // Built from the real parse so the stored IDs match what the server would deliver; a failed
  // import must leave the selection, plan and update time exactly as here.
  model::AppState before = WithNodes(Parsed(kBody));
  before.SelectedNodeID = before.Nodes[1].ID;
  before.SubscriptionURL = kOtherKey;
  before.Subscription.emplace();
  before.Subscription->Title = "Old";
  before.LastUpdated = base::FromUnix(clock - 3600);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts a fresh app from the same saved state, so one case's outcome cannot leak
    // into the next.
    Make(before);
    EXPECT_EQ(Call("Import", {c.input}), c.error);
    json v = View();
    EXPECT_EQ(v["error"], c.error);
    EXPECT_EQ(v["busy"], false);
    EXPECT_EQ(shell.Last(), v);
    // Nothing is written to disk when an import fails.
    EXPECT_FALSE(Saved());
    EXPECT_EQ(v["nodes"].size(), 3u);
    EXPECT_EQ(v["selected"]["id"], before.Nodes[1].ID);
    EXPECT_EQ(v["plan"]["title"], "Old");
    // The shown update time is still the old one, an hour before the clock.
    EXPECT_EQ(v["plan"]["updated"], rufmt::ShortDateTime(*before.LastUpdated));
    // The next import starts by clearing the shown error.
    Call("DismissError");
    app.reset();
  }
}

TEST_F(ImportTest, ASecondImportWhileOneRunsIsDropped) {
  // The reply is held until Release, so the first import stays in flight for as long as the test
  // needs.
  server->Hold("/sub/" + kKey, MakeReply(200, kBody));
  Make(WithNodes({Node("old", "Old")}));
  std::jthread first([&] { EXPECT_EQ(Call("Import", {kKey}), ""); });
  // Waiting until the request has reached the server makes sure the second import starts while the
  // first is running.
  server->WaitArrived("/sub/" + kKey);
  std::size_t from = shell.Count();
  // A dropped import reports no error; it is silently ignored.
  EXPECT_EQ(Call("Import", {kOtherKey}), "");
  EXPECT_EQ(shell.Count(), from);  // nothing emitted, nothing changed
  json v = View();
  EXPECT_EQ(v["busy"], true);
  EXPECT_EQ(v["error"], "");
  EXPECT_EQ(v["nodes"].size(), 1u);
  // The page keeps working while the fetch runs.
  Call("Select", {"old"});
  EXPECT_EQ(Call("IsValidInput", {kKey}), true);
  server->Release("/sub/" + kKey);
  // Release must come before join, or the import thread would wait on the held reply forever.
  first.join();
  EXPECT_EQ(View()["nodes"].size(), 3u);
  EXPECT_EQ(View()["busy"], false);
  // The dropped import never reached the network.
  EXPECT_EQ(server->Attempts("/sub/" + kOtherKey), 0);
}

TEST_F(ImportTest, SelectionIsKeptWhenTheNewListHasItElseReset) {
  std::vector<model::ProxyNode> nodes = Parsed(kBody);
  // nodes[2] is selected and is also present in the full list, while "Gone" is not delivered by
  // the server.
  Make(WithNodes({nodes[2], Node("gone", "Gone")}, nodes[2].ID));
  EXPECT_EQ(Call("Import", {Link(kBody)}), "");
  EXPECT_EQ(Saved()->SelectedNodeID, nodes[2].ID);

  // This list has only A and B, so the selected C disappears and the selection falls back to the
  // first server, nodes[0].
  EXPECT_EQ(Call("Import", {Link(kA + "\n" + kB)}), "");
  EXPECT_EQ(Saved()->SelectedNodeID, nodes[0].ID);
  EXPECT_EQ(Saved()->Nodes.size(), 2u);
}

TEST_F(ImportTest, ARemovedServerComesBackInTheServersOrder) {
  std::vector<model::ProxyNode> nodes = Parsed(kBody);
  std::string link = Link(kBody);
  // Stored order is C, A with B missing; after import the list follows the server's order A, B, C,
  // and B returns in its place.
  Make(WithNodes({nodes[2], nodes[0]}));
  Call("Import", {link});
  std::vector<std::string> ids;
  model::AppState saved = *Saved();
  for (const auto& n : saved.Nodes) ids.push_back(n.ID);
  EXPECT_THAT(ids, ElementsAre(nodes[0].ID, nodes[1].ID, nodes[2].ID));
}

TEST_F(ImportTest, ChangedRunningListReconnects) {
  std::vector<model::ProxyNode> nodes = Parsed(kBody);
  struct Case {
    std::string name;
    bool autoSelect, connect;
    std::string body;
    int starts;  // after the refresh
  };
  // starts includes the initial Connect, so 1 means no restart and 2 means one reconnect.
  for (const Case& c : std::vector<Case>{
           {"same servers, same order", true, true, kBody, 1},
           {"same servers, another order, automatic", true, true, kC + "\n" + kB + "\n" + kA, 2},
           {"another order, manual, selected server unchanged", false, true,
            kC + "\n" + kB + "\n" + kA, 1},
           {"changed list while disconnected", true, false, kA + "\n" + kB, 0},
       }) {
    SCOPED_TRACE(c.name);
    // A new tunnel for every case, so Starts counts from zero.
    tunnel = std::make_shared<FakeTunnel>();
    model::AppState st = WithNodes(nodes, nodes[0].ID);
    st.AutoSelect = c.autoSelect;
    st.SubscriptionURL = Link(c.body);
    Make(st);
    if (c.connect) Connect();
    EXPECT_EQ(Call("Refresh"), "");
    EXPECT_EQ(tunnel->Starts(), c.starts);
    EXPECT_EQ(View()["status"], c.connect ? "connected" : "disconnected");
    app.reset();
  }
}

TEST_F(ImportTest, RefreshWithoutASubscriptionDoesNothing) {
  Make();
  EXPECT_EQ(Call("Refresh"), "");
  EXPECT_EQ(shell.Count(), 0u);
  // Not even a request is made, and no view is emitted.
  EXPECT_EQ(server->Requests(), 0u);
}

TEST_F(ImportTest, RefreshIfStale) {
  const std::int64_t hour = 3600;
  struct Case {
    std::string name;
    bool url;
    std::optional<std::int64_t> updatedAgo;  // seconds
    std::int64_t interval;                   // 0: the server gave none
    bool fetches;
  };
  // From these cases, the default interval is 12 hours and the check is inclusive (12 hours
  // exactly fetches); an update time in the future never counts as stale.
  for (const Case& c : std::vector<Case>{
           {"11 hours, default interval", true, 11 * hour, 0, false},
           {"13 hours, default interval", true, 13 * hour, 0, true},
           {"12 hours exactly", true, 12 * hour, 0, true},
           {"2 hours, interval 1", true, 2 * hour, 1, true},
           {"2 hours, interval 24", true, 2 * hour, 24, false},
           {"never updated", true, std::nullopt, 0, true},
           {"updated in the future (clock set back)", true, -5 * hour, 0, false},
           {"no subscription, never updated", false, std::nullopt, 0, false},
           {"no subscription, long ago", false, 100 * hour, 0, false},
       }) {
    SCOPED_TRACE(c.name);
    model::AppState st = WithNodes({Node("old", "Old")});
    std::string link = Link(kBody);
    if (c.url) st.SubscriptionURL = link;
    // An interval of 0 means the server gave none, so the subscription record stays empty.
    if (c.interval) {
      st.Subscription.emplace();
      st.Subscription->UpdateIntervalHours = c.interval;
    }
    if (c.updatedAgo) st.LastUpdated = base::FromUnix(clock - *c.updatedAgo);
    Make(st);
    // Only the difference is checked, because Link and earlier cases already touched the server.
    std::size_t requests = server->Requests();
    Call("RefreshIfStale");
    EXPECT_EQ(server->Requests() - requests, c.fetches ? 1u : 0u);
    EXPECT_EQ(View()["nodes"].size(), c.fetches ? 3u : 1u);
    // A background refresh never shows the busy state in any emitted view.
    for (const json& v : shell.Views()) EXPECT_EQ(v["busy"], false);
    app.reset();
  }
}

TEST_F(ImportTest, BackgroundRefreshFailsSilentlyAndSkipsWhileBusy) {
  server->Handle("/broken", MakeReply(503));
  model::AppState st = WithNodes({Node("old", "Old")});
  st.SubscriptionURL = server->URL("/broken");
  Make(st);
  Call("RefreshIfStale");
  // One request and no retry for this 503 in the background refresh.
  EXPECT_EQ(server->Attempts("/broken"), 1);
  // A silent failure emits no view at all.
  EXPECT_EQ(shell.Count(), 0u);
  json v = View();
  EXPECT_EQ(v["error"], "");
  EXPECT_EQ(v["nodes"].size(), 1u);
  EXPECT_FALSE(Saved());

  // While the user's import runs, a background refresh does not start.
  server->Hold("/slow", MakeReply(200, kBody));
  std::jthread import([&] { Call("Import", {server->URL("/slow")}); });
  server->WaitArrived("/slow");
  Call("RefreshIfStale");
  // Still one attempt: the background refresh skipped because the user's import held the
  // operation.
  EXPECT_EQ(server->Attempts("/broken"), 1);
  // Releases the held reply so the import thread can finish; the jthread joins at the end of the
  // scope.
  server->Release("/slow");
}

TEST_F(ImportTest, SaveFailureAfterAFetchKeepsTheNewList) {
  dir = root / "not-a-folder";
  { std::ofstream(dir) << "x"; }
  Make();
  EXPECT_EQ(Call("Import", {Link(kBody)}), "");
  json v = View();
  EXPECT_EQ(v["nodes"].size(), 3u);
  // The fetched list is still shown, and the save failure appears as an error.
  EXPECT_THAT(v["error"].get<std::string>(), StartsWith("Не удалось сохранить настройки: "));
}

TEST_F(ImportTest, DeepLinks) {
  server->Handle("/sub/" + kKey, MakeReply(200, kBody));
  struct Case {
    std::string name, link;
    bool imports;
  };
  // Taken together: the scheme is case-insensitive, any host and path are allowed, the query
  // splits on '&', the last key wins, pieces without '=' are skipped, the name "key" is
  // case-sensitive, and the value is used undecoded and must pass the key check.
  for (const Case& c : std::vector<Case>{
           {"key after another parameter", "borvanek://import?from=bot&key=" + kKey, true},
           {"scheme in capitals, any path", "BORVANEK://x/y?key=" + kKey, true},
           {"a later key replaces an earlier", "borvanek://i?key=" + kOtherKey + "&key=" + kKey,
            true},
           {"pieces without = are skipped", "borvanek://i?flag&key=" + kKey, true},
           {"15 characters", "borvanek://i?key=" + kKey.substr(0, 15), false},
           {"a plus sign", "borvanek://i?key=" + kKey + "+", false},
           {"percent-encoded, not decoded", "borvanek://i?key=Ab0123456789cdEF%2D_xyz", false},
           {"key name in capitals", "borvanek://i?KEY=" + kKey, false},
           {"no query", "borvanek://import/" + kKey, false},
           {"no key", "borvanek://i?token=" + kKey, false},
       }) {
    SCOPED_TRACE(c.name);
    // A new tunnel for every case, so one case's connect does not count in the next.
    tunnel = std::make_shared<FakeTunnel>();
    Make();
    int before = KeyAttempts(kKey);
    std::size_t from = shell.Count();
    app->openURL(c.link);
    EXPECT_EQ(KeyAttempts(kKey) - before, c.imports ? 1 : 0);
    json v = View();
    // An accepted deep link imports and then connects.
    EXPECT_EQ(v["status"], c.imports ? "connected" : "disconnected");
    EXPECT_EQ(v["error"], "");
    EXPECT_EQ(tunnel->Starts(), c.imports ? 1 : 0);
    if (!c.imports) {
      // A refused link emits no view at all.
      EXPECT_EQ(shell.Count(), from);
    }
    app.reset();
    // Deletes the state this case saved, so each case starts with none.
    std::filesystem::remove(dir / "state.json");
  }
}

TEST_F(ImportTest, DeepLinkWhileConnectedImportsWithoutReconnecting) {
  server->Handle("/sub/" + kKey, MakeReply(200, kBody));
  std::vector<model::ProxyNode> nodes = Parsed(kBody);
  Make(WithNodes(nodes, nodes[0].ID));
  Connect();
  app->openURL("borvanek://i?key=" + kKey);
  EXPECT_EQ(KeyAttempts(kKey), 1);
  // Starts stays at the 1 from Connect: the import replaced the list without a reconnect.
  EXPECT_EQ(tunnel->Starts(), 1);
  EXPECT_EQ(Saved()->SubscriptionURL, kKey);
}

TEST_F(ImportTest, DeepLinkForTheKeyInUseIsForgivenAndConnects) {
  std::vector<model::ProxyNode> nodes = Parsed(kBody);
  // Every key fetch from here on fails, because the fixture's fetch reads config at call time.
  config.keyServers = {server->RefusedURL("/sub/"), server->RefusedURL("/alt/")};
  struct Case {
    std::string name, stored;
    bool withServers;
    bool forgiven;
  };
  for (const Case& c : std::vector<Case>{
           {"key in use, servers stored", kKey, true, true},
           {"another key", kOtherKey, true, false},
           {"key in use but no servers", kKey, false, false},
       }) {
    SCOPED_TRACE(c.name);
    tunnel = std::make_shared<FakeTunnel>();
    // Without stored servers there is nothing to fall back on, so even the key in use fails.
    model::AppState st = WithNodes(c.withServers ? nodes : std::vector<model::ProxyNode>{});
    st.SubscriptionURL = c.stored;
    Make(st);
    app->openURL("borvanek://i?key=" + kKey);
    json v = View();
    if (c.forgiven) {
      EXPECT_EQ(v["error"], "");
      EXPECT_EQ(v["status"], "connected");
      EXPECT_EQ(tunnel->Starts(), 1);
      // The last emitted view is also free of the fetch error, not only the current one.
      EXPECT_EQ(shell.Last()["error"], "");
    } else {
      EXPECT_EQ(v["error"], "Сервер подписки не ответил. Попробуйте ещё раз через минуту.");
      EXPECT_EQ(v["status"], "disconnected");
      EXPECT_EQ(tunnel->Starts(), 0);
    }
    app.reset();
  }
}

TEST_F(ImportTest, DeepLinkDuringAnotherImportStillConnects) {
  server->Hold("/slow", MakeReply(200, kBody));
  server->Handle("/sub/" + kKey, MakeReply(200, kBody));
  Make(WithNodes({Node("a", "A")}));
  std::jthread import([&] { Call("Import", {server->URL("/slow")}); });
  server->WaitArrived("/slow");
  app->openURL("borvanek://i?key=" + kKey);  // dropped import, then connect
  // The deep link's import was dropped by the running import, yet the link still connected using
  // the stored server "a".
  EXPECT_EQ(KeyAttempts(kKey), 0);
  EXPECT_EQ(View()["status"], "connected");
  server->Release("/slow");
}

TEST_F(ImportTest, DestroyingTheAppEndsAHangingBackgroundFetch) {
  if (testsupport::UnderWine()) {
    // Windows aborts a synchronous WinHTTP call when its request handle is closed from another
    // thread (documented for WinHttpCloseHandle); Wine's WinHTTP keeps waiting (seen: over
    // 100 s, past even the 60 s receive time-out).
    GTEST_SKIP() << "Wine's WinHTTP does not abort a call in progress when its handle closes";
  }
  // A reply that never answers, so the fetch can end only when something aborts it.
  Reply hang;
  hang.hang = true;
  server->Handle("/hang", hang);
  model::AppState st = WithNodes({Node("a", "A")});
  st.SubscriptionURL = server->URL("/hang");
  // Limits far above the 30-second bound, so only destroying the app, never a time-out, can end
  // the fetch in time.
  config.limits.responseHeaders = 60s;
  config.limits.exchange = 120s;
  Make(st);
  // A promise, not std::latch: the Windows build's std::latch can miss its wake-up.
  std::promise<void> started;
  // Runs the refresh as one of the app's own tasks, which app.reset() must then end.
  app->Spawn([&](std::stop_token) {
    started.set_value();
    app->RefreshIfStale();
  });
  started.get_future().wait();
  while (server->Attempts("/hang") == 0) std::this_thread::yield();
  // Fails the test if destroying the app takes longer than 30 seconds.
  testsupport::Within(30s, [&] {
    app.reset();
    return 0;
  });
}

TEST_F(ImportTest, ValidInputAndLinksToOpen) {
  Make();
  // Keys may be surrounded by spaces, and http and https links are accepted in any case; text
  // without a scheme, other schemes and short text are refused.
  for (auto [text, valid] : std::vector<std::pair<std::string, bool>>{
           {kKey, true},
           {"  " + kKey + "  ", true},
           {"HTTPS://sub.example.com/list", true},
           {"http://sub.example.com/list", true},
           {"sub.example.com/list", false},
           {"ftp://sub.example.com/list", false},
           {"short", false},
           {"", false},
       }) {
    EXPECT_EQ(Call("IsValidInput", {text}), valid) << text;
  }
  // Only lowercase http, https and tg links are opened: the capitalised scheme, the leading space
  // and every other scheme are dropped.
  for (std::string url : {"https://example.com/privacy", "http://example.com/", "tg://resolve?x",
                          "HTTPS://example.com/", "mailto:help@example.com", "file:///etc/passwd",
                          " https://example.com/", "javascript:alert(1)"}) {
    Call("OpenURL", {url});
  }
  EXPECT_THAT(shell.Opened(),
              ElementsAre("https://example.com/privacy", "http://example.com/", "tg://resolve?x"));

  Call("OpenLogs");
  std::lock_guard lock(mu);
  // OpenLogs asks to show one folder, the data directory dir.
  EXPECT_THAT(folders, ElementsAre(dir));
}

TEST_F(ImportTest, NormalizeEntry) {
  Make();
  EXPECT_EQ(Call("NormalizeEntry", {"  HTTPS://WWW.Example.COM:8080/path?q#f "}), "example.com");
  EXPECT_EQ(Call("NormalizeEntry", {"10.1.2.3/8"}), "10.0.0.0/8");
  // A domain in non-Latin letters gives an empty result, and none of these calls emit a view.
  EXPECT_EQ(Call("NormalizeEntry", {"пример.рф"}), "");
  EXPECT_EQ(shell.Count(), 0u);
}

}  // namespace
}  // namespace borvanek::app::testing
