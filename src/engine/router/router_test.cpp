/*
 * Checks Router decisions on a several-server fixture file and on an inline one-server document,
 * comparing outbound, balancer and deciding rule index row by row. Further tests cover when each
 * domain strategy asks for addresses, the error text Create gives for missing geodata codes, and
 * address ranges at the edges of the space. Make loads a document and builds its router with the
 * built-in data files. Meta turns a Case row into the Metadata that Pick takes.
 */
#include "engine/router/router.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine/geodata/builtin.h"

namespace borvanek::engine::router {

// Lets gtest print a Decision in failure messages. It sits in Decision's own namespace, outside
// the anonymous one, so argument-dependent lookup finds it.
void PrintTo(const Decision& d, std::ostream* os) {
  *os << "{outbound \"" << d.outboundTag << "\", balancer \"" << d.balancerTag << "\", rule "
      << d.rule << "}";
}

namespace {

using config::ParseAddress;

GeoFiles Builtin() { return {geodata::BuiltinGeoIP(), geodata::BuiltinGeoSite()}; }

// Uses BORVANEK_SOURCE_DIR when set and the current directory otherwise; a missing file yields
// empty text.
std::string ReadFixture() {
  const char* root = std::getenv("BORVANEK_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/src/engine/config/testdata/two_servers.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Load and build failures are reported as test failures with the engine's message.
Router Make(std::string_view text) {
  auto c = config::Load(text);
  EXPECT_TRUE(c) << c.error().message;
  auto r = Router::Create(*c, Builtin());
  EXPECT_TRUE(r) << r.error().message;
  return std::move(*r);
}

// An empty ip means no destination address. A rule of -1 means no rule matched and the first
// outbound was chosen.
struct Case {
  std::string name;
  std::string inbound;
  Network network;
  std::string ip;
  std::string domain;
  std::uint16_t port;
  std::string outbound;
  std::string balancer;
  int rule;
};

Metadata Meta(const Case& c) {
  Metadata m;
  m.inboundTag = c.inbound;
  m.network = c.network;
  if (!c.ip.empty()) m.ip = ParseAddress(c.ip);
  m.domain = c.domain;
  m.port = c.port;
  return m;
}

// Short aliases keep each table row on one line.
constexpr auto T = Network::kTcp;
constexpr auto U = Network::kUdp;

// The rules of the several-server document, in order: 0 DNS, 1 private, 2 IPv6, 3 ads, 4 proxy
// list, 5 direct domains, 6 direct ranges, 7 YouTube UDP, 8 YouTube, 9 Russian sites,
// 10 Russian addresses, 11 UDP 443, 12 balancer.
TEST(Router, FirstMatchingRuleDecides) {
  Router r = Make(ReadFixture());
  // The order of rules shows in rows like "fe80::1": the private rule 1 takes it before the IPv6
  // block at rule 2. "a.exact.example.com" falls through to 12 because a full name is not a
  // suffix.
  const Case cases[] = {
      {"adapter DNS over UDP", "tun-in", U, "198.18.0.2", "", 53, "dns-out", "", 0},
      {"adapter DNS over TCP", "tun-in", T, "198.18.0.2", "", 53, "dns-out", "", 0},
      {"any DNS from the adapter", "tun-in", U, "9.9.9.9", "", 53, "dns-out", "", 0},
      {"engine's own DNS query", "", U, "1.1.1.1", "", 53, "", "auto", 12},
      {"private address", "tun-in", T, "192.168.1.10", "", 80, "direct", "", 1},
      {"adapter network", "tun-in", T, "198.18.0.9", "", 443, "direct", "", 1},
      {"IPv6", "tun-in", T, "2a00:1450::1", "", 443, "block", "", 2},
      {"IPv6 private still direct", "tun-in", T, "fe80::1", "", 443, "direct", "", 1},
      {"ad domain", "tun-in", T, "142.250.1.1", "stats.g.doubleclick.net", 443, "block", "", 3},
      {"ad full name", "tun-in", T, "8.8.4.4", "mc.yandex.ru", 443, "block", "", 3},
      {"ad regexp", "tun-in", T, "8.8.4.4", "ads12.adriver.ru", 443, "block", "", 3},
      {"proxy list subdomain", "tun-in", T, "77.88.8.8", "WWW.Proxied.Example.", 443, "", "auto",
       4},
      {"proxy list full", "tun-in", T, "77.88.8.8", "exact.example.com", 443, "", "auto", 4},
      {"full is not a suffix", "tun-in", T, "8.8.4.4", "a.exact.example.com", 443, "", "auto", 12},
      {"direct domain", "tun-in", T, "8.8.4.4", "store.steampowered.com", 443, "direct", "", 5},
      {"direct range", "tun-in", T, "155.133.230.1", "", 27015, "direct", "", 6},
      {"YouTube over QUIC", "tun-in", U, "142.250.1.1", "rr1.googlevideo.com", 443, "block", "", 7},
      {"YouTube over TCP", "tun-in", T, "77.88.8.8", "www.youtube.com", 443, "", "auto", 8},
      {"Russian site", "tun-in", T, "8.8.4.4", "music.yandex.ru", 443, "direct", "", 9},
      {"Russian site under .com", "tun-in", T, "8.8.4.4", "vk.com", 443, "direct", "", 9},
      {"Russian address", "tun-in", T, "77.88.8.8", "", 443, "direct", "", 10},
      {"Russian address, foreign name", "tun-in", T, "77.88.8.8", "example.com", 443, "direct", "",
       10},
      {"other QUIC", "tun-in", U, "8.8.4.4", "", 443, "block", "", 11},
      {"everything else", "tun-in", T, "8.8.4.4", "example.com", 443, "", "auto", 12},
      {"other UDP", "tun-in", U, "8.8.4.4", "", 3478, "", "auto", 12},
  };
  for (const Case& c : cases) {
    auto d = r.Pick(Meta(c));
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(*d, (Decision{c.outbound, c.balancer, c.rule})) << c.name;
  }
}

// Uses IPIfNonMatch, with "proxy" as the first outbound and so the default. Rule 0 covers private
// addresses, 1 names, 2 Russian addresses and one /24, and 3 torrent ports. The bare "example.org"
// acts as a keyword, as the cases below show.
constexpr std::string_view kOneServer = R"({
  "inbounds": [{"tag": "tun-in", "protocol": "tun"}],
  "outbounds": [
    {"tag": "proxy", "protocol": "trojan",
     "settings": {"servers": [{"address": "198.51.100.1", "port": 443, "password": "p"}]}},
    {"tag": "direct", "protocol": "freedom"},
    {"tag": "block", "protocol": "blackhole"}
  ],
  "routing": {"domainStrategy": "IPIfNonMatch", "rules": [
    {"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"},
    {"type": "field", "domain": ["keyword:torrent", "regexp:^ads?[0-9]*\\.example\\.net$",
                                 "example.org"], "outboundTag": "block"},
    {"type": "field", "ip": ["geoip:RU", "45.90.28.0/24"], "outboundTag": "direct"},
    {"type": "field", "port": "6881-6889,51413", "outboundTag": "block"}
  ]}
})";

TEST(Router, UnmatchedTrafficGoesToTheFirstOutbound) {
  Router r = Make(kOneServer);
  // "regexp anchored" shows that ^ and $ keep the pattern from matching inside a longer name, and
  // "port outside" shows that 6890 lies past the 6881-6889 range.
  const Case cases[] = {
      {"no rule", "tun-in", T, "8.8.8.8", "", 443, "proxy", "", -1},
      {"keyword", "tun-in", T, "8.8.8.8", "my-torrent-site.example", 443, "block", "", 1},
      {"bare name is a keyword", "tun-in", T, "8.8.8.8", "www.example.org.example", 443, "block",
       "", 1},
      {"regexp", "tun-in", T, "8.8.8.8", "ads7.example.net", 443, "block", "", 1},
      {"regexp anchored", "tun-in", T, "8.8.8.8", "x.ads7.example.net", 443, "proxy", "", -1},
      {"port range", "tun-in", U, "8.8.8.8", "", 6885, "block", "", 3},
      {"port list", "tun-in", T, "8.8.8.8", "", 51413, "block", "", 3},
      {"port outside", "tun-in", T, "8.8.8.8", "", 6890, "proxy", "", -1},
      {"range with host", "tun-in", T, "45.90.28.200", "", 80, "direct", "", 2},
  };
  for (const Case& c : cases) {
    auto d = r.Pick(Meta(c));
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(*d, (Decision{c.outbound, c.balancer, c.rule})) << c.name;
  }
}

TEST(Router, IPIfNonMatchResolvesNamesThatMatchNothing) {
  Router r = Make(kOneServer);
  Metadata m;
  m.inboundTag = "tun-in";
  m.domain = "shop.example.com";
  m.port = 443;
  // Known only by name, no rule matches: the router asks for addresses.
  EXPECT_FALSE(r.Pick(m));
  int asked = 0;
  auto russian = [&](std::string_view name) {
    ++asked;
    EXPECT_EQ(name, "shop.example.com");
    return std::vector<config::Address>{*ParseAddress("8.8.8.8"), *ParseAddress("77.88.8.8")};
  };
  EXPECT_EQ(r.Route(m, russian), (Decision{"direct", "", 2}));
  EXPECT_EQ(asked, 1);
  auto nothing = [](std::string_view) { return std::vector<config::Address>{}; };
  // No addresses: every address rule is skipped and the first outbound is chosen.
  EXPECT_EQ(r.Route(m, nothing), (Decision{"proxy", "", -1}));
  // A name that matches by itself is never resolved.
  m.domain = "torrent.example";
  EXPECT_EQ(r.Route(m, russian), (Decision{"block", "", 1}));
  EXPECT_EQ(asked, 1);
  // With a destination address there is nothing to resolve.
  m.domain = "shop.example.com";
  m.ip = ParseAddress("8.8.8.8");
  EXPECT_EQ(r.Route(m, russian), (Decision{"proxy", "", -1}));
  EXPECT_EQ(asked, 1);
}

TEST(Router, AsIsNeverAsksAndIPOnDemandAsksAtTheFirstAddressRule) {
  std::string asIs(kOneServer);
  asIs.replace(asIs.find("IPIfNonMatch"), 12, "AsIs");
  Router plain = Make(asIs);
  Metadata m;
  m.inboundTag = "tun-in";
  m.domain = "shop.example.com";
  m.port = 443;
  EXPECT_EQ(plain.Pick(m), (Decision{"proxy", "", -1}));

  std::string onDemand(kOneServer);
  onDemand.replace(onDemand.find("IPIfNonMatch"), 12, "IPOnDemand");
  Router eager = Make(onDemand);
  EXPECT_FALSE(eager.Pick(m));  // rule 0 is an address rule
  auto local = [](std::string_view) { return std::vector{*ParseAddress("10.1.1.1")}; };
  EXPECT_EQ(eager.Route(m, local), (Decision{"direct", "", 0}));
}

// The replaced spans are exactly "geoip:RU" (8 characters) and "keyword:torrent" (15). Each
// expected message is the geodata reader's text behind the failing rule's prefix.
TEST(Router, CreateNamesTheRuleWhoseCodeIsMissing) {
  std::string text(kOneServer);
  text.replace(text.find("geoip:RU"), 8, "geoip:cn");
  auto c = config::Load(text);
  ASSERT_TRUE(c);
  auto r = Router::Create(*c, Builtin());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "routing.rules[2]: geoip.dat has no code \"cn\"");

