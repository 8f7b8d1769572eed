/*
 * Checks the loader against a fixture document and against single-key changes to it, and also
 * tests the duration, address and prefix parsers. Most tests start from Fixture(), a fresh parse
 * of the testdata file. They edit it with nlohmann::json, serialise it again and pass the text to
 * Load, so each case runs the full path from text to a Config or to an error message. Error cases
 * look for a substring of the message, so wording may gain context around the wanted words.
 */
#include "engine/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace borvanek::engine::config {
namespace {

using json = nlohmann::json;

// Reads the fixture from BORVANEK_SOURCE_DIR, or relative to the working directory when the
// variable is unset. A missing file or bad JSON is reported by the EXPECT, but the discarded value
// is still returned and the calling test goes on with it.
json Fixture() {
  const char* root = std::getenv("BORVANEK_SOURCE_DIR");
  std::string path =
      std::string(root ? root : ".") + "/src/engine/config/testdata/two_servers.json";
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  json j = json::parse(ss.str(), nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << path;
  return j;
}

TEST(Load, ReadsTheBuildersDocument) {
  // The fixture goes through dump(), so the text path of Load is what gets tested.
  auto c = Load(Fixture().dump());
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->log.level, LogLevel::kWarning);
  EXPECT_EQ(c->log.errorPath, "/tmp/engine.log");
  ASSERT_EQ(c->dns.servers.size(), 2u);
  EXPECT_EQ(FormatAddress(c->dns.servers[1].address), "8.8.8.8");
  EXPECT_EQ(c->dns.servers[1].port, 53);
  EXPECT_EQ(c->dns.queryStrategy, QueryStrategy::kUseIPv4);

  ASSERT_EQ(c->inbounds.size(), 1u);
  const Inbound& in = c->inbounds[0];
  EXPECT_EQ(in.tag, "tun-in");
  EXPECT_EQ(in.tun.mtu, 1500);
  EXPECT_EQ(in.tun.name, "Borvanek");
  EXPECT_EQ(in.tun.desc, "Borvanek VPN");
  ASSERT_EQ(in.tun.gateway.size(), 2u);
  EXPECT_EQ(FormatAddress(in.tun.gateway[0].address), "198.18.0.1");
  EXPECT_EQ(in.tun.gateway[0].prefixLength, 24);
  EXPECT_EQ(FormatAddress(in.tun.gateway[1].address), "fd6c:7670:7061::1");
  EXPECT_EQ(in.tun.gateway[1].prefixLength, 64);
  ASSERT_EQ(in.tun.dns.size(), 1u);
  EXPECT_EQ(FormatAddress(in.tun.dns[0]), "198.18.0.2");
  ASSERT_EQ(in.tun.routes.size(), 4u);
  EXPECT_EQ(FormatPrefix(in.tun.routes[3]), "8000::/1");
  EXPECT_TRUE(in.tun.blockDnsLeak);
  EXPECT_TRUE(in.sniffing.enabled && in.sniffing.http && in.sniffing.tls && in.sniffing.quic &&
              in.sniffing.routeOnly);

  ASSERT_EQ(c->outbounds.size(), 7u);
  // outbounds[0] is Shadowsocks with an IPv6 server. The loader stores the host without brackets
  // and also sets ip.
  const auto& ss = std::get<ShadowsocksSettings>(c->outbounds[0].settings);
  EXPECT_EQ(ss.server.host, "2001:db8::10");  // brackets dropped
  ASSERT_TRUE(ss.server.ip);
  EXPECT_TRUE(ss.server.ip->IsV6());
  EXPECT_EQ(ss.server.port, 8388);
  EXPECT_EQ(ss.method, ShadowsocksMethod::kChacha20Poly1305);
  EXPECT_EQ(ss.password, "secret-pass");

  const Outbound& trojan = c->outbounds[1];
  EXPECT_EQ(trojan.protocol, Protocol::kTrojan);
  EXPECT_EQ(std::get<TrojanSettings>(trojan.settings).server.host, "trojan.example.net");
  EXPECT_FALSE(std::get<TrojanSettings>(trojan.settings).server.ip);
  EXPECT_EQ(trojan.stream.network, Network::kWs);
  EXPECT_EQ(trojan.stream.ws.path, "/ws");
  EXPECT_EQ(trojan.stream.ws.host, "cdn.example.net");
  EXPECT_EQ(trojan.stream.security, Security::kTls);
  EXPECT_EQ(trojan.stream.tls.serverName, "cdn.example.net");
  EXPECT_EQ(trojan.stream.tls.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(trojan.stream.tls.fingerprint, "chrome");
  EXPECT_FALSE(trojan.stream.tls.allowInsecure);

  const Outbound& vless = c->outbounds[2];
  const auto& vs = std::get<VlessSettings>(vless.settings);
  // Only the first and last bytes of the parsed UUID are compared, which shows the bytes keep the
  // order of the text.
  EXPECT_EQ(vs.id[0], 0xb8);
  EXPECT_EQ(vs.id[15], 0x11);
  EXPECT_EQ(vs.flow, "xtls-rprx-vision");
  EXPECT_EQ(vless.stream.security, Security::kReality);
  EXPECT_EQ(vless.stream.reality.shortId,
            (std::vector<std::uint8_t>{0x6b, 0xa8, 0x51, 0x79, 0xe3, 0x0d, 0x4f, 0xc2}));
  EXPECT_EQ(vless.stream.reality.publicKey[0], 0x67);

  const Outbound& vmess = c->outbounds[3];
  EXPECT_EQ(vmess.stream.network, Network::kGrpc);
  EXPECT_EQ(vmess.stream.grpc.serviceName, "grpc-svc");
  EXPECT_EQ(std::get<VmessSettings>(vmess.settings).security, VmessSecurity::kAuto);

  const auto& dnsOut = std::get<DnsOutSettings>(c->outbounds[6].settings);
  ASSERT_EQ(dnsOut.rules.size(), 1u);
  EXPECT_EQ(dnsOut.rules[0].action, DnsAction::kReturn);
  ASSERT_EQ(dnsOut.rules[0].qTypes.size(), 1u);
  EXPECT_EQ(dnsOut.rules[0].qTypes[0].first, 28);

  EXPECT_EQ(c->routing.domainStrategy, DomainStrategy::kIPIfNonMatch);
  // The rule indices used below depend on the order of rules in the fixture, so editing the
  // testdata file shifts them.
  ASSERT_EQ(c->routing.rules.size(), 13u);
  const Rule& dnsRule = c->routing.rules[0];
  EXPECT_EQ(dnsRule.inboundTags, std::vector<std::string>{"tun-in"});
  EXPECT_EQ(dnsRule.ports, (std::vector<PortRange>{{53, 53}}));
  EXPECT_TRUE(dnsRule.tcp && dnsRule.udp);
  EXPECT_EQ(c->routing.rules[1].ips[0].geoip, "private");
  EXPECT_EQ(FormatPrefix(*c->routing.rules[2].ips[0].prefix), "::/0");
  EXPECT_EQ(c->routing.rules[3].domains[0],
            (DomainMatcher{DomainMatcher::Kind::kGeosite, "category-ads-all", ""}));
  EXPECT_EQ(c->routing.rules[4].balancerTag, "auto");
  EXPECT_EQ(c->routing.rules[4].domains[1],
            (DomainMatcher{DomainMatcher::Kind::kFull, "exact.example.com", ""}));
  EXPECT_EQ(FormatPrefix(*c->routing.rules[6].ips[1].prefix), "192.0.2.1/32");
  EXPECT_TRUE(c->routing.rules[7].udp && !c->routing.rules[7].tcp);
  EXPECT_TRUE(c->routing.rules[12].udp && c->routing.rules[12].tcp);

  ASSERT_EQ(c->routing.balancers.size(), 1u);
  const Balancer& b = c->routing.balancers[0];
  EXPECT_EQ(b.strategy, BalancerStrategy::kLeastPing);
  EXPECT_EQ(b.fallbackTag, "proxy-0");
  // Members come in outbound order.
  EXPECT_EQ(b.members, (std::vector<std::string>{"proxy-0", "proxy-1", "proxy-2", "proxy-3"}));
  ASSERT_TRUE(c->observatory);
  EXPECT_EQ(c->observatory->probeInterval, std::chrono::minutes(1));
  EXPECT_TRUE(c->observatory->enableConcurrency);
  EXPECT_EQ(c->observatory->subjects.size(), 4u);
  // FindOutbound returns a pointer into the vector, so identity with &outbounds[6] is checked
  // rather than equality of contents.
  EXPECT_EQ(c->FindOutbound("dns-out"), &c->outbounds[6]);
  EXPECT_EQ(c->FindOutbound("nothing"), nullptr);
}

TEST(Load, MinimalDocumentsTakeDefaults) {
  // The smallest accepted document is a single outbound with only a protocol. Everything else
  // takes the struct defaults.
  auto c = Load(R"({"outbounds": [{"protocol": "freedom"}]})");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->log.level, LogLevel::kWarning);
  EXPECT_EQ(c->routing.domainStrategy, DomainStrategy::kAsIs);
  EXPECT_FALSE(c->observatory);
  // mtu 0 is the builder's "not set": the default applies.
  json j = Fixture();
  // mtu 0 is replaced by kDefaultMtu instead of being refused as below 576.
  j["inbounds"][0]["settings"]["mtu"] = 0;
  c = Load(j.dump());
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->inbounds[0].tun.mtu, kDefaultMtu);
  // Below 1280 is fine for an adapter without an IPv6 address.
  j["inbounds"][0]["settings"]["mtu"] = 1200;
  // The gateway is cut to one IPv4 address because the 1280 floor applies only to an adapter with
  // an IPv6 address. The mutation case "mtu: 1200 is below 1280" shows the same value refused with
  // the fixture's IPv6 gateway present.
  j["inbounds"][0]["settings"]["gateway"] = {"198.18.0.1/24"};
  c = Load(j.dump());
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->inbounds[0].tun.mtu, 1200);
}

