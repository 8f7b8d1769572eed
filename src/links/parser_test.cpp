#include <gtest/gtest.h>

#include "base/text.h"
#include "links/internal.h"

namespace borvanek::links {
namespace {

using model::ProxyNode;

constexpr char kUUID[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::string VMess(const std::string& json) { return "vmess://" + base::EncodeBase64(json); }

ProxyNode MustParse(std::string_view link) {
  auto node = Parse(link);
  EXPECT_TRUE(node.has_value()) << link << ": " << (node ? "" : node.error().message);
  return node.value_or(ProxyNode{});
}

TEST(Parse, ErrorTexts) {
  struct Case {
    std::string link, error;
  } cases[] = {
      {"", "empty link"},
      {" \t\r\n\u3000", "empty link"},
      {"vless:/host", "missing scheme separator"},
      {"Socks://u@h:1", "unsupported scheme \"Socks\""},
      {"a\"b://x", "unsupported scheme \"a\\\"b\""},
      {"\x01://x", "unsupported scheme \"\\x01\""},
      {"vless://host:443", "missing credential"},
      {"vless://:pw@host:443", "missing credential"},
      {"trojan://pw@[2001:db8::1:443", "bad IPv6 host"},
      {"vless://id@[2001:db8::1]443", "bad vless authority"},
      {"vless://id@host", "bad vless authority"},
      {"trojan://pw@:443", "bad trojan authority"},
      {"hy2://pw@host:port", "bad hysteria2 authority"},
      {"vless://@host:x", "bad vless authority"},  // authority is checked before the credential
      {"vless://id@host:99999999999999999999", "bad vless authority"},
      {"vmess://not base64", "vmess payload is not base64 JSON"},
      {"vmess://" + base::EncodeBase64("[1,2]"), "vmess payload is not base64 JSON"},
      {VMess(R"({"add":"h","port":443,"id":"x"})") + "#name", "vmess payload is not base64 JSON"},
      {VMess(R"({"add":"","port":443,"id":"x"})"), "vmess missing add/port"},
      {VMess(R"({"add":"h","port":" 443","id":"x"})"), "vmess missing add/port"},
      {VMess(R"({"add":"h","port":true,"id":"x"})"), "vmess missing add/port"},
      {VMess(R"({"add":"h","port":1e30,"id":"x"})"), "vmess missing add/port"},
      {VMess(R"({"add":"h","port":443})"), "vmess missing id"},
      {"ss://" + base::EncodeBase64("nocolon") + "@h:1", "ss userinfo not method:password"},
      {"ss://plain@h:1", "ss userinfo not method:password"},
      {"ss://!!!", "ss legacy payload unreadable"},
      {"ss://" + base::EncodeBase64("aes-128-gcm:pw"), "ss legacy payload unreadable"},
      {"ss://" + base::EncodeBase64("nocolon@h:1"), "ss legacy payload unreadable"},
      {"ss://" + base::EncodeBase64("m:p@h"), "bad host:port h"},
      {"ss://m:p@host:8388/?plugin=obfs", "bad host:port host:8388/"},
      {"ss://m:p@host", "bad host:port host"},
  };
  for (const Case& c : cases) {
    auto node = Parse(c.link);
    ASSERT_FALSE(node.has_value()) << c.link;
    EXPECT_EQ(node.error().message, c.error) << c.link;
  }
}

TEST(Parse, VLESSFullLink) {
  std::string link = std::string("vless://") + kUUID +
                     "@example.com:443/some/path?type=ws&security=reality&path=%2Fws%3Fed%3D2048"
                     "&host=cdn.example.com&fp=chrome&pbk=PUBKEY&sid=ab12&spx=%2F&flow=xtls-rprx-"
                     "vision&alpn=h2,%20http/1.1,,&ech=AEX&SNI=ignored#%F0%9F%87%B3%F0%9F%87%B1"
                     "%20Amsterdam";
  ProxyNode n = MustParse(link);
  EXPECT_EQ(n.ID, stableID(link));
  EXPECT_EQ(n.ID.size(), 24u);
  EXPECT_EQ(n.Name, "🇳🇱 Amsterdam");
  EXPECT_EQ(n.Proto, "vless");
  EXPECT_EQ(n.Host, "example.com");
  EXPECT_EQ(n.Port, 443);
  EXPECT_EQ(n.Credential, kUUID);
  EXPECT_EQ(n.Flow, "xtls-rprx-vision");
  EXPECT_EQ(n.Encryption, "none");
  EXPECT_EQ(n.Method, "");
  EXPECT_EQ(n.Transport.Network, "ws");
  EXPECT_EQ(n.Transport.Path, "/ws?ed=2048");
  EXPECT_EQ(n.Transport.Host, "cdn.example.com");
  EXPECT_EQ(n.Security.Kind, "reality");
  EXPECT_EQ(n.Security.ServerName, "cdn.example.com");  // "sni" absent: the host value
  EXPECT_EQ(n.Security.Fingerprint, "chrome");
  EXPECT_EQ(n.Security.ALPN, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(n.Security.PublicKey, "PUBKEY");
  EXPECT_EQ(n.Security.ShortID, "ab12");
  EXPECT_EQ(n.Security.SpiderX, "/");
  EXPECT_EQ(n.Security.ECHConfigList, "AEX");
}

TEST(Parse, TrimmingSchemeCaseAndIdentifiers) {
  std::string link = "vless://id@h.example:443?security=tls#A";
  ProxyNode n = MustParse(" \t" + link + "\r\n");
  EXPECT_EQ(n.ID, MustParse(link).ID);
  EXPECT_NE(n.ID, MustParse("vless://id@h.example:443?security=tls#B").ID);
  EXPECT_EQ(MustParse("VLESS://id@h:1").Proto, "vless");
  EXPECT_EQ(MustParse("HY2://pw@h:1").Proto, "hysteria2");
  EXPECT_EQ(MustParse("Trojan://pw@h:1").Proto, "trojan");
  EXPECT_EQ(MustParse("hysteria2://pw@h:1").Proto, "hysteria2");
  // First 12 bytes of SHA-256("vless://id@h:1"), as 24 lower-case hex digits.
  EXPECT_EQ(stableID("abc"), "ba7816bf8f01cfea414140de");
}

TEST(Parse, UserHostFields) {
  struct Case {
    std::string link;
    std::string name, host, credential, encryption, network, kind, serverName;
    std::int64_t port;
  } cases[] = {
      {"vless://id@h.example:443", "h.example", "h.example", "id", "none", "raw", "none", "", 443},
      {"vless://id@h:1#%20", "h", "h", "id", "none", "raw", "none", "", 1},
      {"vless://id@h:1#%2520", "h", "h", "id", "none", "raw", "none", "", 1},
      {"vless://id@h:1#%20x%20", " x ", "h", "id", "none", "raw", "none", "", 1},
      {"vless://id@h:1?encryption=", "h", "h", "id", "", "raw", "none", "", 1},
      {"vless://id@h:1?encryption=mlkem", "h", "h", "id", "mlkem", "raw", "none", "", 1},
      {"trojan://pass:word@h:1?encryption=x", "h", "h", "pass", "", "raw", "none", "", 1},
      {"vless://id@[2001:db8::1]:443", "2001:db8::1", "2001:db8::1", "id", "none", "raw", "none",
       "", 443},
      {"vless://id@[2001:db8::1]", "2001:db8::1", "2001:db8::1", "id", "none", "raw", "none", "",
       0},  // empty port text is not a number
      {"vless://a%2540b@h:+5", "h", "h", "a@b", "none", "raw", "none", "", 5},
      {"vless://x@y@h:-1", "h", "h", "x@y", "none", "raw", "none", "", -1},
      {"hy2://pw@h.example:443", "h.example", "h.example", "pw", "", "raw", "tls", "h.example",
       443},
      {"hy2://pw@h:443?security=none", "h", "h", "pw", "", "raw", "none", "h", 443},
      {"hy2://pw@h:443?sni=s.example", "h", "h", "pw", "", "raw", "tls", "s.example", 443},
      {"vless://id@h:1?type=tcp", "h", "h", "id", "none", "raw", "none", "", 1},
      {"vless://id@h:1?type=h2", "h", "h", "id", "none", "xhttp", "none", "", 1},
      {"vless://id@h:1?type=HTTP", "h", "h", "id", "none", "xhttp", "none", "", 1},
      {"vless://id@h:1?type=WS", "h", "h", "id", "none", "ws", "none", "", 1},
      {"vless://id@h:1?security=TLS", "h", "h", "id", "none", "raw", "TLS", "", 1},
      {"vless://id@h:1?security=", "h", "h", "id", "none", "raw", "none", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    auto node = Parse(c.link);
    if (c.port == 0) {
      EXPECT_FALSE(node.has_value());
      continue;
    }
    ProxyNode n = MustParse(c.link);
    EXPECT_EQ(n.Name, c.name);
    EXPECT_EQ(n.Host, c.host);
    EXPECT_EQ(n.Port, c.port);
    EXPECT_EQ(n.Credential, c.credential);
    EXPECT_EQ(n.Encryption, c.encryption);
    EXPECT_EQ(n.Transport.Network, c.network);
    EXPECT_EQ(n.Security.Kind, c.kind);
    EXPECT_EQ(n.Security.ServerName, c.serverName);
  }
}

TEST(Parse, TransportAndSecurityQueryKeys) {
  ProxyNode g = MustParse("vless://id@h:1?type=grpc&mode=multi&serviceName=svc&extra=x");
  EXPECT_TRUE(g.Transport.GRPCMultiMode);
  EXPECT_EQ(g.Transport.ServiceName, "svc");
  EXPECT_EQ(g.Transport.XHTTPMode, "");
  EXPECT_EQ(g.Transport.XHTTPExtra, "");
  EXPECT_FALSE(MustParse("vless://id@h:1?type=grpc&mode=Multi").Transport.GRPCMultiMode);

  ProxyNode x =
      MustParse("vless://id@h:1?type=xhttp&mode=multi&path=/p&extra=%7B%22xmux%22%3A%7B%7D%7D");
  EXPECT_FALSE(x.Transport.GRPCMultiMode);
  EXPECT_EQ(x.Transport.XHTTPMode, "multi");
  EXPECT_EQ(x.Transport.XHTTPExtra, R"({"xmux":{}})");

  ProxyNode k = MustParse("vless://id@h:1?type=kcp&seed=s3&headerType=wechat-video");
  EXPECT_EQ(k.Transport.KCPSeed, "s3");
  EXPECT_EQ(k.Transport.HeaderType, "wechat-video");

  struct Insecure {
    std::string query;
    bool want;
  } insecure[] = {{"allowInsecure=1", true},
                  {"insecure=1", true},
                  {"allowInsecure=true", false},
                  {"insecure=0&allowInsecure=1", true},
                  {"", false}};
  for (const auto& c : insecure) {
    EXPECT_EQ(MustParse("trojan://pw@h:1?" + c.query).Security.AllowInsecure, c.want) << c.query;
  }
  // Twice-escaped slash arrives as a slash; a lone percent sign is kept as written.
  EXPECT_EQ(MustParse("vless://id@h:1?path=%252Fa").Transport.Path, "/a");
  EXPECT_EQ(MustParse("vless://id@h:1?path=/a%").Transport.Path, "/a%");
  // Keys are decoded once and case-sensitive; a later key replaces an earlier one.
  EXPECT_EQ(MustParse("vless://id@h:1?%73ni=a&sni=b").Security.ServerName, "b");
  EXPECT_EQ(MustParse("vless://id@h:1?SNI=a").Security.ServerName, "");
}

TEST(Parse, VMess) {
  ProxyNode n = MustParse(
      VMess(R"({"v":"2","ps":"🇩🇪 Берлин","add":"de.example","port":"443","id":"u-1","aid":0,)"
            R"("scy":"aes-128-gcm","net":"ws","type":"none","host":"cdn.example","path":"/v",)"
            R"("tls":"TLS","sni":"","fp":"firefox","alpn":"h2, http/1.1"})"));
  EXPECT_EQ(n.Name, "🇩🇪 Берлин");
  EXPECT_EQ(n.Proto, "vmess");
  EXPECT_EQ(n.Host, "de.example");
  EXPECT_EQ(n.Port, 443);
  EXPECT_EQ(n.Credential, "u-1");
  EXPECT_EQ(n.Method, "aes-128-gcm");
  EXPECT_EQ(n.Transport.Network, "ws");
  EXPECT_EQ(n.Transport.Path, "/v");
  EXPECT_EQ(n.Transport.ServiceName, "/v");
  EXPECT_EQ(n.Transport.Host, "cdn.example");
  EXPECT_EQ(n.Transport.HeaderType, "none");
  EXPECT_EQ(n.Security.Kind, "tls");
  EXPECT_EQ(n.Security.ServerName, "cdn.example");
  EXPECT_EQ(n.Security.Fingerprint, "firefox");
  EXPECT_EQ(n.Security.ALPN, (std::vector<std::string>{"h2", "http/1.1"}));

  struct Case {
    std::string json;
    std::int64_t port;
    std::string method, network, kind, name;
  } cases[] = {
      {R"({"add":"h","port":443,"id":"u"})", 443, "auto", "raw", "none", "h"},
      {R"({"add":"h","port":443.9,"id":"u","ps":" "})", 443, "auto", "raw", "none", "h"},
      {R"({"add":"h","port":"8443","id":"u","scy":null,"net":null})", 8443, "auto", "raw", "none",
       "h"},
      {R"({"add":"h","port":1,"id":"u","scy":""})", 1, "", "raw", "none", "h"},
      {R"({"add":"h","port":1,"id":"u","scy":5})", 1, "5", "raw", "none", "h"},
      {R"({"add":"h","port":1,"id":"u","net":"H2","tls":"REALITY"})", 1, "auto", "xhttp", "reality",
       "h"},
      {R"({"add":"h","port":1,"id":"u","net":"grpc","tls":"xtls"})", 1, "auto", "grpc", "none",
       "h"},
      {R"({"add":"h","port":1,"id":"u","net":{},"tls":true})", 1, "auto", "raw", "none", "h"},
      {R"({"add":"h","port":1,"id":12,"ps":1.5})", 1, "auto", "raw", "none", "1.5"},
      {R"({"add":"h","port":-7,"id":true})", -7, "auto", "raw", "none", "h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ProxyNode v = MustParse(VMess(c.json));
    EXPECT_EQ(v.Port, c.port);
    EXPECT_EQ(v.Method, c.method);
    EXPECT_EQ(v.Transport.Network, c.network);
    EXPECT_EQ(v.Security.Kind, c.kind);
    EXPECT_EQ(v.Name, c.name);
  }
  EXPECT_EQ(MustParse(VMess(R"({"add":"h","port":1,"id":12})")).Credential, "12");
  EXPECT_EQ(MustParse(VMess(R"({"add":"h","port":1,"id":true})")).Credential, "1");

  // URL-safe alphabet without padding decodes; a payload wrapped over two lines does not.
  std::string json = R"({"add":"h","port":1,"id":"u","ps":"??>>"})";
  std::string url = base::EncodeBase64RawURL(json);
  ASSERT_NE(url.find_first_of("-_"), std::string::npos);
  EXPECT_EQ(MustParse("vmess://" + url).Name, "?\?>>");
  std::string std64 = base::EncodeBase64(json);
  auto wrapped = Parse("vmess://" + std64.substr(0, 10) + "\n" + std64.substr(10));
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().message, "vmess payload is not base64 JSON");
}

TEST(Parse, Shadowsocks) {
  std::string b64 = base::EncodeBase64URL("chacha20-ietf-poly1305:p@ss:w");
  ProxyNode a = MustParse("ss://" + b64 + "@1.2.3.4:8388#Name%2520x");
  ProxyNode b = MustParse("ss://chacha20-ietf-poly1305:p@ss:w@1.2.3.4:8388");
  EXPECT_EQ(a.Method, "chacha20-ietf-poly1305");
  EXPECT_EQ(a.Credential, "p@ss:w");
  EXPECT_EQ(b.Method, a.Method);
  EXPECT_EQ(b.Credential, a.Credential);  // the last "@" separates the host
  EXPECT_EQ(a.Name, "Name%20x");          // decoded once only
  EXPECT_EQ(b.Name, "1.2.3.4");
  EXPECT_EQ(a.Proto, "shadowsocks");
  EXPECT_EQ(a.Transport.Network, "raw");
  EXPECT_EQ(a.Security.Kind, "none");

  ProxyNode legacy = MustParse("ss://" + base::EncodeBase64("aes-256-gcm:pa:ss@h.example:443") +
                               "#%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0");
  EXPECT_EQ(legacy.Method, "aes-256-gcm");
  EXPECT_EQ(legacy.Credential, "pa:ss");
  EXPECT_EQ(legacy.Host, "h.example");
  EXPECT_EQ(legacy.Port, 443);
  EXPECT_EQ(legacy.Name, "Москва");

  ProxyNode v6 = MustParse("ss://" + base::EncodeBase64("aes-128-gcm:pw") + "@[2001:db8::2]:8388");
  EXPECT_EQ(v6.Host, "[2001:db8::2]");
  EXPECT_EQ(v6.Port, 8388);

  ProxyNode plugin = MustParse("ss://aes-128-gcm:pw@host:8388?plugin=obfs-local%3Bobfs%3Dhttp");
  EXPECT_EQ(plugin.Host, "host");
  EXPECT_EQ(plugin.Port, 8388);
  // A plain userinfo is percent-decoded once: a 2022 key holds "+", "/" and "=", which links
  // carry encoded; a "%" that starts no escape stays as it is.
  EXPECT_EQ(MustParse("ss://aes-128-gcm:p%40w@h:1").Credential, "p@w");
  EXPECT_EQ(MustParse("ss://aes-128-gcm:100%25@h:1").Credential, "100%");
  EXPECT_EQ(MustParse("ss://aes-128-gcm:50%@h:1").Credential, "50%");
  ProxyNode sip022 =
      MustParse("ss://2022-blake3-aes-128-gcm:AAECAwQFBgcICQoLDA0ODw%3D%3D@10.0.0.1:8388#k");
  EXPECT_EQ(sip022.Method, "2022-blake3-aes-128-gcm");
  EXPECT_EQ(sip022.Credential, "AAECAwQFBgcICQoLDA0ODw==");
  EXPECT_EQ(MustParse("ss://2022-blake3-aes-256-gcm:a%2Bb%2Fc%3D%3A%2Bd@h:1").Credential,
            "a+b/c=:+d");
}

TEST(Helpers, QueryMapSplitListAndDecoding) {
  EXPECT_EQ(queryMap(""), QueryMap{});
  EXPECT_EQ(queryMap("a=1&b&c=%2541&a=2&=e&d="),
            (QueryMap{{"a", "2"}, {"c", "A"}, {"", "e"}, {"d", ""}}));
  EXPECT_EQ(queryMap("k%253D=v"), (QueryMap{{"k%3D", "v"}}));  // keys decoded once
  EXPECT_EQ(splitList(" a , ,b,,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(splitList(""), std::vector<std::string>{});
  EXPECT_EQ(decodeOnce("a+b%2B"), "a+b+");
  EXPECT_EQ(decodeOnce("100%"), "100%");
  EXPECT_EQ(decodeTwice("%2520"), " ");
  EXPECT_EQ(decodeTwice("%25zz"), "%zz");  // the second pass is malformed and keeps its input
  EXPECT_EQ(normalizeNetwork("TCP"), "raw");
  EXPECT_EQ(normalizeNetwork(" ws"), " ws");  // no trimming
  EXPECT_EQ(normalizeNetwork("HttpUpgrade"), "httpupgrade");
}

TEST(Helpers, JSONValues) {
  auto j = nlohmann::json::parse(
      R"({"s":"x","i":443,"f":1.5,"t":true,"n":null,"o":{},"a":[],"big":1e21,"neg":-0.25,
          "tiny":1e-7,"ti":"12","bad":"1 "})");
  auto at = [&](const char* k) { return &j.at(k); };
  EXPECT_EQ(str(at("s")), "x");
  EXPECT_EQ(str(at("i")), "443");
  EXPECT_EQ(str(at("f")), "1.5");
  EXPECT_EQ(str(at("t")), "1");
  EXPECT_EQ(str(at("n")), "");
  EXPECT_EQ(str(at("o")), "");
  EXPECT_EQ(str(at("a")), "");
  EXPECT_EQ(str(nullptr), "");
  EXPECT_EQ(str(at("big")), "1000000000000000000000");
  EXPECT_EQ(str(at("neg")), "-0.25");
  EXPECT_EQ(str(at("tiny")), "0.0000001");
  std::int64_t v = 0;
  EXPECT_TRUE(intValue(at("f"), v));
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(intValue(at("neg"), v));
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(intValue(at("ti"), v));
  EXPECT_EQ(v, 12);
  EXPECT_FALSE(intValue(at("bad"), v));
  EXPECT_FALSE(intValue(at("t"), v));
  EXPECT_FALSE(intValue(at("n"), v));
  EXPECT_FALSE(intValue(at("big"), v));
}

TEST(Helpers, LenientBase64) {
  std::string out;
  EXPECT_TRUE(decodeBase64("Zm8", out));
  EXPECT_EQ(out, "fo");
  EXPECT_TRUE(decodeBase64("-_-_", out));
  EXPECT_EQ(out, "\xfb\xff\xbf");
  EXPECT_TRUE(decodeBase64("Zg=", out));
  EXPECT_EQ(out, "f");
  for (std::string_view bad : {"", "Zm9vY", "Zm 8", "Zm8\n", "Zm\u00a08", "Zm8*"}) {
    EXPECT_FALSE(decodeBase64(bad, out)) << bad;
  }
}

}  // namespace
}  // namespace borvanek::links
