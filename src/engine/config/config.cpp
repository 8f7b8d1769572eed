/*
 * Turns the configuration's JSON text into a Config. Load parses the text, then ReadConfig walks
 * the top-level keys and hands each section to its reader. A reader throws LoadError on the first
 * problem it finds, with the place and a message, and Load turns that, or a JSON exception, into a
 * failed Result. Sections are read in a fixed order: log and dns, then inbounds, then outbounds,
 * then routing and observatory, which need the outbound tags already collected. A last check ties
 * leastPing balancers to the observatory.
 */
#include "engine/config/config.h"

#include <charconv>

#include "engine/config/reader.h"

namespace borvanek::engine::config {

// Linear search in document order that returns the first outbound whose tag equals `tag`, or null.
// Untagged outbounds are allowed more than once, so an empty tag finds the first of them.
const Outbound* Config::FindOutbound(std::string_view tag) const {
  for (const Outbound& o : outbounds) {
    if (o.tag == tag) return &o;
  }
  return nullptr;
}

const Balancer* Config::FindBalancer(std::string_view tag) const {
  for (const Balancer& b : routing.balancers) {
    if (b.tag == tag) return &b;
  }
  return nullptr;
}

std::string_view ProtocolName(Protocol p) {
  switch (p) {
    case Protocol::kFreedom:
      return "freedom";
    case Protocol::kBlackhole:
      return "blackhole";
    case Protocol::kDns:
      return "dns";
    case Protocol::kShadowsocks:
      return "shadowsocks";
    case Protocol::kTrojan:
      return "trojan";
    case Protocol::kVless:
      return "vless";
    case Protocol::kVmess:
      return "vmess";
  }
  // Reached only for a value outside the enumerators, such as one made by a cast.
  return "?";
}

std::string_view NetworkName(Network n) {
  switch (n) {
    case Network::kRaw:
      return "raw";
    case Network::kWs:
      return "ws";
    case Network::kHttpUpgrade:
      return "httpupgrade";
    case Network::kGrpc:
      return "grpc";
    case Network::kXhttp:
      return "xhttp";
    case Network::kKcp:
      return "kcp";
  }
  return "?";
}

// Reads number-unit pairs and sums them in milliseconds as a double, then truncates. A number is a
// run of digits and dots, and a unit is one of h, m, s, ms, us or ns. Example: "1h30m" gives 3 600
// 000 + 30 × 60 000 = 5 400 000 ms. A bare number ("10") has an empty unit and fails. A unit with
// no number ("m") fails, and so does any other character, signs and spaces included.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double total_ms = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (i == start) return std::nullopt;
    double n = 0;
    auto [p, ec] = std::from_chars(s.data() + start, s.data() + i, n);
    // from_chars must consume the whole run. In "1.2.3s" it stops after "1.2", so p falls short
    // and the text is refused.
    if (ec != std::errc() || p != s.data() + i) return std::nullopt;
    std::size_t ustart = i;
    while (i < s.size() && s[i] >= 'a' && s[i] <= 'z') ++i;
    std::string_view unit = s.substr(ustart, i - ustart);
    double scale;
    if (unit == "h") {
      scale = 3'600'000;
    } else if (unit == "m") {
      scale = 60'000;
    } else if (unit == "s") {
      scale = 1'000;
    } else if (unit == "ms") {
      scale = 1;
    } else if (unit == "us") {
      scale = 0.001;
    } else if (unit == "ns") {
      scale = 0.000001;
    } else {
      return std::nullopt;
    }
    total_ms += n * scale;
    // Checked after each pair, so the total never grows far past this bound before the final cast
    // to int64.
    if (total_ms > 1e15) return std::nullopt;
  }
  // The cast drops fractions of a millisecond, so "1500us" yields 1 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(total_ms));
}

namespace internal {

Log ReadLog(const Obj& o) {
  o.Allow({"loglevel", "error"});
  Log log;
  std::string level = o.Str("loglevel", "warning");
  if (level == "debug") {
    log.level = LogLevel::kDebug;
  } else if (level == "info") {
    log.level = LogLevel::kInfo;
  } else if (level == "warning" || level.empty()) {
    log.level = LogLevel::kWarning;
  } else if (level == "error") {
    log.level = LogLevel::kError;
  } else if (level == "none") {
    log.level = LogLevel::kNone;
  } else {
    Throw(o.At("loglevel"),
          "unknown level " + Q(level) + " (expected debug, info, warning, error or none)");
  }
  log.errorPath = o.Str("error");
  return log;
}

}  // namespace internal

