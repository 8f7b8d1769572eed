/*
 * Unit tests for the configuration builder, covering its internal helpers as well as the public
 * Config and JSON entry points. Node builds a baseline server that each case adjusts through small
 * lambdas, and J turns JSON text into a Document, so expected values compare by content. Tables of
 * cases check outbound settings per protocol, stream settings per transport and security, the
 * xhttp extra object, routing rule order through Label, error texts, the balancer layout, and the
 * serializer's number and key formatting.
 */
#include "engineconf/engineconf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engineconf/config.h"
#include "engineconf/internal.h"
#include "model/model.h"

namespace borvanek::engineconf {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Strings = std::vector<std::string>;

// Objects keep their keys sorted, so the key order written in an expected literal does not affect
// the comparison.
Document J(const char* text) { return Document::parse(text); }

// The defaults raw and none are what ProtocolSettings relies on when it expects plain {"network":
// "raw", "security": "none"} stream settings for every protocol.
model::ProxyNode Node(std::string proto, std::string network = "raw", std::string kind = "none") {
  model::ProxyNode n;
  n.ID = "0123456789abcdef01234567";
  n.Name = "server";
  n.Proto = std::move(proto);
  n.Host = "host.example.net";
  n.Port = 443;
  n.Credential = "cred";
  n.Transport.Network = std::move(network);
  n.Security.Kind = std::move(kind);
  return n;
}

TEST(Tun, WindowsTunAndInbound) {
  TunSettings t = WindowsTun("C:\\engine.log");
  EXPECT_EQ(t.Name, "Borvanek");
  EXPECT_EQ(t.Description, "Borvanek VPN");
  EXPECT_THAT(t.Gateway, ElementsAre("198.18.0.1/24", "fd6c:7670:7061::1/64"));
  EXPECT_THAT(t.DNS, ElementsAre("198.18.0.2"));
  EXPECT_THAT(t.Routes, ElementsAre("0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"));
  EXPECT_THAT(t.WfpBlockLeak, ElementsAre("dns"));
  EXPECT_EQ(t.LogPath, "C:\\engine.log");

  // Empty fields are left out, the MTU is always written, even 0.
  model::Options o;
  o.MTU = 0;
  EXPECT_EQ(tunInbound(o, TunSettings{}), J(R"({
    "tag": "tun-in", "protocol": "tun", "settings": {"mtu": 0},
    "sniffing": {"enabled": true, "destOverride": ["http", "tls", "quic"], "routeOnly": true}})"));
  // Only the non-empty fields are written next to the MTU; name, gateway, routes and leak blocking
  // are absent here.
  TunSettings partial;
  partial.Description = "d";
  partial.DNS = {"198.18.0.2"};
  o.MTU = 9000;
  EXPECT_EQ(tunInbound(o, partial)["settings"],
            J(R"({"mtu": 9000, "desc": "d", "dns": ["198.18.0.2"]})"));
}

TEST(Fixed, DNSAndLocalOutbounds) {
  // serialize indents by two spaces and sorts keys, which is why queryStrategy comes before
  // servers, though dnsSection lists servers first.
  EXPECT_EQ(serialize(dnsSection()),
            "{\n  \"queryStrategy\": \"UseIPv4\",\n  \"servers\": [\n    \"1.1.1.1\",\n"
            "    \"8.8.8.8\"\n  ]\n}");
  EXPECT_EQ(localOutbounds(), J(R"([
    {"tag": "direct", "protocol": "freedom", "settings": {}},
    {"tag": "block", "protocol": "blackhole", "settings": {}},
    {"tag": "dns-out", "protocol": "dns", "settings": {"rules": [{"action": "return", "qType": "28"}]}}
  ])"));
}

TEST(Outbound, ProtocolSettings) {
  struct Case {
    const char* what;
    model::ProxyNode node;
    const char* settings;
  };
  // Takes the node by value, so each case gets its own changed copy of the baseline.
  auto with = [](model::ProxyNode n, auto change) {
    change(n);
    return n;
  };
  // The cases show the defaults the builder fills in: vless encryption "none", vmess security
  // "auto" with alterId 0, and shadowsocks method aes-256-gcm. Flow is written for vless and
  // trojan but not for vmess, and an empty host or port 0 is passed through unchecked.
  const std::vector<Case> cases = {
      {"vless defaults", Node("vless"),
       R"({"vnext": [{"address": "host.example.net", "port": 443,
                      "users": [{"id": "cred", "encryption": "none"}]}]})"},
      {"vless flow and encryption",
       with(Node("vless"),
            [](auto& n) {
              n.Flow = "xtls-rprx-vision";
              n.Encryption = "mlkem";
            }),
       R"({"vnext": [{"address": "host.example.net", "port": 443,
                      "users": [{"id": "cred", "encryption": "mlkem", "flow": "xtls-rprx-vision"}]}]})"},
      {"vmess defaults", Node("vmess"),
       R"({"vnext": [{"address": "host.example.net", "port": 443,
                      "users": [{"id": "cred", "security": "auto", "alterId": 0}]}]})"},
      {"vmess keeps its cipher and ignores flow",
       with(Node("vmess"),
            [](auto& n) {
              n.Method = "zero";
              n.Flow = "x";
            }),
       R"({"vnext": [{"address": "host.example.net", "port": 443,
                      "users": [{"id": "cred", "security": "zero", "alterId": 0}]}]})"},
      {"trojan", Node("trojan"),
       R"({"servers": [{"address": "host.example.net", "port": 443, "password": "cred"}]})"},
      {"trojan flow", with(Node("trojan"), [](auto& n) { n.Flow = "f"; }),
       R"({"servers": [{"address": "host.example.net", "port": 443, "password": "cred", "flow": "f"}]})"},
      {"shadowsocks default method", Node("shadowsocks"),
       R"({"servers": [{"address": "host.example.net", "port": 443, "method": "aes-256-gcm",
                        "password": "cred"}]})"},
      {"shadowsocks method, empty host, port 0",
       with(Node("shadowsocks"),
            [](auto& n) {
              n.Method = "chacha20-ietf-poly1305";
              n.Host = "";
              n.Port = 0;
            }),
       R"({"servers": [{"address": "", "port": 0, "method": "chacha20-ietf-poly1305",
                        "password": "cred"}]})"},
  };
  for (const Case& c : cases) {
    // The caller's tag is copied as given, and the protocol field is the node's Proto verbatim.
    auto out = proxyOutbound("tag-x", c.node);
    ASSERT_TRUE(out) << c.what;
    EXPECT_EQ((*out)["settings"], J(c.settings)) << c.what;
    EXPECT_EQ((*out)["tag"], "tag-x");
    EXPECT_EQ((*out)["protocol"], c.node.Proto);
    EXPECT_EQ((*out)["streamSettings"], J(R"({"network": "raw", "security": "none"})"));
    // Four keys exactly (tag, protocol, settings, streamSettings), so nothing appears beyond what
    // the cases list.
    EXPECT_EQ(out->size(), 4u) << c.what;
  }
}

