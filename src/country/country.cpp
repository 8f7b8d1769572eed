/*
 * Works out which countries a proxy node's name refers to and turns them into Russian display
 * names. mentions tries three sources in order, pairs of regional-indicator flag characters, then
 * keyword stems in the lower-cased name, then standalone two-capital-letter words that the
 * generated name table knows, and returns the first source that finds anything. Route takes the
 * first mention and the first one with a different code, and a route marker between them swaps
 * entry and exit. DisplayName and Upcoming build on Route, and rawDisplayName is the fallback when
 * no country is found.
 */
#include "country/country.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.h"
#include "country/internal.h"
#include "country/names_gen.h"

namespace borvanek::country {
namespace {

// Names that read better than the table's official ones, consulted first.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kOverrides = {{
    {"US", "США"},
    {"AE", "ОАЭ"},
    {"GB", "Великобритания"},
    {"RU", "Россия"},
}};

// Two-capital words that are far more often something else in a server name (WebSocket,
// Shadowsocks) than the countries Samoa and South Sudan.
constexpr std::array<std::string_view, 2> kExcludedCodes = {"WS", "SS"};

// Keywords per country, lower case, matched as substrings of the lower-cased name (stems cover
// the grammatical endings). Rows are consecutive per code; their order decides ties.
constexpr std::pair<std::string_view, std::string_view> kKeywords[] = {
    {"DE", "germany"},
    {"DE", "deutschland"},
    {"DE", "германи"},
    {"DE", "frankfurt"},
    {"DE", "франкфурт"},
    {"DE", "berlin"},
    {"DE", "берлин"},
    {"NL", "netherlands"},
    {"NL", "holland"},
    {"NL", "нидерланд"},
    {"NL", "голланди"},
    {"NL", "amsterdam"},
    {"NL", "амстердам"},
    {"SE", "sweden"},
    {"SE", "швеция"},
    {"SE", "stockholm"},
    {"SE", "стокгольм"},
    {"FI", "finland"},
    {"FI", "финлянди"},
    {"FI", "helsinki"},
    {"FI", "хельсинки"},
    {"LV", "latvia"},
    {"LV", "латвия"},
    {"LV", "riga"},
    {"LV", "рига"},
    {"LT", "lithuania"},
    {"LT", "литва"},
    {"LT", "vilnius"},
    {"LT", "вильнюс"},
    {"EE", "estonia"},
    {"EE", "эстония"},
    {"EE", "tallinn"},
    {"EE", "таллин"},
    {"PL", "poland"},
    {"PL", "польша"},
    {"PL", "warsaw"},
    {"PL", "варшава"},
    {"FR", "france"},
    {"FR", "франци"},
    {"FR", "paris"},
    {"FR", "париж"},
    {"GB", "united kingdom"},
    {"GB", "britain"},
    {"GB", "england"},
    {"GB", "великобритания"},
    {"GB", "англия"},
    {"GB", "london"},
    {"GB", "лондон"},
    {"US", "united states"},
    {"US", "usa"},
    {"US", "сша"},
    {"US", "america"},
    {"US", "америка"},
    {"US", "new york"},
    {"US", "нью-йорк"},
    {"CA", "canada"},
    {"CA", "канада"},
    {"CH", "switzerland"},
    {"CH", "швейцария"},
    {"CH", "zurich"},
    {"CH", "цюрих"},
    {"AT", "austria"},
    {"AT", "австрия"},
    {"AT", "vienna"},
    {"CZ", "czech"},
    {"CZ", "чехия"},
    {"CZ", "prague"},
    {"CZ", "прага"},
    {"ES", "spain"},
    {"ES", "испания"},
    {"ES", "madrid"},
    {"ES", "мадрид"},
    {"IT", "italy"},
    {"IT", "италия"},
    {"IT", "milan"},
    {"IT", "милан"},
    {"RS", "serbia"},
    {"RS", "сербия"},
    {"RS", "belgrade"},
    {"RS", "белград"},
    {"TR", "turkey"},
    {"TR", "türkiye"},
    {"TR", "турция"},
    {"TR", "istanbul"},
    {"TR", "стамбул"},
    {"GE", "georgia"},
    {"GE", "грузия"},
    {"GE", "tbilisi"},
    {"GE", "тбилиси"},
    {"AM", "armenia"},
    {"AM", "армения"},
    {"AM", "yerevan"},
    {"AM", "ереван"},
    {"KZ", "kazakhstan"},
    {"KZ", "казахстан"},
    {"KZ", "almaty"},
    {"KZ", "алматы"},
    {"AE", "emirates"},
    {"AE", "uae"},
    {"AE", "оаэ"},
    {"AE", "dubai"},
    {"AE", "дубай"},
    {"HK", "hong kong"},
    {"HK", "гонконг"},
    {"SG", "singapore"},
    {"SG", "сингапур"},
    {"JP", "japan"},
    {"JP", "япония"},
    {"JP", "tokyo"},
    {"JP", "токио"},
    {"RU", "russia"},
    {"RU", "росси"},
    {"RU", "moscow"},
    {"RU", "москв"},
    {"RU", "петербург"},
    {"RU", "saint petersburg"},
    {"RU", "st. petersburg"},
};

