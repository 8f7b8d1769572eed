/*
 * Pins the compiled-in catalogue entry by entry, compares it with the source document when its
 * directory is given, and tests Rules, DomainRule, IPRange, Normalize and unique against tables of
 * inputs and expected outputs. The catalogue test also requires each catalogue domain and range to
 * be already in the form Normalize or IPRange would give, so an entry the user-input path would
 * alter fails here rather than producing a rule that differs from what a user could type.
 */
#include "bypass/bypass.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace borvanek::bypass {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Strings = std::vector<std::string>;

// The first catalogue entry's ranges in document order; two later entries list these same ranges
// first and then add their own.
const Strings kSteamRanges = {"155.133.224.0/19", "162.254.192.0/21", "185.25.180.0/22",
                              "146.66.152.0/21",  "103.10.124.0/23",  "103.28.54.0/23",
                              "45.121.184.0/22",  "208.64.200.0/22",  "208.78.164.0/22",
                              "205.196.6.0/24",   "192.69.96.0/22"};

// A copy of kSteamRanges with extra appended, matching entries whose shared ranges come before
// their own.
Strings SteamPlus(Strings extra) {
  Strings out = kSteamRanges;
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// Expected values for one entry: domains is the total count of Domains entries and full how many
// of them carry "full:"; domain names are checked by form, while ranges are compared whole and in
// order.
struct Expected {
  std::string id, name, category, detail, monogram;
  std::uint32_t tint;
  Strings aliases;
  std::size_t domains, full;
  Strings ranges;
};

// Entries are compared by position, so want's rows follow the catalogue's document order.
TEST(Catalog, TenServicesAsListed) {
  const std::vector<Expected> want = {
      {"steam",
       "Steam",
       "games",
       "Магазин, загрузки игр, друзья и чат",
       "S",
       0x1B2838,
       {"стим", "valve"},
       15,
       5,
       kSteamRanges},
      {"dota2",
       "Dota 2",
       "games",
       "Игра и серверы матчей",
       "D2",
       0xA3271B,
       {"дота", "dota"},
       2,
       0,
       SteamPlus({"89.222.108.160/28", "89.222.117.192/28", "152.233.52.96/28"})},
      {"cs2",
       "Counter-Strike 2",
       "games",
       "Игра и серверы матчей",
       "CS",
       0xC98A2B,
       {"кс", "контра", "csgo", "cs:go", "counter strike"},
       2,
       0,
       SteamPlus({"89.222.108.160/28", "89.222.117.192/28", "152.233.52.96/28"})},
      {"battlenet",
       "Battle.net",
       "games",
       "Лаунчер и игры Blizzard",
       "B",
       0x148EFF,
       {"батлнет", "blizzard", "близзард", "wow", "warcraft", "варкрафт", "overwatch", "diablo",
        "hearthstone"},
       4,
       1,
       {"5.42.160.0/20", "5.42.176.0/22", "24.105.0.0/18", "37.244.0.0/18", "59.153.40.0/22",
        "64.224.0.0/21", "64.224.24.0/21", "66.40.176.0/20", "103.4.114.0/23", "103.198.32.0/23",
        "137.221.64.0/18", "158.115.192.0/19", "185.60.112.0/22", "198.74.32.0/21"}},
      {"riot",
       "Riot Games",
       "games",
       "League of Legends, Valorant, TFT",
       "R",
       0xD13639,
       {"райот", "лол", "lol", "валорант", "лига легенд"},
       7,
       0,
       {"43.229.64.0/22", "45.7.36.0/22", "45.250.208.0/22", "103.219.128.0/22", "103.240.224.0/22",
        "104.160.128.0/19", "138.0.12.0/22", "151.106.240.0/20", "162.249.72.0/21",
        "185.40.64.0/22", "192.64.168.0/21", "192.207.0.0/24"}},
      {"epic",
       "Epic Games",
       "games",
       "Лаунчер, магазин и загрузки",
       "E",
       0x2A2A2A,
       {"эпик", "fortnite", "фортнайт"},
       6,
       1,
       {}},
      {"minecraft",
       "Minecraft",
       "games",
       "Вход, магазин и Realms",
       "M",
       0x5B8731,
       {"майнкрафт", "mojang"},
       4,
       0,
       {}},
      {"twitch", "Twitch", "video", "Трансляции и чат", "T", 0x9146FF, {"твич"}, 6, 0, {}},
      {"ufcfightpass",
       "UFC Fight Pass",
       "video",
       "Трансляции и архив боёв",
       "UFC",
       0xC8102E,
       {"юфс", "ufc", "мма", "mma"},
       2,
       0,
       {}},
      {"apple",
       "Apple",
       "other",
       "App Store, iCloud и обновления",
       "A",
       0x5C5C60,
       {"эпл", "айклауд", "app store", "аппстор"},
       8,
       0,
       {"17.0.0.0/8"}},
  };
  const auto& services = Services();
  // A count mismatch stops here, before services is indexed by want's positions.
  ASSERT_EQ(services.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Service& s = services[i];
    const Expected& w = want[i];
    // Each failure inside the loop is labelled with the entry's ID.
    SCOPED_TRACE(w.id);
    EXPECT_EQ(s.ID, w.id);
    EXPECT_EQ(s.Name, w.name);
    EXPECT_EQ(s.Category, w.category);
    EXPECT_EQ(s.Detail, w.detail);
    EXPECT_EQ(s.Monogram, w.monogram);
    EXPECT_EQ(s.Tint, w.tint);
    EXPECT_EQ(s.Aliases, w.aliases);
    EXPECT_EQ(s.IPRanges, w.ranges);
    EXPECT_EQ(s.Domains.size(), w.domains);
    std::size_t full = 0;
    for (const std::string& d : s.Domains) {
      SCOPED_TRACE(d);
      // Full host names come after the bare domains; each value must be a site the user could
      // have typed, already in its normalised form.
      std::string value = d;
      // Entries are checked in order: once a "full:" entry has been counted, any later bare domain
      // fails the ordering expectation.
      if (d.starts_with("full:")) {
        ++full;
        value = d.substr(5);
      } else {
        EXPECT_EQ(full, 0u) << "bare domain after a full: entry";
      }
      EXPECT_EQ(Normalize(value), value);
    }
    EXPECT_EQ(full, w.full);
    // IPRange giving the range back unchanged means its host bits are already clear and it has no
    // leading zeros.
    for (const std::string& r : s.IPRanges) EXPECT_EQ(IPRange(r), r);
  }
  // The games share one game-server domain.
  EXPECT_EQ(services[1].Domains[1], "steamserver.net");
  // Indexes 1 and 2 are the second and third entries; the shared domain is the second item of
  // their Domains.
  EXPECT_EQ(services[2].Domains[1], "steamserver.net");
  EXPECT_THAT(services[0].Domains, ::testing::Contains("steamserver.net"));
}

TEST(Catalog, EmbeddedBytesAreTheDocument) {
  const char* root = std::getenv("BORVANEK_SOURCE_DIR");
  // Without the variable the source file cannot be found, so the test is skipped rather than
  // failed.
  if (root == nullptr) GTEST_SKIP() << "BORVANEK_SOURCE_DIR is not set";
  std::ifstream in(std::string(root) + "/src/bypass/catalog.json", std::ios::binary);
  ASSERT_TRUE(in) << "cannot open catalog.json";
  std::stringstream text;
  text << in.rdbuf();
  // Parsing with exceptions allowed makes a broken file fail the test, where parseCatalog would
  // quietly give an empty catalogue.
  nlohmann::json doc = nlohmann::json::parse(text.str());
  ASSERT_EQ(doc.size(), Services().size());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    EXPECT_EQ(doc[i].at("id"), Services()[i].ID);
    EXPECT_EQ(doc[i].at("domains").get<Strings>(), Services()[i].Domains);
    // Nine is the number of keys parseCatalog reads; parseCatalog ignores any others, so only this
    // count notices an extra key in the document.
    EXPECT_EQ(doc[i].size(), 9u) << "unexpected keys in " << doc[i].at("id");
  }
}