TEST(Outbound, UnsupportedProtocols) {
  // Protocol names match case-sensitively, so "VLESS" is refused like any unknown word. Only
  // hysteria2 gets a different display name; the rest appear as written, and an empty one leaves
  // two spaces in the sentence.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hysteria2", "Протокол Hysteria2 пока не поддерживается. Выберите другой сервер."},
      {"socks", "Протокол socks пока не поддерживается. Выберите другой сервер."},
      {"VLESS", "Протокол VLESS пока не поддерживается. Выберите другой сервер."},
      {"", "Протокол  пока не поддерживается. Выберите другой сервер."},
  };
  for (const auto& [proto, text] : cases) {
    // The protocol is checked before anything else: a broken REALITY setting does not mask it.
    model::ProxyNode n = Node(proto, "raw", "reality");
    auto out = proxyOutbound("", n);
    ASSERT_FALSE(out) << proto;
    EXPECT_EQ(out.error().what(), text);
    // The error from proxyOutbound carries exactly the text of UnsupportedProtocolError for the
    // same protocol.
    EXPECT_EQ(UnsupportedProtocolError{proto}.Text(), text);
  }
}

TEST(Stream, TransportsAndSecurity) {
  struct Case {
    const char* what;
    model::ProxyNode node;
    const char* want;
  };
  // Every stream case uses a vless node, so only the network, the security kind and the lambda's
  // changes differ.
  auto node = [](std::string network, std::string kind, auto change) {
    model::ProxyNode n = Node("vless", std::move(network), std::move(kind));
    change(n);
    return n;
  };
  auto none = [](model::ProxyNode&) {};
  // Empty network and kind default to raw and none. ws, httpupgrade and kcp omit their settings
  // object when nothing is set, while grpc always writes serviceName and multiMode. Unknown
  // network or security words pass through with no settings object, and matching is
  // case-sensitive.
  const std::vector<Case> cases = {
      {"empty network and kind", node("", "", none), R"({"network": "raw", "security": "none"})"},
      {"ws with path and host",
       node("ws", "none",
            [](auto& n) {
              n.Transport.Path = "/p";
              n.Transport.Host = "h";
            }),
       R"({"network": "ws", "security": "none", "wsSettings": {"path": "/p", "host": "h"}})"},
      {"ws, nothing set", node("ws", "none", none), R"({"network": "ws", "security": "none"})"},
      {"httpupgrade host only",
       node("httpupgrade", "none", [](auto& n) { n.Transport.Host = "h"; }),
       R"({"network": "httpupgrade", "security": "none", "httpupgradeSettings": {"host": "h"}})"},
      {"httpupgrade, nothing set", node("httpupgrade", "none", none),
       R"({"network": "httpupgrade", "security": "none"})"},
      {"kcp seed and header",
       node("kcp", "none",
            [](auto& n) {
              n.Transport.KCPSeed = "s";
              n.Transport.HeaderType = "srtp";
            }),
       R"({"network": "kcp", "security": "none",
           "kcpSettings": {"seed": "s", "header": {"type": "srtp"}}})"},
      {"kcp header only", node("kcp", "none", [](auto& n) { n.Transport.HeaderType = "none"; }),
       R"({"network": "kcp", "security": "none", "kcpSettings": {"header": {"type": "none"}}})"},
      {"kcp, nothing set", node("kcp", "none", none), R"({"network": "kcp", "security": "none"})"},
      {"tcp http header with two hosts",
       node("tcp", "none",
            [](auto& n) {
              // The network stays "tcp" in the output, but its settings go under rawSettings.
              n.Transport.HeaderType = "http";
              // A comma-separated Host becomes a list of Host header values, one per entry.
              n.Transport.Host = "a.example,b.example";
            }),
       R"({"network": "tcp", "security": "none", "rawSettings": {"header": {"type": "http",
           "request": {"headers": {"Host": ["a.example", "b.example"]}}}}})"},
      {"raw http header without host",
       node("raw", "none", [](auto& n) { n.Transport.HeaderType = "http"; }),
       R"({"network": "raw", "security": "none", "rawSettings": {"header": {"type": "http"}}})"},
      {"empty network counts as raw",
       node("", "none", [](auto& n) { n.Transport.HeaderType = "http"; }),
       R"({"network": "raw", "security": "none", "rawSettings": {"header": {"type": "http"}}})"},
      {"raw with header none",
       node("raw", "none", [](auto& n) { n.Transport.HeaderType = "none"; }),
       R"({"network": "raw", "security": "none"})"},
      {"raw with header HTTP (case matters)",
       node("raw", "none", [](auto& n) { n.Transport.HeaderType = "HTTP"; }),
       R"({"network": "raw", "security": "none"})"},
      {"grpc, service name from path",
       node("grpc", "none", [](auto& n) { n.Transport.Path = "/svc"; }),
       R"({"network": "grpc", "security": "none",
           "grpcSettings": {"serviceName": "/svc", "multiMode": false}})"},
      {"grpc, everything",
       node("grpc", "none",
            [](auto& n) {
              // ServiceName, when set, wins over Path as the gRPC service name.
              n.Transport.Path = "/ignored";
              n.Transport.ServiceName = "svc";
              n.Transport.GRPCMultiMode = true;
              n.Transport.GRPCAuthority = "auth";
            }),
       R"({"network": "grpc", "security": "none",
           "grpcSettings": {"serviceName": "svc", "multiMode": true, "authority": "auth"}})"},
      {"grpc, nothing set", node("grpc", "none", none),
       R"({"network": "grpc", "security": "none",
           "grpcSettings": {"serviceName": "", "multiMode": false}})"},
      {"xhttp, nothing set", node("xhttp", "none", none),
       R"({"network": "xhttp", "security": "none", "xhttpSettings": {"extra": {"xmux": {
           "maxConcurrency": "8-16", "cMaxReuseTimes": "32-64", "hMaxRequestTimes": "600-900",
           "hMaxReusableSecs": "60-120", "hKeepAlivePeriod": 15}}}})"},
      {"unknown network word", node("h2", "none", [](auto& n) { n.Transport.Path = "/p"; }),
       R"({"network": "h2", "security": "none"})"},
      {"tls, nothing set", node("raw", "tls", none),
       R"({"network": "raw", "security": "tls", "tlsSettings": {}})"},
      {"tls, everything",
       node("raw", "tls",
            [](auto& n) {
              n.Security.ServerName = "sni";
              n.Security.ALPN = {"h3", "h2"};
              n.Security.Fingerprint = "chrome";
              n.Security.AllowInsecure = true;
              n.Security.ECHConfigList = "ech";
              // A public key has no place under tls and is dropped.
              n.Security.PublicKey = "ignored";
            }),
       R"({"network": "raw", "security": "tls", "tlsSettings": {"serverName": "sni",
           "alpn": ["h3", "h2"], "fingerprint": "chrome", "allowInsecure": true,
           "echConfigList": "ech"}})"},
      {"reality, key only", node("raw", "reality", [](auto& n) { n.Security.PublicKey = "pk"; }),
       R"({"network": "raw", "security": "reality", "realitySettings": {"publicKey": "pk"}})"},
      {"reality, everything",
       node("raw", "reality",
            [](auto& n) {
              n.Security.PublicKey = "pk";
              n.Security.ServerName = "sni";
              n.Security.Fingerprint = "ios";
              n.Security.ShortID = "0a";
              n.Security.SpiderX = "/x";
              // ALPN and AllowInsecure are not carried into realitySettings.
              n.Security.ALPN = {"h2"};
              n.Security.AllowInsecure = true;
            }),
       R"({"network": "raw", "security": "reality", "realitySettings": {"publicKey": "pk",
           "serverName": "sni", "fingerprint": "ios", "shortId": "0a", "spiderX": "/x"}})"},
      {"unknown security word", node("raw", "xtls", [](auto& n) { n.Security.ServerName = "s"; }),
       R"({"network": "raw", "security": "xtls"})"},
      {"TLS in capitals is not tls", node("raw", "TLS", none),
       R"({"network": "raw", "security": "TLS"})"},
  };
  for (const Case& c : cases) {
    auto out = streamSettings(c.node);
    ASSERT_TRUE(out) << c.what;
    // The dump printed on failure shows the whole document that was actually built.
    EXPECT_EQ(*out, J(c.want)) << c.what << "\n" << out->dump();
  }
}