namespace {

using namespace internal;

Config ReadConfig(const json& root) {
  Obj top(root, "");
  top.Allow({"log", "dns", "inbounds", "outbounds", "routing", "observatory"});
  Config c;
  if (const json* j = top.Get("log")) c.log = ReadLog(Obj(*j, "log"));
  if (const json* j = top.Get("dns")) c.dns = ReadDns(Obj(*j, "dns"));

  if (const json* j = top.Get("inbounds")) {
    if (!j->is_array()) Throw("inbounds", "must be a list");
    std::set<std::string> tags;
    int tuns = 0;
    for (std::size_t i = 0; i < j->size(); ++i) {
      Inbound in = ReadInbound((*j)[i], Index("inbounds", i));
      // Duplicate tags are refused, but untagged inbounds are not counted, so several inbounds may
      // have no tag.
      if (!in.tag.empty() && !tags.insert(in.tag).second) {
        Throw(Index("inbounds", i), "the tag " + Q(in.tag) + " is used twice");
      }
      // Because of the && short-circuit, ++tuns runs only for tun inbounds, and a second one is
      // refused.
      if (in.protocol == InboundProtocol::kTun && ++tuns > 1) {
        Throw(Index("inbounds", i), "only one tun inbound is possible");
      }
      c.inbounds.push_back(std::move(in));
    }
  }

  const json* outbounds = top.Get("outbounds");
  // Unlike the other sections, "outbounds" is required and must hold at least one entry, since the
  // first outbound is where unmatched traffic goes.
  if (!outbounds) Throw("", "missing \"outbounds\"");
  if (!outbounds->is_array()) Throw("outbounds", "must be a list");
  if (outbounds->empty()) Throw("outbounds", "is empty");
  std::set<std::string> outboundTags;
  for (std::size_t i = 0; i < outbounds->size(); ++i) {
    Outbound out = ReadOutbound((*outbounds)[i], Index("outbounds", i));
    if (!out.tag.empty() && !outboundTags.insert(out.tag).second) {
      Throw(Index("outbounds", i), "the tag " + Q(out.tag) + " is used twice");
    }
    c.outbounds.push_back(std::move(out));
  }

  // Routing is read after outbounds because it is given the set of outbound tags to check the tags
  // its rules and balancers name.
  if (const json* j = top.Get("routing")) ReadRouting(Obj(*j, "routing"), c, outboundTags);

  if (const json* j = top.Get("observatory")) {
    // The observatory is given the outbounds themselves, so it can match its subject selector
    // against their tags.
    c.observatory = ReadObservatory(Obj(*j, "observatory"), c.outbounds);
  }
  // A leastPing balancer is refused when there is no observatory. This check comes after both
  // sections are read because neither reader sees the other.
  for (const Balancer& b : c.routing.balancers) {
    if (b.strategy == BalancerStrategy::kLeastPing && !c.observatory) {
      Throw("routing.balancers",
            "balancer " + Q(b.tag) + " uses leastPing, which needs an \"observatory\"");
    }
  }
  return c;
}

}  // namespace

base::Result<Config> Load(std::string_view text) {
  // Non-throwing parse first, where a discarded value marks malformed text.
  json root = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) {
    // Parse again with exceptions to get the position of the fault.
    try {
      // This parse is run only for its exception, which carries the position. If it does not
      // throw, the generic message below is returned.
      json again = json::parse(text);
      (void)again;
    } catch (const json::exception& e) {
      std::string what = e.what();
      // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> from "line".
      auto at = what.find("line ");
      return base::Fail("invalid JSON: " + (at == std::string::npos ? what : what.substr(at)));
    }
    return base::Fail("invalid JSON");
  }
  try {
    // ReadConfig reports problems by throwing. LoadError text already names the place, while any
    // json::exception escaping a reader is wrapped with a generic prefix.
    return ReadConfig(root);
  } catch (const LoadError& e) {
    return base::Fail(e.text);
  } catch (const json::exception& e) {
    return base::Fail(std::string("invalid configuration: ") + e.what());
  }
}

}  // namespace borvanek::engine::config
