/*
 * Tests the geodata reader against files made by its own writers and against the built-in data.
 * Round trips show that codes match without regard to case, that the attribute filter works and
 * that absent codes fail by name, while hand-built byte sequences show that each kind of malformed
 * input is refused. The built-in tests fix which codes the embedded files hold and check samples
 * of their contents.
 */
#include "engine/geodata/geodata.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/geodata/builtin.h"

namespace borvanek::engine::geodata {
namespace {

using config::ParseAddress;
using config::ParsePrefix;
using config::Prefix;

// Parses a prefix literal and dereferences the result without checking, so only texts that parse
// belong here.
Prefix P(const char* text) { return *ParsePrefix(text); }

TEST(GeoIP, RoundTripAndCodesWithoutRegardToCase) {
  std::vector<IPEntry> entries = {
      {"PRIVATE", {P("10.0.0.0/8"), P("fc00::/7")}},
      {"RU", {P("5.3.0.0/16"), P("2a00:1fa0::/29"), P("0.0.0.0/0")}},
  };
  auto file = WriteGeoIP(entries);
  // All three spellings reach the same RU entry through SameCode.
  for (const char* code : {"ru", "RU", "Ru"}) {
    auto got = ReadGeoIP(file, code);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, entries[1].ranges) << code;
  }
  auto codes = Codes(file);
  ASSERT_TRUE(codes);
  // Codes come back as written, in upper case and in file order.
  EXPECT_EQ(*codes, (std::vector<std::string>{"PRIVATE", "RU"}));
  auto missing = ReadGeoIP(file, "cn");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "geoip.dat has no code \"cn\"");
}

TEST(GeoSite, RoundTripAndAttributeFilter) {
  // One domain of each kind; the plain one goes out without a kind field and still reads back as
  // kPlain.
  std::vector<SiteEntry> entries = {
      {"CATEGORY-RU",
       {{Domain::Kind::kDomain, "ru", {}},
        {Domain::Kind::kFull, "mc.yandex.ru", {"ads"}},
        {Domain::Kind::kPlain, "yandex", {}},
        {Domain::Kind::kRegex, "^ad[0-9]+\\.example\\.ru$", {"ads", "cn"}}}},
  };
  auto file = WriteGeoSite(entries);
  auto all = ReadGeoSite(file, "category-ru");
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(*all, entries[0].domains);
  // The filter is given in upper case; the two domains tagged ads come back in file order, the
  // full name first.
  auto ads = ReadGeoSite(file, "category-ru", "ADS");
  ASSERT_TRUE(ads);
  ASSERT_EQ(ads->size(), 2u);
  EXPECT_EQ((*ads)[0].value, "mc.yandex.ru");
  // A code absent from the file is an error, not an empty list.
  EXPECT_FALSE(ReadGeoSite(file, "category-ads-all"));
}

TEST(Geodata, RefusesMalformedFiles) {
  auto good = WriteGeoIP({{"RU", {P("5.3.0.0/16")}}});
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"truncated", {good.begin(), good.end() - 3}});
  cases.push_back({"length past the end", {0x0a, 0x7f, 0x0a}});
  // Twelve 0xff bytes never end a varint, and the reader gives up as too long after the tenth.
  cases.push_back({"endless varint", std::vector<std::uint8_t>(12, 0xff)});
  cases.push_back({"group wire type", {0x0b}});
  // An address of three bytes.
  cases.push_back(
      {"short address", {0x0a, 0x0b, 0x0a, 0x02, 'R', 'U', 0x12, 0x05, 0x0a, 0x03, 1, 2, 3}});
  // A prefix length longer than the address.
  cases.push_back(
      {"long prefix",
       {0x0a, 0x0e, 0x0a, 0x02, 'R', 'U', 0x12, 0x08, 0x0a, 0x04, 1, 2, 3, 4, 0x10, 33}});
  // Each case fails at its own step: the cut file's outer length runs past the end, 0x0a 0x7f
  // declares 127 bytes with one left, 0x0b has wire type 3, the short case's range carries a
  // three-byte address, and the long case's 0x10 field gives the length 33 to a four-byte address.
  for (const Case& c : cases) {
    auto got = ReadGeoIP(c.bytes, "ru");
    EXPECT_FALSE(got) << c.name;
  }
  // A reverse-match entry would invert the rule; it is refused rather than misread.
  std::vector<std::uint8_t> reverse = {0x0a, 0x06, 0x0a, 0x02, 'R', 'U', 0x18, 0x01};
  // The bytes are list field 1 of six bytes holding the code "RU" (0x0a 0x02) and field 3 with
  // wire 0 (0x18) set to 1.
  auto got = ReadGeoIP(reverse, "RU");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("reverse"), std::string::npos);
}