TEST(Stream, RealityWithoutKey) {
  // Even with a server name, a reality node without a public key fails; the grpc transport and the
  // trojan protocol make no difference.
  model::ProxyNode n = Node("trojan", "grpc", "reality");
  n.Security.ServerName = "sni";
  auto out = streamSettings(n);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().what(), kRealityKeyMissing);
  // proxyOutbound reports the same text, since the protocol is supported and only the stream
  // settings fail.
  auto outbound = proxyOutbound("proxy", n);
  ASSERT_FALSE(outbound);
  EXPECT_EQ(outbound.error().what(),
            "В ссылке сервера не хватает ключа REALITY. Обновите подписку.");
}

TEST(Stream, XHTTPExtra) {
  const Document xmux = defaultXmux();
  struct Case {
    std::string extra;
    Document want;  // the "extra" object
  };
  // Any input that is not one complete JSON object falls back to the default xmux alone. An object
  // without an xmux key gets the default added, and one that has it, even as null, keeps its own.
  // The 50-bracket case nests 51 levels with the outer object and is accepted; 101 levels are not.
  const std::vector<Case> cases = {
      {"", {{"xmux", xmux}}},
      {"not json", {{"xmux", xmux}}},
      {"[1, 2]", {{"xmux", xmux}}},
      {"\"text\"", {{"xmux", xmux}}},
      {"null", {{"xmux", xmux}}},
      {"{\"a\": 1", {{"xmux", xmux}}},
      {"{} trailing", {{"xmux", xmux}}},
      {"{}", {{"xmux", xmux}}},
      {R"({"xmux": null})", {{"xmux", nullptr}}},
      {R"({"xmux": {"maxConnections": 4}, "x": "y"})",
       {{"xmux", {{"maxConnections", 4.0}}}, {"x", "y"}}},
      {R"({"noSSEHeader": true, "n": [1, {"m": -2}]})",
       {{"noSSEHeader", true}, {"n", Document::array({1.0, {{"m", -2.0}}})}, {"xmux", xmux}}},
      // Nesting beyond any real setting is treated as malformed.
      {"{\"a\":" + std::string(50, '[') + std::string(50, ']') + "}",
       {{"a", Document::parse(std::string(50, '[') + std::string(50, ']'))}, {"xmux", xmux}}},
      {"{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}", {{"xmux", xmux}}},
  };
  for (const Case& c : cases) {
    model::ProxyNode n = Node("vless", "xhttp");
    n.Transport.XHTTPExtra = c.extra;
    auto out = streamSettings(n);
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["xhttpSettings"]["extra"], c.want) << c.extra;
    // Numbers of the extra object are carried as doubles, so 4 and 4.0 look alike.
    if (c.want.contains("n")) {
      // is_number_float confirms that the input's integer 1 was stored as a double, not merely
      // compared equal.
      EXPECT_TRUE((*out)["xhttpSettings"]["extra"]["n"][0].is_number_float());
    }
  }
  model::ProxyNode n = Node("vless", "xhttp");
  n.Transport.Path = "/p";
  n.Transport.Host = "h";
  n.Transport.XHTTPMode = "stream-one";
  // An explicit empty xmux is kept empty rather than filled with the defaults; path, host and mode
  // sit beside extra in xhttpSettings.
  n.Transport.XHTTPExtra = R"({"xmux": {}})";
  EXPECT_EQ((*streamSettings(n))["xhttpSettings"],
            J(R"({"path": "/p", "host": "h", "mode": "stream-one", "extra": {"xmux": {}}})"));
}