// Countries the provider plans to add, in the order the page lists them.
constexpr std::array<std::string_view, 8> kUpcoming = {"NL", "FI", "US", "GB",
                                                       "FR", "PL", "TR", "KZ"};

// Words that turn "A … B" into "A by way of B"; only the first one found counts.
constexpr std::array<std::u32string_view, 2> kRouteMarkers = {U"через", U"via"};

// Characters trimmed from the ends of a name that has no country.
constexpr std::u32string_view kSeparators = U"-–—|·•:→>";

// A flag is two consecutive indicator characters; each stands for the letter at its distance from
// this first one.
constexpr char32_t kFirstIndicator = 0x1F1E6;  // REGIONAL INDICATOR SYMBOL LETTER A
constexpr char32_t kLastIndicator = 0x1F1FF;   // ... LETTER Z

bool isIndicator(char32_t r) { return r >= kFirstIndicator && r <= kLastIndicator; }

// Lowering is per character and keeps the length, so offsets in the lowered text match the decoded
// name, which Route needs when it compares marker and mention offsets.
std::u32string lowered(std::u32string_view runes) {
  std::u32string out(runes);
  for (char32_t& r : out) r = base::ToLower(r);
  return out;
}

// The keyword table with its words decoded once, at first use.
struct KeywordRow {
  std::string_view code;
  std::vector<std::u32string> words;
};
const std::vector<KeywordRow>& keywordRows() {
  // Consecutive kKeywords rows with the same code become one row, so a code that reappears after
  // another code would start a second row.
  static const std::vector<KeywordRow> rows = [] {
    std::vector<KeywordRow> out;
    for (const auto& [code, word] : kKeywords) {
      if (out.empty() || out.back().code != code) out.push_back({code, {}});
      out.back().words.push_back(base::DecodeUTF8(word));
    }
    return out;
  }();
  return rows;
}

// lower_bound needs kNames sorted by code; the pointer goes into the static table, so it stays
// valid.
const std::string_view* tableName(std::string_view code) {
  auto it = std::lower_bound(kNames.begin(), kNames.end(), code,
                             [](const NameRow& row, std::string_view c) { return row.code < c; });
  if (it == kNames.end() || it->code != code) return nullptr;
  return &it->name;
}

std::vector<mention> flagMentions(const std::u32string& runes) {
  std::vector<mention> out;
  // i + 1 < size guards the read of runes[i + 1]; a matched pair skips two, so three indicators in
  // a row give one code and a leftover.
  for (std::size_t i = 0; i + 1 < runes.size();) {
    if (isIndicator(runes[i]) && isIndicator(runes[i + 1])) {
      // An indicator for D followed by one for E gives "DE".
      std::string code = {static_cast<char>('A' + (runes[i] - kFirstIndicator)),
                          static_cast<char>('A' + (runes[i + 1] - kFirstIndicator))};
      out.push_back({std::move(code), i});
      i += 2;
    } else {
      ++i;
    }
  }
  return out;
}

std::vector<mention> keywordMentions(const std::u32string& lower) {
  std::vector<mention> out;
  for (const KeywordRow& row : keywordRows()) {
    std::size_t best = std::u32string::npos;
    // find gives npos, the largest size_t, when a word is absent, so min keeps the earliest offset
    // among the row's words and each code is reported at most once.
    for (const std::u32string& word : row.words) best = std::min(best, lower.find(word));
    if (best != std::u32string::npos) out.push_back({std::string(row.code), best});
  }
  // stable_sort keeps table order among equal offsets, which is how ties are settled.
  std::stable_sort(out.begin(), out.end(),
                   [](const mention& a, const mention& b) { return a.offset < b.offset; });
  return out;
}