TEST(Builtin, GeoIPHoldsPrivateAndRussia) {
  // The embedded geoip file holds exactly these two codes, in this order.
  auto codes = Codes(BuiltinGeoIP());
  ASSERT_TRUE(codes) << codes.error().message;
  EXPECT_EQ(*codes, (std::vector<std::string>{"PRIVATE", "RU"}));

  auto priv = ReadGeoIP(BuiltinGeoIP(), "private");
  ASSERT_TRUE(priv);
  std::vector<std::string> texts;
  for (const Prefix& p : *priv) texts.push_back(config::FormatPrefix(p));
  // The private list is compared whole and in file order, as FormatPrefix writes each range.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                       "172.16.0.0/12", "192.0.0.0/24", "192.0.2.0/24", "192.88.99.0/24",
                       "192.168.0.0/16", "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24",
                       "224.0.0.0/3", "::/127", "fc00::/7", "fe80::/10", "ff00::/8"}));

  auto ru = ReadGeoIP(BuiltinGeoIP(), "ru");
  ASSERT_TRUE(ru);
  auto v4 = std::count_if(ru->begin(), ru->end(), [](const Prefix& p) { return p.address.IsV4(); });
  // Lower bounds rather than exact counts: more than 5000 four-byte ranges, and more than 1000
  // ranges of the other kind.
  EXPECT_GT(v4, 5000);
  EXPECT_GT(static_cast<long>(ru->size()) - v4, 1000);
  // Tests membership through any range of the RU list, with sample addresses inside it and outside
  // it.
  auto inside = [&](const char* addr) {
    auto a = *ParseAddress(addr);
    return std::any_of(ru->begin(), ru->end(), [&](const Prefix& p) { return p.Contains(a); });
  };
  EXPECT_TRUE(inside("77.88.8.8"));       // Yandex's public resolver
  EXPECT_TRUE(inside("87.250.250.242"));  // ya.ru
  EXPECT_FALSE(inside("8.8.8.8"));
  EXPECT_FALSE(inside("192.168.1.1"));
}

TEST(Builtin, GeoSiteHoldsAdsAndRussianSites) {
  auto codes = Codes(BuiltinGeoSite());
  ASSERT_TRUE(codes) << codes.error().message;
  // The embedded geosite file holds exactly these two codes, in this order.
  EXPECT_EQ(*codes, (std::vector<std::string>{"CATEGORY-ADS-ALL", "CATEGORY-RU"}));
  auto ru = ReadGeoSite(BuiltinGeoSite(), "category-ru");
  ASSERT_TRUE(ru);
  // The whole ru zone is in the list as a kDomain entry without attributes.
  EXPECT_NE(std::find(ru->begin(), ru->end(), Domain{Domain::Kind::kDomain, "ru", {}}), ru->end());
  auto ads = ReadGeoSite(BuiltinGeoSite(), "CATEGORY-ADS-ALL");
  ASSERT_TRUE(ads);
  EXPECT_GT(ads->size(), 80u);
  auto kinds = [&](Domain::Kind k) {
    return std::count_if(ads->begin(), ads->end(), [&](const Domain& d) { return d.kind == k; });
  };
  EXPECT_GT(kinds(Domain::Kind::kDomain), 0);
  EXPECT_GT(kinds(Domain::Kind::kFull), 0);
  // The ads list holds exactly one regular expression.
  EXPECT_EQ(kinds(Domain::Kind::kRegex), 1);
  auto tagged = ReadGeoSite(BuiltinGeoSite(), "category-ru", "ads");
  ASSERT_TRUE(tagged);
  EXPECT_FALSE(tagged->empty());
  // Filtering by ads leaves a non-empty list that is strictly smaller than the whole one.
  EXPECT_LT(tagged->size(), ru->size());
}

}  // namespace
}  // namespace borvanek::engine::geodata