TEST(SplitComma, Cases) {
  // Empty pieces from leading, trailing or doubled commas are dropped, but spaces are not trimmed:
  // " , " gives two one-space entries.
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"", {}},
      {",", {}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {"a,,b", {"a", "b"}},
      {",a,", {"a"}},
      {"a, b", {"a", " b"}},
      {" , ", {" ", " "}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(splitComma(in), want) << "[" << in << "]";
}

// A short name for each rule, so that the presence and order of rules reads as a list.
std::string Label(const Document& r) {
  // Checked on every rule that Labels visits, so a rule without type "field" fails the calling
  // test.
  EXPECT_EQ(r.at("type"), "field");
  // "balancer" stands for any balancerTag, so labels do not depend on the balancer's name.
  std::string dest =
      r.contains("balancerTag") ? "balancer" : r.at("outboundTag").get<std::string>();
  // The order of checks matters: the DNS rule also carries a port, and the YouTube UDP rule has
  // both domains and a network, so the more specific tests come first.
  if (r.contains("inboundTag")) return "dns:" + dest;
  if (r.contains("ip")) {
    const auto& ip = r["ip"];
    if (ip == Document::array({"geoip:private"})) return "private:" + dest;
    if (ip == Document::array({"::/0"})) return "ipv6:" + dest;
    if (ip == Document::array({"geoip:ru"})) return "ru-ip:" + dest;
    // Any other ip list, such as a service's ranges with the user's addresses, reads as "ranges".
    return "ranges:" + dest;
  }
  if (r.contains("domain")) {
    const auto& d = r["domain"];
    if (d == Document::array({"geosite:category-ads-all"})) return "ads:" + dest;
    if (d == Document::array({"geosite:category-ru"})) return "ru:" + dest;
    if (d == Document(youtubeDomains()))
      return r.contains("network") ? "yt-udp:" + dest : "yt:" + dest;
    return "domains:" + dest;
  }
  // Only a network of exactly "udp" on a rule with neither ip nor domain reads as the QUIC rule;
  // everything else here is labelled rest.
  if (r.at("network") == "udp") return "quic:" + dest;
  return "rest:" + dest;
}

Strings Labels(const Document& routingObject) {
  Strings out;
  for (const auto& r : routingObject.at("rules")) out.push_back(Label(r));
  return out;
}

TEST(Routing, RulePresence) {
  const Document proxy = {{"outboundTag", "proxy"}};
  const Document balancer = {{"balancerTag", "auto"}};
  struct Case {
    const char* what;
    model::Options options;
    Strings one;  // with the single-server target
  };
  auto opts = [](auto change) {
    model::Options o;
    change(o);
    return o;
  };
  // Expected single-server order: DNS, private, IPv6, ads, proxy list, direct domains, direct
  // ranges, YouTube UDP, YouTube, Russian domains, Russian addresses, QUIC. Each option only
  // removes entries from this sequence.
  const std::vector<Case> cases = {
      {"defaults",
       model::Options{},
       {"dns:dns-out", "private:direct", "ipv6:block", "yt-udp:block", "yt:proxy", "ru:direct",
        "ru-ip:direct", "quic:block"}},
      {"russian sites off",
       opts([](auto& o) { o.RussianSitesDirect = false; }),
       {"dns:dns-out", "private:direct", "ipv6:block", "yt-udp:block", "yt:proxy", "quic:block"}},
      {"split off, exclusions kept",
       opts([](auto& o) {
         // With split tunnelling off, the Russian rules and the user's direct exclusions vanish
         // although the lists are still set; ads and the proxy list stay, as a later case shows.
         o.SplitTunnelEnabled = false;
         o.ExcludedServices = Strings{"steam"};
         o.DirectDomains = Strings{"example.com", "192.0.2.1"};
       }),
       {"dns:dns-out", "private:direct", "ipv6:block", "yt-udp:block", "yt:proxy", "quic:block"}},
      {"everything on",
       opts([](auto& o) {
         o.BlockAds = true;
         o.ProxyDomains = Strings{"example.org"};
         o.ExcludedServices = Strings{"riot"};
         o.DirectDomains = Strings{"example.com"};
       }),
       {"dns:dns-out", "private:direct", "ipv6:block", "ads:block", "domains:proxy",
        "domains:direct", "ranges:direct", "yt-udp:block", "yt:proxy", "ru:direct", "ru-ip:direct",
        "quic:block"}},
      {"ads and proxy list apply with split off",
       opts([](auto& o) {
         o.SplitTunnelEnabled = false;
         o.BlockAds = true;
         o.ProxyDomains = Strings{"example.org"};
       }),
       {"dns:dns-out", "private:direct", "ipv6:block", "ads:block", "domains:proxy", "yt-udp:block",
        "yt:proxy", "quic:block"}},
      {"a service without ranges, no user sites",
       opts([](auto& o) {
         // A known service without address ranges adds only a domain rule, and the unknown name
         // adds nothing.
         o.ExcludedServices = Strings{"twitch", "unknown"};
       }),
       {"dns:dns-out", "private:direct", "ipv6:block", "domains:direct", "yt-udp:block", "yt:proxy",
        "ru:direct", "ru-ip:direct", "quic:block"}},
      {"only an unknown service",
       opts([](auto& o) { o.ExcludedServices = Strings{"unknown"}; }),
       {"dns:dns-out", "private:direct", "ipv6:block", "yt-udp:block", "yt:proxy", "ru:direct",
        "ru-ip:direct", "quic:block"}},
      {"user address only",
       opts([](auto& o) { o.DirectDomains = Strings{"192.0.2.0/24"}; }),
       {"dns:dns-out", "private:direct", "ipv6:block", "ranges:direct", "yt-udp:block", "yt:proxy",
        "ru:direct", "ru-ip:direct", "quic:block"}},
      {"absent lists",
       opts([](auto& o) {
         // Absent lists behave exactly like empty ones.
         o.ExcludedServices.reset();
         o.DirectDomains.reset();
         o.ProxyDomains.reset();
       }),
       {"dns:dns-out", "private:direct", "ipv6:block", "yt-udp:block", "yt:proxy", "ru:direct",
        "ru-ip:direct", "quic:block"}},
  };
  for (const Case& c : cases) {
    Document one = routing(proxy, c.options);
    EXPECT_EQ(one.at("domainStrategy"), "IPIfNonMatch");
    // domainStrategy and rules are the only keys when the target is a single outbound.
    EXPECT_EQ(one.size(), 2u);
    EXPECT_EQ(Labels(one), c.one) << c.what;
    // With the balancer every proxy destination becomes the balancer and rule 13 closes the list.
    Strings several;
    for (const std::string& l : c.one) {
      // Turns a proxy label into its balancer form: "yt:proxy" has 8 characters, so substr(0, 3)
      // keeps "yt:", giving "yt:balancer".
      several.push_back(l.ends_with(":proxy") ? l.substr(0, l.size() - 5) + "balancer" : l);
    }
    several.push_back("rest:balancer");
    EXPECT_EQ(Labels(routing(balancer, c.options)), several) << c.what;
  }
}

TEST(Routing, RuleContents) {
  model::Options o;
  // Unprefixed entries get "domain:", entries that already have a prefix such as full: or regexp:
  // are kept, and duplicates are not removed.
  o.ProxyDomains = Strings{"full:a.example", "b.example", "b.example", "regexp:^c$"};
  o.DirectDomains = Strings{"d.example", "192.0.2.9/16"};
  o.ExcludedServices = Strings{"apple"};
  Document r = routing({{"outboundTag", "proxy"}}, o);
  const auto& rules = r.at("rules");
  // With no ads rule, index 3 is the proxy list, 4 the direct domains and 5 the direct ranges.
  EXPECT_EQ(rules[0], J(R"({"type": "field", "inboundTag": ["tun-in"], "port": "53",
                              "outboundTag": "dns-out"})"));
  EXPECT_EQ(rules[3], J(R"({"type": "field", "domain": ["full:a.example", "domain:b.example",
                              "domain:b.example", "regexp:^c$"], "outboundTag": "proxy"})"));
  // The user's domain comes after the service's own domains.
  EXPECT_EQ(rules[4]["domain"].back(), "domain:d.example");
  EXPECT_EQ(rules[5], J(R"({"type": "field", "ip": ["17.0.0.0/8", "192.0.0.0/16"],
                              "outboundTag": "direct"})"));
  EXPECT_EQ(rules.back(), J(R"({"type": "field", "network": "udp", "port": "443",
                                  "outboundTag": "block"})"));
  // The list is fixed in this order, which Label also relies on when it matches domain rules
  // exactly.
  EXPECT_THAT(
      youtubeDomains(),
      ElementsAre("domain:youtube.com", "domain:googlevideo.com", "domain:ytimg.com",
                  "domain:ggpht.com", "domain:youtu.be", "domain:youtube-nocookie.com",
                  "domain:youtubei.googleapis.com", "domain:youtubekids.com", "domain:yt.be"));
}

