// The view the page draws, built from the state and the runtime fields.
#include "app/view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/test_support.h"
#include "bypass/bypass.h"
#include "rufmt/rufmt.h"

namespace borvanek::app {
namespace {

using ::testing::ElementsAre;
using testing::Node;
using testing::WithNodes;
using json = nlohmann::ordered_json;

// A fixed clock for every view, so expiry warnings and labels come out the same on each run; the
// plan cases set ExpiresAt as offsets from its seconds.
const base::Time kNow = base::FromUnix(1741154820);  // 2025-03-05 06:07 UTC

// Builds a view from the common runtime fields only, with no live figures or answer times, then
// sends it through Dump and parse. Each test therefore checks the exact JSON text the page
// receives, including key order and nulls.
json Build(const model::AppState& st, std::string_view status = kDisconnected, bool busy = false,
           std::string_view error = "") {
  View v =
      BuildView({.state = st, .status = status, .busy = busy, .errorText = error, .now = kNow});
  return json::parse(Dump(ToJSON(v)));
}

// ordered_json keeps the order of insertion, so listing keys in iteration order pins the order in
// which ToJSON writes them.
std::vector<std::string> Keys(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// "paused" is not a known status, so it shows that any unrecognised value reads as "Отключено" and
// as inactive.
TEST(StatusTest, LabelsAndActivity) {
  struct Case {
    std::string_view status, label;
    bool active;
  };
  for (const Case& c :
       {Case{"disconnected", "Отключено", false}, Case{"connecting", "Подключение…", true},
        Case{"connected", "Подключено", true}, Case{"disconnecting", "Отключение…", false},
        Case{"paused", "Отключено", false}}) {
    EXPECT_EQ(label(c.status), c.label) << c.status;
    EXPECT_EQ(isActive(c.status), c.active) << c.status;
  }
}

// A fresh state with no servers and no subscription: every key is still present, absent values are
// null rather than missing, and lists are empty arrays.
TEST(ViewTest, KeysInOrderAndEmptyState) {
  json v = Build(model::NewAppState());
  EXPECT_THAT(Keys(v),
              ElementsAre("status", "statusText", "busy", "error", "hasSubscription", "nodes",
                          "selected", "autoAvailable", "autoActive", "canConnect", "planWarning",
                          "plan", "footer", "upcoming", "options", "exclusions", "version",
                          // Live figures and answer times, after the original keys.
                          "connectedAt", "bytesUp", "bytesDown", "speedUp", "speedDown", "stalled",
                          "liveText", "liveWarning", "autoNow", "measuring"));
  EXPECT_TRUE(v["connectedAt"].is_null());
  EXPECT_EQ(v["liveText"], "");
  EXPECT_EQ(v["stalled"], false);
  EXPECT_EQ(v["status"], "disconnected");
  EXPECT_EQ(v["statusText"], "Отключено");
  EXPECT_EQ(v["nodes"], json::array());
  EXPECT_TRUE(v["selected"].is_null());
  EXPECT_EQ(v["canConnect"], false);
  EXPECT_EQ(v["autoAvailable"], false);
  EXPECT_EQ(v["autoActive"], false);
  EXPECT_EQ(v["hasSubscription"], false);
  EXPECT_EQ(v["planWarning"], "");
  EXPECT_TRUE(v["plan"].is_null());
  EXPECT_TRUE(v["footer"].is_null());
  EXPECT_EQ(v["upcoming"].size(), 8u);  // no server serves any announced country yet
  EXPECT_EQ(v["upcoming"][0], json({{"code", "NL"}, {"name", "Нидерланды"}}));
  EXPECT_EQ(v["version"], "1.0 (2)");
  EXPECT_THAT(Keys(v["options"]),
              ElementsAre("splitTunnelEnabled", "russianSitesDirect", "excludedServices",
                          "directDomains", "proxyDomains", "blockAds", "mtu", "logLevel"));
}

// With the option lists reset to nullopt, they still serialise as [], so the page never has to
// check them for null.
TEST(ViewTest, OptionListsAreArraysEvenWhenAbsent) {
  model::AppState st = model::NewAppState();
  st.Options.ExcludedServices.reset();
  st.Options.DirectDomains.reset();
  st.Options.ProxyDomains.reset();
  json o = Build(st)["options"];
  EXPECT_EQ(o["excludedServices"], json::array());
  EXPECT_EQ(o["directDomains"], json::array());
  EXPECT_EQ(o["proxyDomains"], json::array());
}

// While busy, the text reads "Подключение…" whatever the status, except when already connected;
// without busy, the status label is used. The raw status and the busy flag pass through unchanged.
TEST(ViewTest, StatusTextWhileImporting) {
  struct Case {
    std::string_view status;
    bool busy;
    std::string_view text;
  };
  for (const Case& c :
       {Case{"disconnected", true, "Подключение…"}, Case{"disconnecting", true, "Подключение…"},
        Case{"connected", true, "Подключено"}, Case{"connecting", true, "Подключение…"},
        Case{"disconnecting", false, "Отключение…"}}) {
    json v = Build(model::NewAppState(), c.status, c.busy);
    EXPECT_EQ(v["statusText"], c.text) << c.status << " busy " << c.busy;
    EXPECT_EQ(v["status"], c.status);
    EXPECT_EQ(v["busy"], c.busy);
  }
}

// A flag in a name becomes a Russian country title and code, and an arrow between two flags
// becomes entry RU with exit DE. A name wrapped in dashes is trimmed to "Office", and its
// hysteria2 protocol marks it unsupported.
TEST(ViewTest, RowsCountriesAndSelection) {
  model::AppState st = WithNodes({Node("a", "🇳🇱 Amsterdam"), Node("b", "🇷🇺 → 🇩🇪"),
                                  Node("c", "— Office —", std::string(model::kHysteria2))},
                                 "b");
  json v = Build(st, kDisconnected, false, "Сбой");
  EXPECT_EQ(v["error"], "Сбой");
  ASSERT_EQ(v["nodes"].size(), 3u);
  EXPECT_THAT(Keys(v["nodes"][0]), ElementsAre("id", "title", "country", "entry", "unsupported",
                                               "selected", "subtitle", "latency"));
  EXPECT_EQ(v["nodes"][0], json({{"id", "a"},
                                 {"title", "Нидерланды"},
                                 {"country", "NL"},
                                 {"entry", ""},
                                 {"unsupported", false},
                                 {"selected", false},
                                 {"subtitle", ""},
                                 {"latency", ""}}));
  EXPECT_EQ(v["nodes"][1]["title"], "Россия → Германия");
  EXPECT_EQ(v["nodes"][1]["entry"], "RU");
  EXPECT_EQ(v["nodes"][1]["country"], "DE");
  EXPECT_EQ(v["nodes"][1]["selected"], true);
  EXPECT_EQ(v["nodes"][2]["title"], "Office");
  EXPECT_EQ(v["nodes"][2]["unsupported"], true);
  // The selected card is the very same object as the marked row.
  EXPECT_EQ(v["selected"], v["nodes"][1]);
  EXPECT_EQ(v["canConnect"], true);
  EXPECT_EQ(v["autoAvailable"], true);  // two usable servers
  EXPECT_EQ(v["autoActive"], false);    // not chosen
  // "NL" is served now; the other seven announced countries remain, in their order.
  ASSERT_EQ(v["upcoming"].size(), 7u);
  EXPECT_EQ(v["upcoming"][0]["code"], "FI");
}

// With automatic mode in force, no row is marked, yet selected still carries the stored choice
// "b".
TEST(ViewTest, AutomaticModeMarksNoRowButKeepsTheSelectedCard) {
  model::AppState st = WithNodes({Node("a", "A"), Node("b", "B"), Node("c", "C")}, "b");
  st.AutoSelect = true;
  json v = Build(st);
  EXPECT_EQ(v["autoActive"], true);
  for (const json& row : v["nodes"]) EXPECT_EQ(row["selected"], false) << row;
  EXPECT_EQ(v["selected"]["id"], "b");
}

// Only one of the two servers is usable, so automatic mode stays unavailable even with AutoSelect
// set.
TEST(ViewTest, AutomaticModeNeedsTwoUsableServers) {
  model::AppState st =
      WithNodes({Node("a", "A"), Node("b", "B", std::string(model::kHysteria2))}, "a");
  st.AutoSelect = true;
  json v = Build(st);
  EXPECT_EQ(v["autoAvailable"], false);
  EXPECT_EQ(v["autoActive"], false);
  EXPECT_EQ(v["nodes"][0]["selected"], true);  // manual marking stays while not in force
}

// When the stored ID matches no server, the first server is marked and shown as selected.
TEST(ViewTest, StaleSelectionFallsBackToTheFirstServer) {
  json v = Build(WithNodes({Node("a", "A"), Node("b", "B")}, "gone"));
  EXPECT_EQ(v["nodes"][0]["selected"], true);
  EXPECT_EQ(v["nodes"][1]["selected"], false);
  EXPECT_EQ(v["selected"]["id"], "a");
}

// There is one server for each of the eight announced country codes; once all of them are served,
// upcoming is null rather than an empty array.
TEST(ViewTest, UpcomingIsNullWhenEveryCountryIsServed) {
  std::vector<model::ProxyNode> nodes;
  for (std::string code : {"NL", "FI", "US", "GB", "FR", "PL", "TR", "KZ"}) {
    nodes.push_back(Node(code, "Server " + code));
  }
  EXPECT_TRUE(Build(WithNodes(nodes))["upcoming"].is_null());
}

// A plan with only a title and a support address; each case below adds its own traffic and expiry
// figures.
model::SubscriptionInfo Plan() {
  model::SubscriptionInfo info;
  info.Title = "Премиум";
  info.SupportURL = "https://support.example.com/chat";
  return info;
}

// An expired plan warns about expiry ahead of traffic. Used above total warns about traffic. An
// end exactly at kNow is not yet expired. With no end, the expiry label and date stay empty.
TEST(ViewTest, PlanCardAndWarnings) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> used, total;
    std::optional<std::int64_t> expiresIn;  // seconds from now
    std::string warning, expiryLabel;
  };
  // gb is an int64, so products such as 11 * gb are computed in 64 bits.
  const std::int64_t gb = 1 << 30;
  for (const Case& c : {
           Case{"expired and out of traffic", 10 * gb, 10 * gb, -86400, "Срок подписки истёк",
                "Истекла"},
           Case{"out of traffic", 11 * gb, 10 * gb, 86400, "Трафик по подписке закончился",
                "Действует до"},
           Case{"ends exactly now", 1, 10 * gb, 0, "", "Действует до"},
           Case{"unlimited, no end", 5, std::nullopt, std::nullopt, "", ""},
           Case{"no numbers", std::nullopt, std::nullopt, std::nullopt, "", ""},
       }) {
    SCOPED_TRACE(c.name);
    model::AppState st = WithNodes({Node("a", "A")});
    st.SubscriptionURL = "https://sub.example.com/list";
    st.Subscription = Plan();
    st.Subscription->UsedBytes = c.used;
    st.Subscription->TotalBytes = c.total;
    // An expiry is set only when the case gives an offset; nullopt leaves the plan without an end.
    if (c.expiresIn) st.Subscription->ExpiresAt = base::FromUnix(kNow.seconds + *c.expiresIn);
    // An update an hour before kNow, so the "updated" text must match ShortDateTime for that
    // moment.
    st.LastUpdated = base::FromUnix(kNow.seconds - 3600);
    json v = Build(st);
    EXPECT_EQ(v["hasSubscription"], true);
    EXPECT_EQ(v["planWarning"], c.warning);
    ASSERT_TRUE(v["plan"].is_object());
    EXPECT_THAT(Keys(v["plan"]),
                ElementsAre("title", "traffic", "expiryLabel", "expiryDate", "updated", "support"));
    EXPECT_EQ(v["plan"]["title"], "Премиум");
    EXPECT_EQ(v["plan"]["support"], "https://support.example.com/chat");
    EXPECT_EQ(v["plan"]["expiryLabel"], c.expiryLabel);
    EXPECT_EQ(v["plan"]["expiryDate"],
              c.expiresIn ? rufmt::LongDate(*st.Subscription->ExpiresAt) : "");
    EXPECT_EQ(v["plan"]["traffic"], rufmt::Traffic(st.Subscription));
    EXPECT_EQ(v["plan"]["updated"], rufmt::ShortDateTime(*st.LastUpdated));
  }
}

// Without a subscription address, hasSubscription is false and the card is null. The plan data
// still drives the warning and the footer, which here holds only the expiry line.
TEST(ViewTest, PlanWithoutSubscriptionAddressIsNullButWarnsAndFooters) {
  model::AppState st = WithNodes({Node("a", "A")});
  st.Subscription = Plan();
  st.Subscription->ExpiresAt = base::FromUnix(kNow.seconds - 60);
  json v = Build(st);
  EXPECT_EQ(v["hasSubscription"], false);
  EXPECT_TRUE(v["plan"].is_null());
  EXPECT_EQ(v["planWarning"], "Срок подписки истёк");
  ASSERT_TRUE(v["footer"].is_array());
  EXPECT_THAT(v["footer"].get<std::vector<std::string>>(),
              ElementsAre(rufmt::Expiry(st.Subscription, kNow)));
}

// The footer is null with no plan or with an empty one. An update time adds "Обновлено …", used
// bytes with no total add traffic with "безлимит", and a future end adds the expiry line, in that
// order.
TEST(ViewTest, FooterLines) {
  model::AppState st = WithNodes({Node("a", "A")});
  EXPECT_TRUE(Build(st)["footer"].is_null());

  st.Subscription = model::SubscriptionInfo{};  // a plan that says nothing
  EXPECT_TRUE(Build(st)["footer"].is_null());

  st.LastUpdated = kNow;
  json footer = Build(st)["footer"];
  ASSERT_EQ(footer.size(), 1u);
  EXPECT_TRUE(footer[0].get<std::string>().starts_with("Обновлено ")) << footer[0];

  // 1572864 is 1.5 × 1048576, shown with a decimal comma as "1,5 МБ".
  st.Subscription->UsedBytes = 1572864;
  st.Subscription->ExpiresAt = base::FromUnix(kNow.seconds + 86400);
  footer = Build(st)["footer"];
  EXPECT_THAT(footer.get<std::vector<std::string>>(),
              ElementsAre("Обновлено " + rufmt::ShortDateTime(kNow), "1,5 МБ · безлимит",
                          rufmt::Expiry(st.Subscription, kNow)));
  EXPECT_TRUE(footer[2].get<std::string>().starts_with("Действует до "));
}

// Rows are listed even with split tunnelling off. The Russian sites row comes first, then services
// in stored order, with the duplicate kept and the unknown ID dropped, then the direct entries. A
// network range and a bare address both read "IP-адреса", giving 1 + 2 + 3 = 6 rows.
TEST(ViewTest, ExclusionRows) {
  model::Options o;
  o.SplitTunnelEnabled = false;  // rows are listed whether or not they are in force
  o.ExcludedServices = std::vector<std::string>{"steam", "nosuch", "steam"};
  o.DirectDomains = std::vector<std::string>{"example.com", "10.0.0.0/8", "192.0.2.1"};
  std::vector<ExclusionView> rows = exclusions(o);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0],
            (ExclusionView{"ru", "russian", "Российские сервисы",
                           "Госуслуги, банки, маркетплейсы и другие российские сайты", "", ""}));
  EXPECT_EQ(rows[1], (ExclusionView{"service:steam", "service", "Steam",
                                    "Магазин, загрузки игр, друзья и чат", "S", "#1b2838"}));
  EXPECT_EQ(rows[2], rows[1]);
  EXPECT_EQ(rows[3], (ExclusionView{"site:example.com", "site", "example.com",
                                    "Сайт и его поддомены", "", ""}));
  EXPECT_EQ(rows[4].Detail, "IP-адреса");
  EXPECT_EQ(rows[5].Detail, "IP-адреса");
  EXPECT_EQ(rows[5].ID, "site:192.0.2.1");

  // With Russian sites off and both lists absent, there are no rows at all.
  o.RussianSitesDirect = false;
  o.ExcludedServices.reset();
  o.DirectDomains.reset();
  EXPECT_TRUE(exclusions(o).empty());

  json row = json::parse(Dump(ToJSON(rows[1])));
  EXPECT_THAT(Keys(row), ElementsAre("id", "kind", "title", "detail", "monogram", "tint"));
}