std::vector<mention> codeWordMentions(const std::u32string& runes) {
  std::vector<mention> out;
  std::size_t i = 0;
  while (i < runes.size()) {
    if (!base::IsLetter(runes[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < runes.size() && base::IsLetter(runes[i])) ++i;
    // i is already past the run, so continue moves on; a longer word such as "USA" is skipped
    // whole.
    if (i - start != 2) continue;
    std::u32string_view word(runes.data() + start, 2);
    // Both letters must be capitals, so "us" or "Us" do not count.
    if (base::ToUpper(word[0]) != word[0] || base::ToUpper(word[1]) != word[1]) continue;
    std::string code = base::EncodeUTF8(word);
    if (std::find(kExcludedCodes.begin(), kExcludedCodes.end(), code) != kExcludedCodes.end())
      continue;
    if (tableName(code) == nullptr) continue;
    out.push_back({std::move(code), start});
  }
  return out;
}

}  // namespace

std::vector<mention> mentions(std::string_view name) {
  std::u32string runes = base::DecodeUTF8(name);
  // The first non-empty source wins, so a name with a flag never consults keywords or code words.
  if (auto flags = flagMentions(runes); !flags.empty()) return flags;
  if (auto words = keywordMentions(lowered(runes)); !words.empty()) return words;
  return codeWordMentions(runes);
}

RouteCodes Route(std::string_view name) {
  std::vector<mention> found = mentions(name);
  // An empty Exit tells DisplayName and Upcoming that no country was found.
  if (found.empty()) return {};
  const mention& a = found.front();
  auto b =
      std::find_if(found.begin(), found.end(), [&](const mention& m) { return m.code != a.code; });
  // When every mention has the same code, there is an exit but no entry.
  if (b == found.end()) return {"", a.code};

  // The name is lowered the same way keywordMentions saw it, so offsets compare; only the first
  // marker found in kRouteMarkers order is used.
  std::u32string lower = lowered(base::DecodeUTF8(name));
  std::size_t marker = std::u32string::npos;
  for (std::u32string_view word : kRouteMarkers) {
    marker = lower.find(word);
    if (marker != std::u32string::npos) break;
  }
  // For "Germany via Finland", DE is at 0, "via" at 8 and FI at 12, giving entry FI and exit DE;
  // without a marker between them the first mention is the entry.
  if (marker != std::u32string::npos && a.offset < marker && marker < b->offset) {
    return {b->code, a.code};  // "A via B": traffic enters in B and leaves in A
  }
  return {a.code, b->code};
}

std::string Name(std::string_view code) {
  // Upper-casing lets lower-case codes match; overrides are tried before the table, and an unknown
  // code comes back upper-cased.
  std::string upper = base::ToUpper(code);
  for (const auto& [c, name] : kOverrides) {
    if (c == upper) return std::string(name);
  }
  if (const std::string_view* name = tableName(upper)) return std::string(*name);
  return upper;
}

std::string DisplayName(const model::ProxyNode& node) {
  RouteCodes route = Route(node.Name);
  if (route.Exit.empty()) return rawDisplayName(node);
  if (route.Entry.empty()) return Name(route.Exit);
  // The names are joined by a right arrow, entry first.
  return Name(route.Entry) + " \u2192 " + Name(route.Exit);
}

std::string rawDisplayName(const model::ProxyNode& node) {
  std::u32string runes = base::DecodeUTF8(node.Name);
  // Flags are removed anywhere, but spaces and separators only at the ends, so "| Node 1 |" gives
  // "Node 1"; a name that trims to nothing falls back to the host.
  std::erase_if(runes, isIndicator);
  auto trimmed = [](char32_t r) {
    return base::IsSpace(r) || kSeparators.find(r) != std::u32string_view::npos;
  };
  std::size_t begin = 0, end = runes.size();
  while (begin < end && trimmed(runes[begin])) ++begin;
  while (end > begin && trimmed(runes[end - 1])) --end;
  if (begin == end) return node.Host;
  return base::EncodeUTF8(std::u32string_view(runes).substr(begin, end - begin));
}

std::vector<std::string> Upcoming(const std::vector<model::ProxyNode>& nodes) {
  std::vector<std::string> covered;
  for (const model::ProxyNode& node : nodes) {
    // Only exit countries count as covered; a node seen only as an entry leaves that country in
    // the list.
    if (std::string exit = Route(node.Name).Exit; !exit.empty()) covered.push_back(exit);
  }
  std::vector<std::string> out;
  // kUpcoming's order is kept and each code covered by any node's exit is dropped.
  for (std::string_view code : kUpcoming) {
    if (std::find(covered.begin(), covered.end(), code) == covered.end()) {
      out.emplace_back(code);
    }
  }
  return out;
}

}  // namespace borvanek::country