TEST(Config, Errors) {
  const TunSettings tun = WindowsTun("");
  const model::Options o;
  const model::ProxyNode hy = Node("hysteria2");
  model::ProxyNode nokey = Node("vless", "raw", "reality");
  struct Case {
    const char* what;
    std::vector<model::ProxyNode> nodes;
    std::string error;
  };
  // A single node reports its own reason, while several nodes of which none builds give only the
  // generic text, not the first node's reason.
  const std::vector<Case> cases = {
      {"no nodes", {}, "Нет серверов, которые поддерживает приложение."},
      {"one hysteria2", {hy}, "Протокол Hysteria2 пока не поддерживается. Выберите другой сервер."},
      {"one socks",
       {Node("socks")},
       "Протокол socks пока не поддерживается. Выберите другой сервер."},
      {"one without a REALITY key", {nokey}, std::string(kRealityKeyMissing)},
      {"several, none usable", {hy, nokey, Node("socks")}, std::string(kNoUsableServers)},
  };
  for (const Case& c : cases) {
    auto doc = Config(c.nodes, o, tun);
    ASSERT_FALSE(doc) << c.what;
    EXPECT_EQ(doc.error().what(), c.error) << c.what;
    // JSON returns the same error text as Config.
    auto text = JSON(c.nodes, o, tun);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().what(), c.error) << c.what;
  }
}

