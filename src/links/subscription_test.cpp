#include <gtest/gtest.h>

#include "base/text.h"
#include "links/internal.h"

namespace borvanek::links {
namespace {

const std::string kA = "vless://id-a@a.example:443?security=tls#A";
const std::string kB = "trojan://pw@b.example:443#B";
const std::string kC = "ss://" + base::EncodeBase64("aes-128-gcm:pw") + "@c.example:8388#C";

std::vector<std::string> IDs(const Subscription& s) {
  std::vector<std::string> out;
  for (const auto& n : s.nodes) out.push_back(n.Name);
  return out;
}

TEST(ParseSubscription, PlainAndBase64Bodies) {
  std::string plain = kA + "\r\n\r\n# comment\r\n" + kB + "\r\n" + kC;
  Subscription want = ParseSubscription(plain);
  ASSERT_EQ(IDs(want), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(want.rejected.empty());

  std::string std64 = base::EncodeBase64(plain);
  std::string url = base::EncodeBase64RawURL(plain + "\n?\?>");
  for (const std::string& body : {std64, std64 + "\n", "  " + std64 + "\r\n",
                                  base::EncodeBase64URL(plain), base::EncodeBase64RawURL(plain)}) {
    Subscription got = ParseSubscription(body);
    ASSERT_EQ(got.nodes.size(), 3u) << body;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got.nodes[i].ID, want.nodes[i].ID);
  }
  // A trailing line that does not parse is rejected, others kept.
  Subscription withJunk = ParseSubscription(url);
  EXPECT_EQ(withJunk.nodes.size(), 3u);
  EXPECT_EQ(withJunk.rejected, std::vector<std::string>{"?\?>"});
}

TEST(ParseSubscription, LinesSeparatorsCommentsAndRejects) {
  struct Case {
    std::string name, body;
    std::vector<std::string> nodes, rejected;
  } cases[] = {
      {"every separator",
       kA + "\v" + kB + "\f" + kC + "\u0085" + kA + "\u2028" + kB + "\u2029" + kC + "\r" + kA,
       {"A", "B", "C", "A", "B", "C", "A"},
       {}},
      {"indented comments", "  \t// note\n\t# x\n \t" + kB + " \t\n", {"B"}, {}},
      {"rejects keep order",
       "socks://h:1\n" + kA + "\nvless://broken\n",
       {"A"},
       {"socks://h:1", "vless://broken"}},
      {"duplicates kept", kA + "\n" + kA, {"A", "A"}, {}},
      {"empty", "", {}, {}},
      {"only blanks", "\n\n \t \n", {}, {}},
      // Not Base64: a wrapped body (white space inside) is split and its lines rejected.
      {"wrapped base64",
       base::EncodeBase64(kA + "\n" + kB).insert(20, "\n"),
       {},
       {base::EncodeBase64(kA + "\n" + kB).substr(0, 20),
        base::EncodeBase64(kA + "\n" + kB).substr(20)}},
      // Valid Base64 whose text holds no "://" is used as it stands.
      {"base64 without links", "aGVsbG8", {}, {"aGVsbG8"}},
      // Unicode white space other than space and tab is not trimmed from a line.
      {"nbsp kept", "\u00a0#x", {}, {"\u00a0#x"}},
      // Only one level of Base64 is removed: the inner Base64 text has no "://".
      {"two levels of base64",
       base::EncodeBase64(base::EncodeBase64(kA)),
       {},
       {base::EncodeBase64(base::EncodeBase64(kA))}},
      // A lone 0x85 byte is invalid UTF-8, not the next-line character, and splits nothing.
      {"lone 0x85 byte", kB + "\x85x", {"B\x85x"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Subscription got = ParseSubscription(c.body);
    EXPECT_EQ(IDs(got), c.nodes);
    EXPECT_EQ(got.rejected, c.rejected);
  }
  auto dup = ParseSubscription(kA + "\n" + kA);
  EXPECT_EQ(dup.nodes[0].ID, dup.nodes[1].ID);
}

// The server-list bound applies while parsing: the first servers in body order are built, the
// parse stops at the next entry line, and rejected lines are kept up to the same number.
// Blank lines and comments after the bound do not count as entries.
TEST(ParseSubscription, BoundStopsTheParse) {
  struct Case {
    std::string body;
    std::size_t max;
    std::vector<std::string> names;
    std::size_t rejected;
    bool truncated;
  };
  std::string junk = "junk\n";
  const std::vector<Case> cases = {
      {kA + "\n" + kB + "\n" + kC, 2, {"A", "B"}, 0, true},
      {kA + "\n" + kB + "\n\n\n# more\n  \n", 2, {"A", "B"}, 0, false},
      {kA + "\n" + kB, 3, {"A", "B"}, 0, false},
      {junk + junk + junk + kA + "\n" + junk + kB + "\n" + kC, 2, {"A", "B"}, 2, true},
      {base::EncodeBase64(kA + "\n" + kB + "\n" + kC), 1, {"A"}, 0, true},
  };
  for (const auto& c : cases) {
    Subscription got = ParseSubscription(c.body, c.max);
    EXPECT_EQ(IDs(got), c.names) << c.body;
    EXPECT_EQ(got.rejected.size(), c.rejected) << c.body;
    EXPECT_EQ(got.truncated, c.truncated) << c.body;
  }
  // The default bound is the program's server limit.
  std::string many;
  for (std::size_t i = 0; i < kMaxServers + 3; ++i) many += kB + "\n";
  Subscription got = ParseSubscription(many);
  EXPECT_EQ(got.nodes.size(), kMaxServers);
  EXPECT_TRUE(got.truncated);
}

TEST(ParseSubscription, NewlineClass) {
  for (char32_t r :
       {U'\n', U'\v', U'\f', U'\r', char32_t{0x85}, char32_t{0x2028}, char32_t{0x2029}}) {
    EXPECT_TRUE(isNewline(r));
  }
  for (char32_t r : {U' ', U'\t', char32_t{0xA0}, char32_t{0x1C}}) EXPECT_FALSE(isNewline(r));
}

}  // namespace
}  // namespace borvanek::links