TEST(Catalog, CategoryTitlesAndLookup) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_THAT(CategoryTitles(), ElementsAre(Pair{"games", "Игры"}, Pair{"video", "Видео и стримы"},
                                            Pair{"other", "Сервисы"}));
  for (const Service& s : Services()) {
    bool known = false;
    // Every entry's category must be one of the keys CategoryTitles lists.
    for (const auto& [code, title] : CategoryTitles()) known = known || code == s.Category;
    EXPECT_TRUE(known) << s.ID;
  }

  const Service* cs = ServiceByID("cs2");
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(cs->Name, "Counter-Strike 2");
  // Lookup neither folds case nor trims, as the next two lines also show.
  EXPECT_EQ(ServiceByID("Steam"), nullptr);  // exact match only
  EXPECT_EQ(ServiceByID(""), nullptr);
  EXPECT_EQ(ServiceByID("steam "), nullptr);
}

// Builds Options with both lists set and split tunnelling on unless told otherwise.
model::Options Opts(Strings services, Strings sites, bool split = true) {
  model::Options o;
  o.SplitTunnelEnabled = split;
  o.ExcludedServices = std::move(services);
  o.DirectDomains = std::move(sites);
  return o;
}

TEST(Rules, SplitTunnellingOffGivesNothing) {
  EXPECT_EQ(Rules(Opts({"steam", "apple"}, {"example.com", "10.0.0.0/8"}, false)), DirectRules{});
  EXPECT_EQ(Rules(Opts({}, {})), DirectRules{});
  model::Options absent;
  // Both lists are made absent; Rules must treat them like empty ones.
  absent.ExcludedServices.reset();
  absent.DirectDomains.reset();
  EXPECT_EQ(Rules(absent), DirectRules{});
}