TEST(Config, SeveralServersSkipTheUnusable) {
  model::ProxyNode a = Node("vless");
  a.Host = "a.example";
  model::ProxyNode b = Node("trojan");
  b.Host = "b.example";
  model::Options o;
  o.LogLevel = "";  // written as it is
  // The nodes at positions 0 and 2 are dropped, and the two usable ones are numbered without a
  // gap.
  auto doc = Config({Node("hysteria2"), a, Node("socks"), b}, o, WindowsTun(""), "https://p.test/");
  ASSERT_TRUE(doc) << doc.error().what();
  const auto& outs = doc->at("outbounds");
  Strings tags;
  for (const auto& ob : outs) tags.push_back(ob.at("tag"));
  // Proxies come first, then the three local outbounds.
  EXPECT_THAT(tags, ElementsAre("proxy-0", "proxy-1", "direct", "block", "dns-out"));
  EXPECT_EQ(outs[0]["settings"]["vnext"][0]["address"], "a.example");
  EXPECT_EQ(outs[1]["settings"]["servers"][0]["address"], "b.example");
  EXPECT_EQ(doc->at("log"), J(R"({"loglevel": ""})"));
  EXPECT_EQ(doc->at("routing").at("balancers"), J(R"([{"tag": "auto", "selector": ["proxy-"],
      "strategy": {"type": "leastPing"}, "fallbackTag": "proxy-0"}])"));
  EXPECT_EQ(doc->at("observatory"), J(R"({"subjectSelector": ["proxy-"],
      "probeUrl": "https://p.test/", "probeInterval": "1m", "enableConcurrency": true})"));

  // Two nodes of which one is unusable: still the balancer, over the one outbound.
  auto two = Config({Node("hysteria2"), a}, o, WindowsTun(""));
  ASSERT_TRUE(two);
  // One proxy outbound plus the three local ones.
  EXPECT_EQ(two->at("outbounds").size(), 4u);
  EXPECT_EQ(two->at("outbounds")[0]["tag"], "proxy-0");
  EXPECT_TRUE(two->at("routing").contains("balancers"));
  EXPECT_EQ(two->at("observatory").at("probeUrl"), kProbeURL);
}