// Each case changes the fixture at one JSON pointer (a null value removes the key) and expects
// an error holding `want`.
struct Bad {
  // JSON pointer into the fixture, such as "/outbounds/0/protocol".
  std::string pointer;
  // A json null, written nullptr in the table, removes the key. Any other value, an empty array or
  // object included, replaces it.
  json value;
  // Substring that must appear in the error message.
  std::string want;
};

TEST(Load, RefusesWhatItCannotHonour) {
  // Indices refer to the fixture as read in ReadsTheBuildersDocument. Outbound 0 is Shadowsocks, 1
  // is Trojan over ws with TLS, 2 is VLESS with REALITY, 3 is VMess over gRPC, and 6 is the dns
  // outbound.
  const Bad cases[] = {
      {"/outbounds/0/protocol", "socks", "outbounds[0] (\"proxy-0\"): unknown protocol \"socks\""},
      {"/outbounds/0/protocol", "hysteria2", "unknown protocol \"hysteria2\""},
      {"/outbounds/1/streamSettings/network", "h2", "unknown transport \"h2\""},
      {"/outbounds/1/streamSettings/security", "xtls", "unknown security \"xtls\""},
      {"/outbounds/0/settings/servers/0/address", nullptr, "missing server address"},
      {"/outbounds/0/settings/servers/0/address", "", "missing server address"},
      {"/outbounds/0/settings/servers/0/port", nullptr, "missing server port"},
      {"/outbounds/0/settings/servers/0/port", 0, "port 0 is out of range 1-65535"},
      {"/outbounds/0/settings/servers/0/port", 70000, "port 70000 is out of range"},
      {"/outbounds/0/settings/servers/0/port", "8388", "must be a whole number"},
      {"/outbounds/0/settings/servers/0/method", "rc4-md5", "unknown Shadowsocks method"},
      {"/outbounds/2/settings/vnext/0/users/0/id", "not-a-uuid", "is not a UUID"},
      {"/outbounds/2/settings/vnext/0/users/0/encryption", "aes", "unsupported VLESS encryption"},
      {"/outbounds/2/settings/vnext/0/users/0/flow", "xtls-rprx-direct", "unknown flow"},
      {"/outbounds/2/streamSettings/realitySettings/publicKey", "short", "X25519 key"},
      {"/outbounds/2/streamSettings/realitySettings/shortId", "xyz", "hexadecimal"},
      {"/outbounds/2/streamSettings/realitySettings", nullptr, "missing \"realitySettings\""},
      {"/outbounds/3/settings/vnext/0/users/0/alterId", 64, "only 0 is supported"},
      {"/outbounds/1/streamSettings/tlsSettings/fingerprint", "netscape", "unknown fingerprint"},
      {"/outbounds/1/streamSettings/grpcSettings", json::object(), "does not belong"},
      {"/outbounds/1/streamSettings/wsSettings/headers", json::object(), "unknown key \"headers\""},
      {"/outbounds/4/settings/domainStrategy", "UseIP", "unknown key \"domainStrategy\""},
      {"/outbounds/4/streamSettings", json::object(), "not supported for \"freedom\""},
      {"/outbounds/6/settings/rules/0/action", "forward", "unknown action \"forward\""},
      {"/outbounds/6/settings/rules/0/qType", "AAAA", "not a list of query types"},
      {"/outbounds/5/tag", "direct", "the tag \"direct\" is used twice"},
      {"/outbounds", json::array(), "outbounds: is empty"},
      {"/routing/rules/0/inboundTag/0", "socks-in", "inboundTag \"socks-in\" names no inbound"},
      {"/routing/rules/1/outboundTag", "proxy", "outboundTag \"proxy\" names no outbound"},
      {"/routing/rules/12/balancerTag", "fastest", "balancerTag \"fastest\" names no balancer"},
      {"/routing/rules/1/balancerTag", "auto", "needs exactly one of"},
      {"/routing/rules/2/ip/0", "ext:custom.dat:x", "external data files"},
      {"/routing/rules/2/ip/0", "300.1.1.1/8", "is not an IP address, an IP range or a geoip"},
      {"/routing/rules/3/domain/0", "ext:custom.dat:ads", "external data files"},
      {"/routing/rules/3/domain/0", "dotless:x", "unknown domain rule kind \"dotless\""},
      {"/routing/rules/3/domain/0", "regexp:(", "bad regular expression"},
      {"/routing/rules/3/domain/0", "domain:", "has no value"},
      {"/routing/rules/3/domain", json::array(), "routing.rules[3].domain: is empty"},
      {"/routing/rules/11/network", "icmp", "unknown network \"icmp\""},
      {"/routing/rules/11/port", "443-80", "running backwards"},
      {"/routing/rules/11/port", "https", "is not a port list"},
      {"/routing/rules/11/source", json::array({"10.0.0.0/8"}), "unknown key \"source\""},
      {"/routing/rules/12/network", nullptr, "routing.rules[12]: has no condition"},
      {"/routing/domainStrategy", "IPOnly", "unknown strategy \"IPOnly\""},
      {"/routing/balancers/0/selector/0", "server-", "balancer \"auto\": the selector matches no"},
      {"/routing/balancers/0/fallbackTag", "proxy-9", "fallbackTag \"proxy-9\" names no"},
      {"/routing/balancers/0/strategy/type", "leastLoad", "unknown strategy \"leastLoad\""},
      {"/observatory", nullptr, "leastPing, which needs an \"observatory\""},
      {"/observatory/subjectSelector/0", "srv", "the subject selector matches no outbound"},
      {"/observatory/probeUrl", "ftp://example.com", "is not an http:// or https:// address"},
      {"/observatory/probeInterval", "soon", "is not a duration"},
      {"/inbounds/0/protocol", "socks", "unknown inbound protocol \"socks\""},
      {"/inbounds/0/settings/mtu", 100, "out of range 576-65535"},
      {"/inbounds/0/settings/mtu", 1200, "mtu: 1200 is below 1280"},
      {"/inbounds/0/settings/gateway/0", "198.18.0.1", "is not an address with a prefix length"},
      {"/inbounds/0/settings/autoSystemWfpBlockLeak/0", "all", "unknown leak kind \"all\""},
      {"/inbounds/0/sniffing/destOverride/0", "fakedns", "unknown protocol \"fakedns\""},
      {"/dns/servers/0", "https://dns.example/dns-query", "only plain DNS servers"},
      {"/dns/queryStrategy", "UseIPv5", "unknown strategy \"UseIPv5\""},
      {"/log/loglevel", "verbose", "unknown level \"verbose\""},
      {"/log/access", "/tmp/a.log", "log: unknown key \"access\""},
      {"/api", json::object(), "unknown key \"api\""},
  };
  for (const Bad& c : cases) {
    // A fresh fixture for each case, so changes never accumulate between cases.
    json j = Fixture();
    json::json_pointer p(c.pointer);
    if (c.value.is_null()) {
      // Removal goes through the parent because erase takes a key on the containing object. For
      // "/observatory" the parent is the root itself.
      j[p.parent_pointer()].erase(p.back());
    } else {
      j[p] = c.value;
    }
    auto got = Load(j.dump());
    // A document that loads counts as a failure. The continue avoids reading error() from a
    // successful result.
    if (got) {
      ADD_FAILURE() << c.pointer << " = " << c.value.dump() << ": loaded, want error " << c.want;
      continue;
    }
    EXPECT_NE(got.error().message.find(c.want), std::string::npos)
        << c.pointer << " = " << c.value.dump() << "\n got: " << got.error().message
        << "\nwant: " << c.want;
  }
}