TEST(Rules, SharedEntriesOnceInFirstOrder) {
  // Two entries that share ranges and a domain; the shared items must appear once, where the first
  // entry put them.
  DirectRules r = Rules(Opts({"steam", "dota2"}, {}));
  Strings domains;
  for (const std::string& d : ServiceByID("steam")->Domains) {
    // Rebuilds the expected rules the way DomainRule does: "full:" entries kept, bare domains
    // given "domain:".
    domains.push_back(d.starts_with("full:") ? d : "domain:" + d);
  }
  domains.push_back("domain:dota2.com");  // steamserver.net already there
  EXPECT_EQ(r.Domains, domains);
  // The shared ranges appear once, in order, followed only by the second entry's own three.
  EXPECT_EQ(r.Ranges, SteamPlus({"89.222.108.160/28", "89.222.117.192/28", "152.233.52.96/28"}));
  EXPECT_THAT(r.Domains, ::testing::Contains("full:steampipe.akamaized.net"));
}

TEST(Rules, ServicesFirstThenUserEntries) {
  // The unknown ID is skipped and the repeated ID adds nothing new; the duplicate "example.com"
  // keeps its first place, and "full:" and "keyword:" entries pass through unchanged.
  DirectRules r = Rules(Opts({"nosuch", "apple", "apple"},
                             {"example.com", "192.0.2.7", "17.200.1.1/8", "full:a.example.org",
                              "198.51.100.77/24", "example.com", "keyword:shop"}));
  Strings domains;
  for (const std::string& d : ServiceByID("apple")->Domains) domains.push_back("domain:" + d);
  domains.insert(domains.end(), {"domain:example.com", "full:a.example.org", "keyword:shop"});
  // The service's domains are all bare, so each is expected with "domain:" in front, followed by
  // the user's domain rules.
  EXPECT_EQ(r.Domains, domains);
  // 17.200.1.1/8 clears to the service's own range and is dropped as a repeat.
  EXPECT_THAT(r.Ranges, ElementsAre("17.0.0.0/8", "192.0.2.7", "198.51.100.0/24"));
}

TEST(Rules, UserRangesOnly) {
  // A user range with no service still goes through IPRange, and /32 keeps its length.
  DirectRules r = Rules(Opts({}, {"203.0.113.5/32"}));
  EXPECT_TRUE(r.Domains.empty());
  EXPECT_THAT(r.Ranges, ElementsAre("203.0.113.5/32"));
}

TEST(DomainRule, Prefixes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"example.com", "domain:example.com"},
      {"domain:example.com", "domain:example.com"},
      {"full:www.example.com", "full:www.example.com"},
      {"keyword:shop", "keyword:shop"},
      {"regexp:^a\\.example$", "regexp:^a\\.example$"},
      {"geosite:category-ru", "geosite:category-ru"},
      {"ext:file.dat:tag", "ext:file.dat:tag"},
      {"Domain:example.com", "domain:Domain:example.com"},  // prefixes are case-sensitive
      {"full", "domain:full"},
      {"", "domain:"},
  };
  // DomainRule does no validation: even empty text just gets "domain:" in front.
  for (const auto& [in, want] : cases) EXPECT_EQ(DomainRule(in), want) << in;
}

