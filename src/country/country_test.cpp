/*
 * Tests for the country package, table-driven: each case lists a server name with the entry and
 * exit codes, title, mentions or Russian name it must yield, and failures print the case's input
 * beside the values compared. Route and DisplayName are checked together on the same names, so a
 * change in how a name is read shows up in both the codes and the title. The internal mentions and
 * rawDisplayName are tested directly, as are the generated kNames table and Upcoming's fixed order
 * of coming-soon countries.
 */
#include "country/country.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "country/internal.h"
#include "country/names_gen.h"

namespace borvanek::country {
// Found by gtest through argument-dependent lookup.
void PrintTo(const mention& m, std::ostream* os) { *os << m.code << "@" << m.offset; }

namespace {

// Builds a node with only a name and host set; the default host is the text RawDisplayName expects
// back when nothing of the name survives cleaning.
model::ProxyNode Server(std::string name, std::string host = "host.invalid") {
  model::ProxyNode n;
  n.Name = std::move(name);
  n.Host = std::move(host);
  return n;
}

// A title equal to the original name marks a name read as mentioning no country, so the title
// falls back to the cleaned name.
TEST(Route, ReadsFlagsKeywordsAndCodeWords) {
  struct Case {
    const char* name;
    const char* entry;
    const char* exit;
    const char* title;
  } cases[] = {
      // Flags.
      {"🇳🇱 Амстердам #3", "", "NL", "Нидерланды"},
      {"🇷🇺 → 🇩🇪", "RU", "DE", "Россия → Германия"},
      {"🇩🇪 через 🇷🇺", "RU", "DE", "Россия → Германия"},
      {"🇩🇪 Frankfurt 🇩🇪 backup", "", "DE", "Германия"},
      {"🇷🇺🇩🇪🇫🇷", "RU", "DE", "Россия → Германия"},  // a third country is ignored
      {"🇺🇸 via 🇫🇮", "FI", "US", "Финляндия → США"},
      {"🇩🇪 Amsterdam", "", "DE", "Германия"},  // a flag beats another country's city
      {"🇽🇾 test", "", "XY", "XY"},             // any pair of indicators is a code
      {"🇪🇺 Europe", "", "EU", "Европейский союз"},
      // Keywords (lower-cased, stems, table order for ties).
      {"Netherlands via Moscow", "RU", "NL", "Россия → Нидерланды"},
      {"Москва – Амстердам", "RU", "NL", "Россия → Нидерланды"},
      {"Latvia - Germany", "DE", "LV", "Германия → Латвия"},  // "via" inside "latvia"
      {"Сервер в Германии", "", "DE", "Германия"},
      {"FRANKFURT-2", "", "DE", "Германия"},
      {"Türkiye İstanbul", "", "TR", "Турция"},
      {"Dubai через Москву", "RU", "AE", "Россия → ОАЭ"},
      {"St. Petersburg → Helsinki", "RU", "FI", "Россия → Финляндия"},
      {"New York / London", "US", "GB", "США → Великобритания"},
      // Code words.
      {"Server NL 2", "", "NL", "Нидерланды"},
      {"NL via DE", "DE", "NL", "Германия → Нидерланды"},
      {"DE-NL", "DE", "NL", "Германия → Нидерланды"},
      {"US1 fast", "", "US", "США"},  // a digit ends a word
      {"Nl 1", "", "", "Nl 1"},       // not written in capitals
      {"GER 1", "", "", "GER 1"},     // three letters
      {"XY 1", "", "", "XY 1"},       // no known code
      {"WS SS relay", "", "", "WS SS relay"},
      {"ws DE", "", "DE", "Германия"},
      // No country: the name cleaned of flag halves and separators at its ends.
      {"— Мой сервер —", "", "", "Мой сервер"},
      {" | Premium: fast -> ", "", "", "Premium: fast"},
      {"\U0001F1E6 lonely indicator", "", "", "lonely indicator"},
  };
  // Streaming c.name into each expectation makes a failure show which of the many cases broke.
  for (const auto& c : cases) {
    RouteCodes r = Route(c.name);
    EXPECT_EQ(r.Entry, c.entry) << c.name;
    EXPECT_EQ(r.Exit, c.exit) << c.name;
    EXPECT_EQ(DisplayName(Server(c.name)), c.title) << c.name;
  }
}

// Offsets count code points, not bytes: in "🇷🇺 → 🇩🇪" the RU flag takes points 0 and 1, then space,
// arrow and space take 2 to 4, so DE starts at 5; in "ÄÖ DE ёж NL" each accented or Cyrillic
// letter counts as one, giving DE at 3 and NL at 9.
TEST(Mentions, StagesAndOffsetsInCodePoints) {
  struct Case {
    const char* name;
    std::vector<mention> want;
  } cases[] = {
      {"🇷🇺 → 🇩🇪", {{"RU", 0}, {"DE", 5}}},
      {"Fast 🇩🇪🇩🇪", {{"DE", 5}, {"DE", 7}}},
      // Pairs never overlap: three indicators give one flag.
      {"\U0001F1E9\U0001F1EA\U0001F1FA", {{"DE", 0}}},
      {"Москва – Амстердам", {{"RU", 0}, {"NL", 9}}},
      // The first keyword occurrence of each row; rows sorted by offset.
      {"paris amsterdam париж", {{"FR", 0}, {"NL", 6}}},
      {"Berlin, Germany", {{"DE", 0}}},
      {"ÄÖ DE ёж NL", {{"DE", 3}, {"NL", 9}}},
      {"Россия", {{"RU", 0}}},
      {"", {}},
  };
  // An empty name must give no mentions at all rather than a mention with an empty code.
  for (const auto& c : cases) EXPECT_EQ(mentions(c.name), c.want) << c.name;
}

// Lookup ignores letter case; an unknown code comes back in capitals, and the empty string and
// three-letter input pass through unchanged apart from case.
TEST(Name, OverridesTableAndUnknownCodes) {
  struct Case {
    const char* code;
    const char* name;
  } cases[] = {
      {"US", "США"},
      {"us", "США"},
      {"uS", "США"},
      {"AE", "ОАЭ"},
      {"GB", "Великобритания"},
      {"RU", "Россия"},
      {"de", "Германия"},
      {"EU", "Европейский союз"},
      {"XK", "Косово"},
      {"ez", "еврозона"},
      {"CI", "Кот-д’Ивуар"},
      {"PG", "Папуа — Новая Гвинея"},
      {"XY", "XY"},
      {"xy", "XY"},
      {"", ""},
      {"ABC", "ABC"},
  };
  for (const auto& c : cases) EXPECT_EQ(Name(c.code), c.name) << c.code;
}

// Checks the shape of the generated table rather than its contents: 261 rows, each code two
// capital Latin letters with a non-empty Russian name.
TEST(Name, GeneratedTableHoldsEveryCodeOnceInOrder) {
  EXPECT_EQ(kNames.size(), 261u);
  std::set<std::string_view> codes;
  for (const NameRow& row : kNames) {
    ASSERT_EQ(row.code.size(), 2u);
    EXPECT_TRUE(std::all_of(row.code.begin(), row.code.end(), [](char c) {
      return c >= 'A' && c <= 'Z';
    })) << row.code;
    EXPECT_FALSE(row.name.empty()) << row.code;
    codes.insert(row.code);
  }
  // A set the same size as the table proves that no code appears twice.
  EXPECT_EQ(codes.size(), kNames.size());
  // Rows must stay in ascending code order.
  EXPECT_TRUE(std::is_sorted(kNames.begin(), kNames.end(),
                             [](const NameRow& a, const NameRow& b) { return a.code < b.code; }));
  // These codes sit outside the main country list yet must still be in the table, so Name never
  // returns them bare.
  for (std::string_view extra :
       {"AC", "CP", "CQ", "DG", "EA", "EU", "EZ", "IC", "QO", "TA", "UN", "XK"}) {
    EXPECT_TRUE(codes.count(extra)) << extra;
  }
}

// Cleaning trims separators, spaces including no-break and ideographic ones, and flag halves, but
// only at the ends: "·•:→> Alpha <·" keeps "Alpha <", while a lone indicator inside a word is
// removed anywhere, so "Al\U0001F1E6pha" becomes "Alpha".
TEST(RawDisplayName, FallsBackToTheHost) {
  struct Case {
    const char* name;
    const char* title;
  } cases[] = {
      {"  - | — ", "host.invalid"},  {"", "host.invalid"},
      {"🇩🇪", "host.invalid"},  // only a flag: nothing left once it is removed
      {"·•:→> Alpha <·", "Alpha <"}, {"Al\U0001F1E6pha", "Alpha"},
      {"\u00A0Node\u3000", "Node"},
  };
  for (const auto& c : cases) EXPECT_EQ(rawDisplayName(Server(c.name)), c.title) << c.name;
}

// With no servers the whole fixed list comes back; a covered exit drops out and the rest keep
// their order.
TEST(Upcoming, ListsUncoveredExitsInOrder) {
  EXPECT_EQ(Upcoming({}),
            (std::vector<std::string>{"NL", "FI", "US", "GB", "FR", "PL", "TR", "KZ"}));
  EXPECT_EQ(Upcoming({Server("🇳🇱 1"), Server("🇩🇪 2")}),
            (std::vector<std::string>{"FI", "US", "GB", "FR", "PL", "TR", "KZ"}));
  // The exit counts, not the entry.
  EXPECT_EQ(Upcoming({Server("🇷🇺 → 🇺🇸")}),
            (std::vector<std::string>{"NL", "FI", "GB", "FR", "PL", "TR", "KZ"}));
  // Each kind of reading covers an exit: "Helsinki" by keyword removes FI, the code word "KZ"
  // removes KZ, "Paris" removes FR; a name with no country removes nothing.
  EXPECT_EQ(Upcoming({Server("no country"), Server("Helsinki"), Server("KZ"), Server("Paris")}),
            (std::vector<std::string>{"NL", "US", "GB", "PL", "TR"}));
}

}  // namespace
}  // namespace borvanek::country