TEST(Config, OneServer) {
  // One server takes the simpler layout: no balancers and no observatory key at all.
  auto doc = Config({Node("shadowsocks")}, model::Options{}, WindowsTun("e.log"));
  ASSERT_TRUE(doc);
  Strings keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  // items() lists keys sorted, which is why log shows up between inbounds and outbounds.
  EXPECT_THAT(keys, ElementsAre("dns", "inbounds", "log", "outbounds", "routing"));
  EXPECT_FALSE(doc->at("routing").contains("balancers"));
  EXPECT_EQ(doc->at("outbounds")[0]["tag"], "proxy");
  // "warning" comes from the default Options, and the log path from WindowsTun adds the error key.
  EXPECT_EQ(doc->at("log"), J(R"({"loglevel": "warning", "error": "e.log"})"));

  auto text = JSON({Node("shadowsocks")}, model::Options{}, WindowsTun("e.log"));
  ASSERT_TRUE(text);
  // The text begins with dns because serialize sorts keys, and within dns, queryStrategy precedes
  // servers.
  EXPECT_TRUE(text->starts_with("{\n  \"dns\": {\n    \"queryStrategy\""));
  // No newline follows the closing brace.
  EXPECT_TRUE(text->ends_with("\n}"));
  EXPECT_EQ(*text, serialize(*doc));
}

