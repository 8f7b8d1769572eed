/*
 * Tests the JSON forms of the model records. A fully filled state and the default state must
 * survive write, read and write again unchanged. Default values must produce one exact indented
 * text with empty fields left out, and object keys must follow the declared field order. Reading
 * options must apply the MTU and log-level fallbacks, and malformed or mistyped input must be
 * rejected. FullState feeds both the round-trip and key-order tests.
 */
#include "model/json.h"

#include <gtest/gtest.h>

namespace borvanek::model {
namespace {

// Fills every record with non-default content: non-ASCII title and name, an IPv6 host, a present
// zero count, timestamps with a fraction and non-UTC offsets, and an absent list beside present
// ones. A second, default node makes an all-empty node round-trip too.
AppState FullState() {
  AppState s;
  s.SubscriptionURL = "https://sub.example.com/k";
  SubscriptionInfo info;
  info.Title = "План «Семья»";
  info.UsedBytes = 0;  // present zero differs from absent
  info.TotalBytes = 107374182400;
  // Seconds, nanoseconds and an offset in seconds; the key-order test expects this written with a
  // .25 fraction and a +03:00 offset.
  info.ExpiresAt = base::Time{1798761600, 250'000'000, 3 * 3600};
  info.SupportURL = "https://t.me/example_bot";
  info.UpdateIntervalHours = 12;
  s.Subscription = info;
  ProxyNode n;
  n.ID = "0123456789abcdef01234567";
  n.Name = "🇳🇱 Амстердам";
  n.Proto = "vless";
  n.Host = "2001:db8::1";
  n.Port = 443;
  n.Credential = "b831381d-6324-4d53-ad4f-8cda48b30811";
  n.Method = "auto";
  n.Flow = "xtls-rprx-vision";
  n.Encryption = "none";
  n.Transport = {"xhttp", "/p",        "h.example",  "svc",  true,
                 "auth",  "packet-up", R"({"a":1})", "http", "seed"};
  n.Security = {"reality", "sni.example", "chrome", {"h2", "http/1.1"}, true, "pbk",
                "ab",      "/x",          "ech"};
  s.Nodes = {n, ProxyNode{}};
  s.SelectedNodeID = n.ID;
  s.AutoSelect = true;
  s.Options.SplitTunnelEnabled = false;
  s.Options.RussianSitesDirect = false;
  s.Options.ExcludedServices = std::vector<std::string>{"steam", "apple"};
  // Absent rather than empty, so the round trip must keep null apart from an empty array.
  s.Options.DirectDomains.reset();
  s.Options.ProxyDomains = std::vector<std::string>{"x.example"};
  s.Options.BlockAds = true;
  s.Options.MTU = 1400;
  s.Options.LogLevel = "debug";
  // A negative offset, which must come back as -05:00.
  s.LastUpdated = base::Time{1767225600, 0, -5 * 3600};
  return s;
}

// Equal records prove nothing is lost on reading, and equal text proves writing is stable after a
// read. NewAppState checks that omitted keys read back as the same defaults.
TEST(JSON, RoundTripKeepsEveryField) {
  for (const AppState& s : {FullState(), NewAppState()}) {
    std::string text = Indented(ToJSON(s));
    AppState back;
    ASSERT_TRUE(ReadJSON(text, back)) << text;
    EXPECT_EQ(back, s) << text;
    EXPECT_EQ(Indented(ToJSON(back)), text);
  }
}

TEST(JSON, EmptyStateTextAndOmissions) {
  // Empty URL, selection, subscription and lastUpdated are omitted, while options are written in
  // full, empty lists included.
  EXPECT_EQ(Indented(ToJSON(NewAppState())), R"({
  "nodes": [],
  "autoSelect": false,
  "options": {
    "splitTunnelEnabled": true,
    "russianSitesDirect": true,
    "excludedServices": [],
    "directDomains": [],
    "proxyDomains": [],
    "blockAds": false,
    "mtu": 1500,
    "logLevel": "warning"
  }
})");
  // A default node keeps its required keys even when empty, and the nested objects keep only
  // network and kind; the other empty strings are dropped.
  ProxyNode n;
  EXPECT_EQ(ToJSON(n).dump(), R"({"id":"","name":"","proto":"","host":"","port":0,"credential":"",)"
                              R"("transport":{"network":""},"security":{"kind":""}})");
  SubscriptionInfo info;
  EXPECT_EQ(ToJSON(info).dump(), "{}");
  // Absent counts are omitted but a zero count is written, so the two stay distinguishable after a
  // read.
  info.UsedBytes = 0;
  info.TotalBytes = 0;
  EXPECT_EQ(ToJSON(info).dump(), R"({"usedBytes":0,"totalBytes":0})");
  Options o;
  // An absent list is written as null instead of being dropped.
  o.ExcludedServices.reset();
  EXPECT_EQ(ToJSON(o)["excludedServices"].dump(), "null");
}

TEST(JSON, KeyOrderFollowsTheRecords) {
  // ordered_json iterates in insertion order, so this lists keys in the order ToJSON wrote them.
  auto keys = [](const ordered_json& j) {
    std::string out;
    for (auto it = j.begin(); it != j.end(); ++it) out += it.key() + ",";
    return out;
  };
  AppState s = FullState();
  // Makes directDomains present so that every option key shows in the listing.
  s.Options.DirectDomains = std::vector<std::string>{};
  ordered_json j = ToJSON(s);
  EXPECT_EQ(keys(j),
            "subscriptionURL,subscription,nodes,selectedNodeID,autoSelect,options,"
            "lastUpdated,");
  EXPECT_EQ(keys(j["subscription"]),
            "title,usedBytes,totalBytes,expiresAt,supportURL,updateIntervalHours,");
  EXPECT_EQ(keys(j["nodes"][0]),
            "id,name,proto,host,port,credential,method,flow,encryption,transport,security,");
  EXPECT_EQ(keys(j["nodes"][0]["transport"]),
            "network,path,host,serviceName,grpcMultiMode,grpcAuthority,xhttpMode,xhttpExtra,"
            "headerType,kcpSeed,");
  EXPECT_EQ(keys(j["nodes"][0]["security"]),
            "kind,serverName,fingerprint,alpn,allowInsecure,publicKey,shortId,spiderX,"
            "echConfigList,");
  EXPECT_EQ(keys(j["options"]),
            "splitTunnelEnabled,russianSitesDirect,excludedServices,directDomains,proxyDomains,"
            "blockAds,mtu,logLevel,");
  // Trailing zeros of the fraction are dropped and the stored offset is kept, not converted to
  // UTC.
  EXPECT_EQ(j["subscription"]["expiresAt"], "2027-01-01T03:00:00.25+03:00");
  // A zero fraction is left out entirely.
  EXPECT_EQ(j["lastUpdated"], "2025-12-31T19:00:00-05:00");
}

// Each case reads over an Options whose MTU was 9000, so an expected 1500 shows reading starts
// from the defaults. null reads like {}, unknown keys are ignored, and an MTU of 0 or below or an
// empty logLevel falls back.
TEST(JSON, OptionsReadingRules) {
  struct Case {
    std::string json;
    bool split, russian;
    std::int64_t mtu;
    std::string level;
    bool excludedPresent;
  } cases[] = {
      {"{}", true, true, 1500, "warning", true},
      {"null", true, true, 1500, "warning", true},
      {R"({"mtu":0})", true, true, 1500, "warning", true},
      {R"({"mtu":-5})", true, true, 1500, "warning", true},
      {R"({"mtu":1400})", true, true, 1400, "warning", true},
      {R"({"logLevel":""})", true, true, 1500, "warning", true},
      {R"({"logLevel":"debug","splitTunnelEnabled":false})", false, true, 1500, "debug", true},
      {R"({"russianSitesDirect":false,"unknown":[1,2]})", true, false, 1500, "warning", true},
      {R"({"excludedServices":null})", true, true, 1500, "warning", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Options o;
    o.MTU = 9000;  // whatever was there before does not survive a read
    ASSERT_TRUE(ReadJSON(c.json, o));
    EXPECT_EQ(o.SplitTunnelEnabled, c.split);
    EXPECT_EQ(o.RussianSitesDirect, c.russian);
    EXPECT_EQ(o.MTU, c.mtu);
    EXPECT_EQ(o.LogLevel, c.level);
    EXPECT_EQ(o.ExcludedServices.has_value(), c.excludedPresent);
    // Normalized turns the absent list of the null case into an empty one; the other cases already
    // hold it empty.
    EXPECT_EQ(Normalized(o).ExcludedServices, std::vector<std::string>{});
  }
}

TEST(JSON, StateReadingRules) {
  AppState s;
  // A null nodes value reads as no servers, and the MTU fallback also applies to a nested options
  // object.
  ASSERT_TRUE(ReadJSON(R"({"nodes":null,"options":{"mtu":0}})", s));
  EXPECT_TRUE(s.Nodes.empty());
  EXPECT_EQ(s.Options.MTU, 1500);

  // Reads over the same state: a present zero count is kept, a missing count stays absent, and the
  // unknown node key is ignored while port is read.
  ASSERT_TRUE(ReadJSON(R"({"subscription":{"usedBytes":0},"nodes":[{"port":8443,"x":1}]})", s));
  ASSERT_TRUE(s.Subscription);
  EXPECT_EQ(s.Subscription->UsedBytes, 0);
  EXPECT_FALSE(s.Subscription->TotalBytes);
  ASSERT_EQ(s.Nodes.size(), 1u);
  EXPECT_EQ(s.Nodes[0].Port, 8443);
  EXPECT_EQ(s.Options, DefaultOptions());  // a missing "options" keeps the defaults
}

TEST(JSON, RejectsMalformedAndWrongTypes) {
  // Each input must fail: unparsable text, a non-object root, wrong types, a fractional or
  // out-of-range port, an unparsable timestamp, and a non-string list item.
  for (std::string_view bad :
       {"", "{", "[]", R"({"nodes":{}})", R"({"autoSelect":"yes"})",
        R"({"nodes":[{"port":"443"}]})", R"({"nodes":[{"port":1.5}]})",
        R"({"nodes":[{"port":18446744073709551615}]})", R"({"options":{"mtu":"1500"}})",
        R"({"options":{"excludedServices":"steam"}})", R"({"options":[]})",
        R"({"subscription":{"expiresAt":"tomorrow"}})", R"({"lastUpdated":5})",
        R"({"nodes":[{"security":{"alpn":[1]}}]})", R"({"subscriptionURL":7})"}) {
    AppState s;
    EXPECT_FALSE(ReadJSON(bad, s)) << bad;
  }
}

TEST(JSON, InvalidUTF8IsReplacedWhenWriting) {
  ProxyNode n;
  // A lone 0xFF byte is not valid UTF-8; writing replaces it with the three-byte encoding of
  // U+FFFD instead of failing.
  n.Name = "bad\xff";
  EXPECT_EQ(Indented(ToJSON(n)["name"]), "\"bad\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace borvanek::model
