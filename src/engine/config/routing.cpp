// "routing": the domain strategy and the rules.
#include <re2/re2.h>

#include "engine/config/reader.h"

namespace borvanek::engine::config::internal {
namespace {

// Splits at the first colon, so "regexp:^a:b$" keeps "^a:b$" as its value. Text with no colon at
// all becomes a keyword rule, so "google" matches as keyword "google".
DomainMatcher ParseDomainRule(const std::string& text, const std::string& where) {
  DomainMatcher m;
  auto colon = text.find(':');
  std::string kind = colon == std::string::npos ? "" : text.substr(0, colon);
  std::string value = colon == std::string::npos ? text : text.substr(colon + 1);
  if (colon == std::string::npos) {
    m.kind = DomainMatcher::Kind::kKeyword;
  } else if (kind == "domain") {
    m.kind = DomainMatcher::Kind::kDomain;
  } else if (kind == "full") {
    m.kind = DomainMatcher::Kind::kFull;
  } else if (kind == "keyword") {
    m.kind = DomainMatcher::Kind::kKeyword;
  } else if (kind == "regexp") {
    m.kind = DomainMatcher::Kind::kRegexp;
  } else if (kind == "geosite") {
    m.kind = DomainMatcher::Kind::kGeosite;
  } else if (kind == "ext") {
    Throw(where, Q(text) + ": rules from external data files (ext:) are not supported");
  } else {
    Throw(where, Q(text) + ": unknown domain rule kind " + Q(kind));
  }
  // The emptiness test runs on the raw value, so "domain:." passes it and is refused further down,
  // once its trailing dot is gone.
  if (value.empty()) Throw(where, Q(text) + " has no value");
  switch (m.kind) {
    case DomainMatcher::Kind::kRegexp: {
      // The expression is compiled only to test it, with logging off so the fault text reaches
      // only the message, and with memory capped at 1 MiB. The compiled object is dropped, and the
      // pattern is kept as written, not lowered.
      RE2::Options options;
      options.set_log_errors(false);
      options.set_max_mem(1 << 20);
      RE2 re(value, options);
      if (!re.ok()) Throw(where, "bad regular expression " + Q(value) + ": " + re.error());
      m.value = value;
      break;
    }
    case DomainMatcher::Kind::kGeosite: {
      // "cn@Ads" gives code "cn" and attribute "ads". The split is at the first '@', and "cn@" or
      // "@ads" is refused.
      auto at = value.find('@');
      if (at != std::string::npos) {
        m.attribute = base::AsciiLower(value.substr(at + 1));
        value.resize(at);
        if (value.empty() || m.attribute.empty()) Throw(where, Q(text) + " is not code@attribute");
      }
      // Tested after the split, so "!cn@ads" is refused too.
      if (value.starts_with("!")) Throw(where, Q(text) + ": negated codes are not supported");
      m.value = base::AsciiLower(value);
      break;
    }
    default: {
      m.value = base::AsciiLower(value);
      // Only domain and full rules lose one trailing dot: "full:Example.COM." becomes
      // "example.com", while "keyword:com." keeps its dot. back() has a character to read because
      // the value was found non-empty above.
      if (m.kind != DomainMatcher::Kind::kKeyword && m.value.back() == '.') m.value.pop_back();
      if (m.value.empty() || HasSpaceOrControl(m.value)) {
        Throw(where, Q(text) + " is not a domain");
      }
      break;
    }
  }
  return m;
}

IPMatcher ParseIPRule(const std::string& text, const std::string& where) {
  IPMatcher m;
  // "geoip:CN" becomes code "cn" with no prefix set. Anything else must be parsed by ParsePrefix,
  // and an empty result is refused.
  if (text.starts_with("geoip:")) {
    std::string code = text.substr(6);
    if (code.empty()) Throw(where, Q(text) + " has no code");
    if (code.starts_with("!")) Throw(where, Q(text) + ": negated codes are not supported");
    m.geoip = base::AsciiLower(code);
    return m;
  }
  // Caught before ParsePrefix so that the message names this unsupported form.
  if (text.starts_with("ext:") || text.starts_with("ext-ip:")) {
    Throw(where, Q(text) + ": ranges from external data files (ext:) are not supported");
  }
  m.prefix = ParsePrefix(text);
  if (!m.prefix) Throw(where, Q(text) + " is not an IP address, an IP range or a geoip code");
  return m;
}

std::vector<PortRange> ParsePorts(const json& j, const std::string& where) {
  std::vector<PortRange> out;
  // A bare JSON number is one port, n to n, and 0 passes here. Floats, booleans and other kinds
  // are refused by the text test below.
  if (j.is_number_integer() || j.is_number_unsigned()) {
    auto n = j.get<std::int64_t>();
    if (n < 0 || n > 65535) Throw(where, "port " + std::to_string(n) + " is out of range");
    out.push_back({static_cast<std::uint16_t>(n), static_cast<std::uint16_t>(n)});
    return out;
  }
  if (!j.is_string()) Throw(where, "must be a text like \"53\", \"1000-2000\" or \"53,443\"");
  std::string text = j.get<std::string>();
  // Allowing at most five digits keeps v within 99999 before the range test, so "70000" gets "out
  // of range" while "123456" gets "is not a port list". Spaces around a number are trimmed; signs
  // are refused.
  auto num = [&](std::string_view s) -> std::uint16_t {
    s = base::TrimSpace(s);
    unsigned v = 0;
    if (s.empty() || s.size() > 5) Throw(where, Q(text) + " is not a port list");
    for (char c : s) {
      if (c < '0' || c > '9') Throw(where, Q(text) + " is not a port list");
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) Throw(where, Q(text) + " has a port out of range");
    return static_cast<std::uint16_t>(v);
  };
  // Each comma piece is one port or a range cut at its first dash: "53, 443,1000-2000" gives
  // 53-53, 443-443 and 1000-2000. "2000-1000" is refused as backwards, and "1-2-3" fails because
  // "2-3" is not a number.
  for (std::string_view piece : base::Split(text, ",")) {
    auto dash = piece.find('-');
    PortRange r;
    if (dash == std::string_view::npos) {
      r.first = r.last = num(piece);
    } else {
      r.first = num(piece.substr(0, dash));
      r.last = num(piece.substr(dash + 1));
      if (r.first > r.last) Throw(where, Q(text) + " has a range running backwards");
    }
    out.push_back(r);
  }
  return out;
}

Rule ReadRule(const json& j, const std::string& where) {
  Obj o(j, where);
  o.Allow({"type", "inboundTag", "port", "network", "domain", "ip", "outboundTag", "balancerTag"});
  std::string type = o.Str("type", "field");
  if (type != "field") Throw(o.At("type"), "unknown rule type " + Q(type));
  Rule r;
  r.inboundTags = o.StrList("inboundTag");
  // StrList returns empty both for an absent key and for [], so Has is what tells an explicit
  // empty list apart.
  if (o.Has("inboundTag") && r.inboundTags.empty()) Throw(o.At("inboundTag"), "is empty");
  if (const json* p = o.Get("port")) r.ports = ParsePorts(*p, o.At("port"));
  // Once "network" is present, both flags start false and only the named ones are set, so "tcp"
  // alone matches no UDP. hasNetwork lets the key count as a condition.
  if (o.Has("network")) {
    std::string network = o.NeedStr("network");
    r.tcp = r.udp = false;
    r.hasNetwork = true;
    for (std::string_view n : base::Split(network, ",")) {
      n = base::TrimSpace(n);
      if (n == "tcp") {
        r.tcp = true;
      } else if (n == "udp") {
        r.udp = true;
      } else {
        Throw(o.At("network"), "unknown network " + Q(n) + " (expected tcp, udp or tcp,udp)");
      }
    }
  }
  // These tests run before StrList because StrList would turn [] into an empty vector without
  // complaint. Each entry is parsed with its own place, ending in domain[i].
  if (const json* d = o.Get("domain")) {
    if (!d->is_array()) Throw(o.At("domain"), "must be a list");
    if (d->empty()) Throw(o.At("domain"), "is empty");
    auto list = o.StrList("domain");
    for (std::size_t i = 0; i < list.size(); ++i) {
      r.domains.push_back(ParseDomainRule(list[i], Index(o.At("domain"), i)));
    }
  }
  if (const json* d = o.Get("ip")) {
    if (!d->is_array()) Throw(o.At("ip"), "must be a list");
    if (d->empty()) Throw(o.At("ip"), "is empty");
    auto list = o.StrList("ip");
    for (std::size_t i = 0; i < list.size(); ++i) {
      r.ips.push_back(ParseIPRule(list[i], Index(o.At("ip"), i)));
    }
  }
  // An empty text counts as absent. Both empty or both set is refused.
  r.outboundTag = o.Str("outboundTag");
  r.balancerTag = o.Str("balancerTag");
  if (r.outboundTag.empty() == r.balancerTag.empty()) {
    Throw(where, "needs exactly one of \"outboundTag\" and \"balancerTag\"");
  }
  // A rule that would match every connection is refused; an explicit network counts as a condition
  // even when it is "tcp,udp".
  if (r.inboundTags.empty() && r.ports.empty() && !r.hasNetwork && r.domains.empty() &&
      r.ips.empty()) {
    Throw(where, "has no condition");
  }
  return r;
}

}  // namespace

// Needs c.inbounds and c.outbounds filled and outboundTags holding their tags. An absent
// "balancers" or "rules" leaves c.routing's lists as they were.
void ReadRouting(const Obj& r, Config& c, const std::set<std::string>& outboundTags) {
  r.Allow({"domainStrategy", "rules", "balancers"});
  std::string strategy = r.Str("domainStrategy", "AsIs");
  if (strategy == "AsIs") {
    c.routing.domainStrategy = DomainStrategy::kAsIs;
  } else if (strategy == "IPIfNonMatch") {
    c.routing.domainStrategy = DomainStrategy::kIPIfNonMatch;
  } else if (strategy == "IPOnDemand") {
    c.routing.domainStrategy = DomainStrategy::kIPOnDemand;
  } else {
    Throw(r.At("domainStrategy"),
          "unknown strategy " + Q(strategy) + " (expected AsIs, IPIfNonMatch or IPOnDemand)");
  }
  // Balancers are read before the rules because each rule's balancerTag is looked up through
  // c.FindBalancer among the balancers already pushed; in the other order every balancerTag would
  // fail. Tags must be unique within this list, and a non-empty fallbackTag must name an outbound.
  if (const json* b = r.Get("balancers")) {
    if (!b->is_array()) Throw(r.At("balancers"), "must be a list");
    std::set<std::string> tags;
    for (std::size_t i = 0; i < b->size(); ++i) {
      std::string where = Index(r.At("balancers"), i);
      Balancer bal = ReadBalancer((*b)[i], where, c.outbounds);
      if (!tags.insert(bal.tag).second) Throw(where, "the tag " + Q(bal.tag) + " is used twice");
      if (!bal.fallbackTag.empty() && !outboundTags.contains(bal.fallbackTag)) {
        Throw(where, "fallbackTag " + Q(bal.fallbackTag) + " names no outbound");
      }
      c.routing.balancers.push_back(std::move(bal));
    }
  }
  if (const json* rules = r.Get("rules")) {
    if (!rules->is_array()) Throw(r.At("rules"), "must be a list");
    for (std::size_t i = 0; i < rules->size(); ++i) {
      std::string where = Index(r.At("rules"), i);
      Rule rule = ReadRule((*rules)[i], where);
      // Each inbound tag is found by a linear scan of c.inbounds; one unknown tag fails the whole
      // rule.
      for (const std::string& tag : rule.inboundTags) {
        bool found = std::any_of(c.inbounds.begin(), c.inbounds.end(),
                                 [&](const Inbound& in) { return in.tag == tag; });
        if (!found) Throw(where, "inboundTag " + Q(tag) + " names no inbound");
      }
      if (!rule.outboundTag.empty() && !outboundTags.contains(rule.outboundTag)) {
        Throw(where, "outboundTag " + Q(rule.outboundTag) + " names no outbound");
      }
      if (!rule.balancerTag.empty() && !c.FindBalancer(rule.balancerTag)) {
        Throw(where, "balancerTag " + Q(rule.balancerTag) + " names no balancer");
      }
      c.routing.rules.push_back(std::move(rule));
    }
  }
}

}  // namespace borvanek::engine::config::internal