TEST(IPRange, Cases) {
  // Leading zeros are refused in the address but allowed in the length ("08"); IPRange does not
  // trim spaces and refuses IPv6 text.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"192.0.2.1/24", "192.0.2.0/24"},
      {"17.1.2.3/8", "17.0.0.0/8"},
      {"203.0.113.77/32", "203.0.113.77/32"},
      {"203.0.113.77/0", "0.0.0.0/0"},
      {"10.1.2.3/08", "10.0.0.0/8"},
      {"10.1.2.3/33", std::nullopt},
      {"10.1.2.3/", std::nullopt},
      {"10.1.2.3/x", std::nullopt},
      {"10.1.2.3/-1", std::nullopt},
      {"10.1.2.3/+8", std::nullopt},
      {"10.1.2.3/8/8", std::nullopt},
      {"10.1.2.3/99999999999999999999", std::nullopt},
      {"010.1.2.3", std::nullopt},
      {"10.01.2.3", std::nullopt},
      {"10.1.2.00", std::nullopt},
      {"256.1.2.3", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"1..2.3", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"::1", std::nullopt},
      {"::ffff:1.2.3.4", std::nullopt},
      {"example.com", std::nullopt},
      {"", std::nullopt},
      {"/8", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(IPRange(in), want) << in;
}

TEST(Normalize, Cases) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"example.com", "example.com"},
      {"  HTTPS://WWW.Example.COM:8443/path/to?q=1#frag  ", "example.com"},
      {"\t\u00a0Sub.Example.org\n", "sub.example.org"},
      {"*.example.com", "example.com"},
      {"*.www.example.com", "example.com"},
      {"www.*.example.com", std::nullopt},  // "*" is not a label character
      {"www.www.example.com", "www.example.com"},
      {"example.com.", "example.com"},
      {"example.com..", std::nullopt},
      {"example.com?x", "example.com"},
      {"example.com#x", "example.com"},
      {"ftp://user@example.com", std::nullopt},  // "@" is not a label character
      {"a-b.c-d.example", "a-b.c-d.example"},
      {"xn--d1acufc.xn--p1ai", "xn--d1acufc.xn--p1ai"},
      {"s.team", "s.team"},
      {"3com.com", "3com.com"},
      {"example.123", std::nullopt},
      {"example.1a", "example.1a"},
      {"localhost", std::nullopt},
      {"-a.example", std::nullopt},
      {"a-.example", std::nullopt},
      {"a_b.example", std::nullopt},
      {"пример.рф", std::nullopt},
      {"ПРИМЕР.РФ", std::nullopt},
      {std::string(63, 'a') + ".example", std::string(63, 'a') + ".example"},
      {std::string(64, 'a') + ".example", std::nullopt},
      {"domain:example.com", std::nullopt},
      {"full:example.com", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {".", std::nullopt},
      // Addresses and ranges.
      {"192.0.2.1", "192.0.2.1"},
      {" 192.0.2.1/24 ", "192.0.2.0/24"},
      {"17.5.6.7/8", "17.0.0.0/8"},
      {"192.0.2.1/0", "0.0.0.0/0"},
      {"192.0.2.1/33", std::nullopt},
      {"192.0.2.1/abc", std::nullopt},
      {"192.0.2.1/", std::nullopt},
      {"http://192.0.2.1:8080/x", "192.0.2.1"},
      {"192.0.2.1:80", "192.0.2.1"},
      {"1.2.3.04", std::nullopt},  // leading zero: not an address, and all-digit last label
      {"1.2.3", std::nullopt},
      {"::1", std::nullopt},
      {"[2001:db8::1]", std::nullopt},
      {"http://[2001:db8::1]:443/", std::nullopt},
      {"2001:db8::1", std::nullopt},
  };
  // The input is streamed with each failure so the failing row is visible.
  for (const auto& [in, want] : cases) EXPECT_EQ(Normalize(in), want) << "input: " << in;
}

TEST(Unique, KeepsFirstOccurrences) {
  // The empty string is kept like any other item, once.
  EXPECT_THAT(unique({"b", "a", "b", "c", "a", ""}), ElementsAre("b", "a", "c", ""));
  EXPECT_THAT(unique({}), ElementsAreArray(Strings{}));
}

}  // namespace
}  // namespace borvanek::bypass