TEST(Load, ErrorsNeverRepeatCredentials) {
  json j = Fixture();
  // An invalid UUID is refused, and the message must say so without echoing the value, since the
  // id is a credential.
  j["outbounds"][2]["settings"]["vnext"][0]["users"][0]["id"] = "my-secret-id";
  auto got = Load(j.dump());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message.find("my-secret-id"), std::string::npos) << got.error().message;
}

TEST(Load, ReportsBrokenJSONWithItsPosition) {
  auto got = Load("{\n  \"outbounds\": [,]\n}");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("invalid JSON: line 2"), std::string::npos)
      << got.error().message;
  // "[]" is valid JSON but not an object, and "" is not JSON at all. Both must fail.
  EXPECT_FALSE(Load("[]"));
  EXPECT_FALSE(Load(""));
}

TEST(Load, AcceptsEveryTransportTheBuilderWrites) {
  // Each entry replaces the whole streamSettings of outbound 1. The checks below pick their branch
  // by the "network" text.
  const json streams[] = {
      {{"network", "tcp"},
       {"security", "none"},
       {"rawSettings",
        {{"header",
          {{"type", "http"},
           {"request", {{"headers", {{"Host", {"a.example", "b.example"}}}}}}}}}}},
      {{"network", "httpupgrade"},
       {"security", "tls"},
       {"httpupgradeSettings", {{"path", "/up"}}},
       {"tlsSettings", {{"allowInsecure", true}}}},
      {{"network", "kcp"},
       {"security", "none"},
       {"kcpSettings",
        {{"seed", "s"},
         {"header", {{"type", "wechat-video"}}},
         {"mtu", 1200},
         {"tti", 20},
         {"uplinkCapacity", 0},
         {"downlinkCapacity", 100},
         {"congestion", true},
         {"readBufferSize", 4},
         {"writeBufferSize", 8}}}},
      {{"network", "xhttp"},
       {"security", "tls"},
       {"xhttpSettings",
        {{"path", "/x"},
         {"mode", "packet-up"},
         {"extra", {{"xmux", {{"maxConcurrency", "8-16"}}}, {"noGRPCHeader", true}}}}}},
  };
  for (const json& s : streams) {
    json j = Fixture();
    j["outbounds"][1]["streamSettings"] = s;
    auto got = Load(j.dump());
    ASSERT_TRUE(got) << s.dump() << ": " << got.error().message;
    const StreamSettings& st = got->outbounds[1].stream;
    // "tcp" in the document reads as Network::kRaw.
    if (s["network"] == "tcp") {
      EXPECT_EQ(st.network, Network::kRaw);
      EXPECT_TRUE(st.raw.httpHeader);
      EXPECT_EQ(st.raw.hostHeaders, (std::vector<std::string>{"a.example", "b.example"}));
    } else if (s["network"] == "httpupgrade") {
      EXPECT_EQ(st.httpUpgrade.path, "/up");
      EXPECT_TRUE(st.tls.allowInsecure);
    } else if (s["network"] == "kcp") {
      EXPECT_EQ(st.kcp.headerType, "wechat-video");
      EXPECT_EQ(st.kcp.mtu, 1200u);
      EXPECT_EQ(st.kcp.tti, 20u);
      // An uplink capacity of 0 is accepted and kept as given.
      EXPECT_EQ(st.kcp.uplinkCapacity, 0u);
      EXPECT_EQ(st.kcp.downlinkCapacity, 100u);
      EXPECT_TRUE(st.kcp.congestion);
      EXPECT_EQ(st.kcp.writeBufferSize, 8u);
    } else {
      EXPECT_EQ(st.xhttp.mode, "packet-up");
      // extraJson keeps the "extra" object as text, so it is parsed back to check a key.
      EXPECT_EQ(json::parse(st.xhttp.extraJson)["noGRPCHeader"], true);
    }
  }
  // mKCP tuning outside what the servers accept is refused by name.
  for (auto [key, value] : {std::pair{"mtu", 1500}, {"mtu", 100}, {"tti", 5}, {"tti", 200}}) {
    json j = Fixture();
    j["outbounds"][1]["streamSettings"] = {{"network", "kcp"}, {"kcpSettings", {{key, value}}}};
    auto got = Load(j.dump());
    ASSERT_FALSE(got) << key << " = " << value;
    EXPECT_NE(got.error().message.find(std::string("kcpSettings.") + key + ": must be from"),
              std::string::npos)
        << got.error().message;
  }
}