// The catalogue gives three categories in a fixed order and one entry per bypass service in its
// own order. Each entry's search words are its aliases followed by its domains, and the Russian
// alias words come as a separate list.
TEST(CatalogTest, ServicesCategoriesAndSearchWords) {
  json c = json::parse(Dump(ToJSON(BuildCatalog())));
  EXPECT_THAT(Keys(c), ElementsAre("categories", "services", "russianAliases"));
  EXPECT_EQ(c["categories"], json::parse(R"([{"code":"games","name":"Игры"},
      {"code":"video","name":"Видео и стримы"},{"code":"other","name":"Сервисы"}])"));
  ASSERT_EQ(c["services"].size(), bypass::Services().size());
  std::vector<std::string> ids;
  for (const json& s : c["services"]) ids.push_back(s["id"]);
  EXPECT_THAT(ids, ElementsAre("steam", "dota2", "cs2", "battlenet", "riot", "epic", "minecraft",
                               "twitch", "ufcfightpass", "apple"));
  const json& apple = c["services"][9];
  EXPECT_THAT(Keys(apple),
              ElementsAre("id", "name", "detail", "category", "monogram", "tint", "search"));
  EXPECT_EQ(apple["tint"], "#5c5c60");
  EXPECT_EQ(apple["category"], "other");
  const bypass::Service* s = bypass::ServiceByID("apple");
  std::vector<std::string> search = s->Aliases;
  search.insert(search.end(), s->Domains.begin(), s->Domains.end());
  EXPECT_EQ(apple["search"].get<std::vector<std::string>>(), search);
  EXPECT_EQ(c["russianAliases"], json({"россия", "рф", "госуслуги", "банк", "сбер", "яндекс", "вк",
                                       "ozon", "wildberries"}));
}

// Byte 0xff is not valid UTF-8; Dump replaces it, so the JSON still parses with its single row.
TEST(ViewTest, InvalidUTF8InAServerNameDoesNotBreakTheView) {
  json v = Build(WithNodes({Node("a", std::string("bad \xff name"))}));
  EXPECT_EQ(v["nodes"].size(), 1u);
}

}  // namespace
}  // namespace borvanek::app