TEST(Serialize, Values) {
  struct Case {
    Document value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {1.0, "1"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {30.5, "30.5"},
      {1e21, "1000000000000000000000"},
      {-2.5e-7, "-0.00000025"},
      {static_cast<double>(9007199254740993LL), "9007199254740992"},
      {std::int64_t{-42}, "-42"},
      {std::uint64_t{18446744073709551615ULL}, "18446744073709551615"},
      {true, "true"},
      {nullptr, "null"},
      {"ключ \"q\" \\ \n\t\x01", "\"ключ \\\"q\\\" \\\\ \\n\\t\\u0001\""},
      {"\xff", "\"\xef\xbf\xbd\""},  // invalid UTF-8 becomes U+FFFD
      {Document::object(), "{}"},
      {Document::array(), "[]"},
      {Document::array({Document::object(), Document::array()}), "[\n  {},\n  []\n]"},
      // Keys in byte order: upper case before lower case, Cyrillic after Latin.
      {{{"b", 1}, {"B", 2}, {"я", 3}, {"a", {{"y", 1}, {"x", 2}}}},
       "{\n  \"B\": 2,\n  \"a\": {\n    \"x\": 2,\n    \"y\": 1\n  },\n  \"b\": 1,\n  \"я\": 3\n}"},
  };
  for (const Case& c : cases) EXPECT_EQ(serialize(c.value), c.text) << c.value.dump();
}

}  // namespace
}  // namespace borvanek::engineconf