// "extra" of XHTTP: what the reference client acts on is read with its defaults; what would
// change the requests in ways the engine does not build is refused by name.
TEST(Load, XhttpExtra) {
  // Builds outbound 1 as XHTTP with path "/x" and the given extra. Security is TLS only when tls
  // settings are passed, otherwise "none".
  auto load = [](const json& extra, const json& tls = nullptr) {
    json j = Fixture();
    json s = {{"network", "xhttp"},
              {"security", tls.is_null() ? "none" : "tls"},
              {"xhttpSettings", {{"path", "/x"}, {"extra", extra}}}};
    if (!tls.is_null()) s["tlsSettings"] = tls;
    j["outbounds"][1]["streamSettings"] = s;
    return Load(j.dump());
  };
  // The builder's default object (numbers as doubles) and the reference's own defaults.
  auto got = load({{"xmux",
                    {{"maxConcurrency", "8-16"},
                     {"cMaxReuseTimes", "32-64"},
                     {"hMaxRequestTimes", "600-900"},
                     {"hMaxReusableSecs", "60-120"},
                     {"hKeepAlivePeriod", 15.0}}}});
  ASSERT_TRUE(got) << got.error().message;
  const XhttpSettings& x = got->outbounds[1].stream.xhttp;
  EXPECT_EQ(x.xmux.maxConcurrency.from, 8);
  EXPECT_EQ(x.xmux.maxConcurrency.to, 16);
  EXPECT_EQ(x.xmux.hMaxReusableSecs.to, 120);
  EXPECT_EQ(x.xmux.hKeepAlivePeriod, 15);
  EXPECT_EQ(x.xPaddingBytes.from, 100);
  EXPECT_EQ(x.scMaxEachPostBytes.to, 1000000);
  EXPECT_EQ(x.scMinPostsIntervalMs.from, 30);
  // With an empty extra, the defaults fill in: maxConcurrency up to 1 and hMaxReusableSecs
  // starting at 1800.
  got = load(json::object());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->outbounds[1].stream.xhttp.xmux.maxConcurrency.to, 1);
  EXPECT_EQ(got->outbounds[1].stream.xhttp.xmux.hMaxReusableSecs.from, 1800);

  // A single number reads as n-n (xPaddingBytes 50 gives 50-50). A backwards range is reordered
  // ("2000-1000" gives 1000-2000) and header names are lower-cased. The download half needs an
  // address, a port and network "xhttp". Keys such as scMaxBufferedPosts and xPaddingMethod are
  // accepted without a field checked here.
  got = load({{"headers", {{"X-Forwarded-Proto", "https"}}},
              {"xPaddingBytes", 50},
              {"scMaxEachPostBytes", "2000-1000"},
              {"scMinPostsIntervalMs", "10"},
              {"noGRPCHeader", true},
              {"scMaxBufferedPosts", 30},
              {"scStreamUpServerSecs", "20-80"},
              {"xPaddingMethod", "repeat-x"},
              {"downloadSettings",
               {{"address", "dl.example"},
                {"port", 8443},
                {"network", "xhttp"},
                {"security", "tls"},
                {"xhttpSettings", {{"path", "/down"}}}}}});
  ASSERT_TRUE(got) << got.error().message;
  const XhttpSettings& y = got->outbounds[1].stream.xhttp;
  EXPECT_EQ(y.headers,
            (std::vector<std::pair<std::string, std::string>>{{"x-forwarded-proto", "https"}}));
  EXPECT_EQ(y.xPaddingBytes.from, 50);
  EXPECT_EQ(y.xPaddingBytes.to, 50);
  EXPECT_EQ(y.scMaxEachPostBytes.from, 1000);
  EXPECT_EQ(y.scMaxEachPostBytes.to, 2000);
  EXPECT_EQ(y.scMinPostsIntervalMs.to, 10);
  EXPECT_TRUE(y.noGRPCHeader);
  ASSERT_TRUE(y.download);
  EXPECT_EQ(y.download->address, "dl.example");
  EXPECT_EQ(y.download->port, 8443);
  EXPECT_EQ(y.download->stream.xhttp.path, "/down");

  // Each pair holds an extra object and the substring expected. An empty substring means the extra
  // must load.
  const std::pair<json, std::string> bad[] = {
      {{{"headers", {{"Host", "a.example"}}}}, "cannot be set here"},
      {{{"headers", {{"X-A", "a\r\nb"}}}}, "control character"},
      {{{"xPaddingBytes", "0-0"}}, ""},  // 0-0 reads as "not given": accepted below
      {{{"xPaddingBytes", "-5-10"}}, "cannot be disabled"},
      {{{"scMaxEachPostBytes", "abc"}}, "range"},
      {{{"xPaddingObfsMode", true}}, "not supported"},
      {{{"uplinkHTTPMethod", "PUT"}}, "not supported"},
      {{{"sessionPlacement", "header"}}, "not supported"},
      {{{"xmux", {{"maxConcurrency", 2}, {"maxConnections", 4}}}}, "maxConnections"},
      {{{"downloadSettings", {{"address", "d"}, {"port", 1}, {"network", "ws"}}}}, "xhttp"},
      {{{"downloadSettings", {{"port", 1}, {"network", "xhttp"}}}}, "address"},
  };
  for (const auto& [extra, want] : bad) {
    auto r = load(extra);
    // An empty want marks an accepted case: "0-0" is the Range value for "not given", not a zero
    // padding.
    if (want.empty()) {
      EXPECT_TRUE(r) << extra.dump();
      continue;
    }
    ASSERT_FALSE(r) << extra.dump();
    EXPECT_NE(r.error().message.find(want), std::string::npos) << r.error().message;
  }
}