  text = std::string(kOneServer);
  text.replace(text.find("keyword:torrent"), 15, "geosite:category-games");
  c = config::Load(text);
  ASSERT_TRUE(c);
  r = Router::Create(*c, Builtin());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "routing.rules[1]: geosite.dat has no code \"category-games\"");
}

TEST(Router, WholeAddressSpaceAndEdges) {
  Router r = Make(R"({
    "outbounds": [{"tag": "out", "protocol": "freedom"}, {"tag": "x", "protocol": "blackhole"}],
    "routing": {"rules": [
      {"ip": ["0.0.0.0/0"], "network": "udp", "outboundTag": "x"},
      {"ip": ["255.255.255.255", "::/0"], "outboundTag": "x"}
    ]}})");
  auto pick = [&](const char* ip, Network n) {
    Metadata m;
    m.ip = ParseAddress(ip);
    m.network = n;
    return r.Pick(m)->rule;
  };
  EXPECT_EQ(pick("0.0.0.0", U), 0);
  EXPECT_EQ(pick("255.255.255.255", U), 0);
  EXPECT_EQ(pick("255.255.255.255", T), 1);
  EXPECT_EQ(pick("255.255.255.254", T), -1);
  EXPECT_EQ(pick("::", T), 1);
  EXPECT_EQ(pick("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", T), 1);
}

}  // namespace
}  // namespace borvanek::engine::router
