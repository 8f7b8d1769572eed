// Balancers (under "routing") and the "observatory" that probes their members.
#include "engine/config/reader.h"

namespace borvanek::engine::config::internal {
namespace {

// Collects the tag of each outbound whose tag starts with any of the prefixes, in outbound order.
// The inner break keeps a tag from being added twice when several prefixes match it, and outbounds
// without a tag are skipped. Example: prefixes {"proxy-"} over tags "proxy-0", "direct" and
// "proxy-1" give {"proxy-0", "proxy-1"}.
std::vector<std::string> MatchPrefixes(const std::vector<std::string>& prefixes,
                                       const std::vector<Outbound>& outbounds) {
  std::vector<std::string> out;
  for (const Outbound& ob : outbounds) {
    if (ob.tag.empty()) continue;
    for (const std::string& p : prefixes) {
      if (ob.tag.starts_with(p)) {
        out.push_back(ob.tag);
        break;
      }
    }
  }
  return out;
}

}  // namespace

Balancer ReadBalancer(const json& j, const std::string& where,
                      const std::vector<Outbound>& outbounds) {
  Obj o(j, where);
  o.Allow({"tag", "selector", "strategy", "fallbackTag"});
  Balancer b;
  b.tag = o.NeedStr("tag");
  if (b.tag.empty()) Throw(o.At("tag"), "is empty");
  b.selector = o.StrList("selector");
  for (const std::string& s : b.selector) {
    // An empty prefix is refused because starts_with("") is true for every tag.
    if (s.empty()) Throw(o.At("selector"), "holds an empty prefix (it would match everything)");
  }
  // Without a "strategy" object the Balancer default kRandom stays. With an object that has no
  // "type", "random" is assumed.
  if (const json* s = o.Get("strategy")) {
    Obj st(*s, o.At("strategy"));
    st.Allow({"type"});
    std::string type = st.Str("type", "random");
    if (type == "random") {
      b.strategy = BalancerStrategy::kRandom;
    } else if (type == "leastPing") {
      b.strategy = BalancerStrategy::kLeastPing;
    } else {
      Throw(st.At("type"), "unknown strategy " + Q(type) + " (expected random or leastPing)");
    }
  }
  b.fallbackTag = o.Str("fallbackTag");
  // Members are computed only after every key is checked, so a bad key is reported before "matches
  // no outbound".
  b.members = MatchPrefixes(b.selector, outbounds);
  if (b.members.empty())
    Throw(where, "balancer " + Q(b.tag) + ": the selector matches no outbound");
  return b;
}

Observatory ReadObservatory(const Obj& o, const std::vector<Outbound>& outbounds) {
  o.Allow({"subjectSelector", "probeUrl", "probeInterval", "enableConcurrency"});
  Observatory ob;
  ob.subjectSelector = o.StrList("subjectSelector");
  for (const std::string& s : ob.subjectSelector) {
    if (s.empty()) Throw(o.At("subjectSelector"), "holds an empty prefix");
  }
  ob.probeUrl = o.NeedStr("probeUrl");
  std::string_view url = ob.probeUrl;
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    Throw(o.At("probeUrl"), Q(ob.probeUrl) + " is not an http:// or https:// address");
  }
  if (rest.empty() || rest[0] == '/' || HasSpaceOrControl(rest)) {
    Throw(o.At("probeUrl"), Q(ob.probeUrl) + " is not an http:// or https:// address");
  }
  if (o.Has("probeInterval")) {
    std::string text = o.NeedStr("probeInterval");
    auto d = ParseDuration(text);
    if (!d) Throw(o.At("probeInterval"), Q(text) + " is not a duration like \"1m\" or \"30s\"");
    // The interval must be at least one second. Without the key, the Observatory default of 60
    // seconds stays.
    if (*d < std::chrono::seconds(1)) Throw(o.At("probeInterval"), "is shorter than 1s");
    ob.probeInterval = *d;
  }
  ob.enableConcurrency = o.Bool("enableConcurrency");
  ob.subjects = MatchPrefixes(ob.subjectSelector, outbounds);
  if (ob.subjects.empty()) Throw(o.where(), "the subject selector matches no outbound");
  return ob;
}

}  // namespace borvanek::engine::config::internal