TEST(ParseDuration, Forms) {
  using std::chrono::milliseconds;
  // "10" lacks a unit, "5d" has an unknown unit and "m" lacks a number. "1.5s" shows that
  // fractional numbers are summed before truncation.
  const std::pair<std::string, std::optional<milliseconds>> cases[] = {
      {"1m", milliseconds(60'000)},
      {"30s", milliseconds(30'000)},
      {"1h30m", milliseconds(5'400'000)},
      {"250ms", milliseconds(250)},
      {"1.5s", milliseconds(1500)},
      {"", std::nullopt},
      {"10", std::nullopt},
      {"5d", std::nullopt},
      {"m", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseDuration(text), want) << text;
}

TEST(Address, ParseAndFormat) {
  // Formatting is canonical: hex in lower case and the longest zero run compressed.
  // "1:0:0:2:0:0:0:3" compresses its three-group run, not the two-group one. An IPv4-mapped
  // address prints in hex groups because it stays IPv6.
  const std::pair<std::string, std::string> good[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"fe80::", "fe80::"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"::ffff:1.2.3.4", "::ffff:102:304"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
  };
  for (const auto& [in, want] : good) {
    auto a = ParseAddress(in);
    ASSERT_TRUE(a) << in;
    EXPECT_EQ(FormatAddress(*a), want) << in;
  }
  // Refused forms: leading zeros, an octet over 255, a trailing space, more than one "::", nine
  // groups, a group over four hex digits, a lone leading or trailing colon, a short embedded IPv4
  // and a non-hex digit.
  for (std::string bad :
       {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "256.1.1.1", "1.2.3.4 ", ":::", "1::2::3",
        "1:2:3:4:5:6:7:8:9", "12345::", "1:2:3:4:5:6:7::8:9", ":1", "1:", "::1.2.3", "g::"}) {
    EXPECT_FALSE(ParseAddress(bad)) << bad;
  }
}

TEST(Prefix, ParseContainsFormat) {
  auto p = ParsePrefix("10.1.2.3/8");
  ASSERT_TRUE(p);
  EXPECT_EQ(FormatPrefix(*p), "10.0.0.0/8");
  EXPECT_TRUE(p->Contains(*ParseAddress("10.255.0.1")));
  EXPECT_FALSE(p->Contains(*ParseAddress("11.0.0.1")));
  EXPECT_FALSE(p->Contains(*ParseAddress("::a01:203")));
  auto v6 = ParsePrefix("fe80::1/10");
  ASSERT_TRUE(v6);
  EXPECT_EQ(FormatPrefix(*v6), "fe80::/10");
  EXPECT_TRUE(v6->Contains(*ParseAddress("febf::1")));
  // fe80::/10 spans fe80 to febf in the first group, so fec0 lies just outside it.
  EXPECT_FALSE(v6->Contains(*ParseAddress("fec0::1")));
  EXPECT_EQ(FormatPrefix(*ParsePrefix("::/0")), "::/0");
  EXPECT_EQ(FormatPrefix(*ParsePrefix("1.2.3.4")), "1.2.3.4/32");
  // Refused: a length past 32, one past 128, an empty length, a leading zero ("08"), a sign and a
  // part that is not an address.
  for (std::string bad : {"1.2.3.4/33", "::/129", "1.2.3.4/", "1.2.3.4/08", "1.2.3.4/-1", "x/8"}) {
    EXPECT_FALSE(ParsePrefix(bad)) << bad;
  }
}

}  // namespace
}  // namespace borvanek::engine::config
