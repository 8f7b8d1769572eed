// The "dns" section: the servers the engine's own resolver asks.
#include "engine/config/reader.h"

namespace borvanek::engine::config::internal {
namespace {

std::optional<std::uint16_t> ParsePortText(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n < 1 || n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

DnsServer ReadDnsServerText(std::string_view text, const std::string& where) {
  DnsServer s;
  std::string_view t = text;
  if (t.starts_with("udp://")) t.remove_prefix(6);
  // A bare address is tried first and keeps DnsServer's default port. This must come before the
  // rfind(':') split, which would cut "2001:db8::1" into host "2001:db8:" and port "1".
  if (auto a = ParseAddress(t)) {
    s.address = *a;
    return s;
  }
  // "1.2.3.4:53" or "[2001:db8::1]:53"
  std::string_view host = t, port;
  // For "[2001:db8::1]:53" the host becomes "2001:db8::1" and the port "53". A bracket with no
  // ":port" after it leaves the port empty, which is rejected below.
  if (t.starts_with("[")) {
    auto close = t.find(']');
    if (close != std::string_view::npos && close + 1 < t.size() && t[close + 1] == ':') {
      host = t.substr(1, close - 1);
      port = t.substr(close + 2);
    }
  } else if (auto colon = t.rfind(':'); colon != std::string_view::npos) {
    host = t.substr(0, colon);
    port = t.substr(colon + 1);
  }
  auto a = ParseAddress(host);
  auto p = ParsePortText(port);
  // Together these conditions throw unless the host is an IP address and the port text is present
  // and valid, so *p below always holds a value.
  if (!a || (!port.empty() && !p) || port.empty()) {
    Throw(where, "DNS server " + Q(text) +
                     " is not supported (only plain DNS servers given by IP address)");
  }
  s.address = *a;
  s.port = *p;
  return s;
}

}  // namespace

Dns ReadDns(const Obj& o) {
  o.Allow({"servers", "queryStrategy"});
  Dns dns;
  if (const json* servers = o.Get("servers")) {
    if (!servers->is_array()) Throw(o.At("servers"), "must be a list");
    for (std::size_t i = 0; i < servers->size(); ++i) {
      const json& e = (*servers)[i];
      std::string where = Index(o.At("servers"), i);
      if (e.is_string()) {
        dns.servers.push_back(ReadDnsServerText(e.get<std::string>(), where));
      } else if (e.is_object()) {
        Obj so(e, where);
        so.Allow({"address", "port"});
        DnsServer s = ReadDnsServerText(so.NeedStr("address"), so.At("address"));
        if (auto port = so.Int("port")) s.port = PortNumber(*port, so.At("port"));
        dns.servers.push_back(s);
      } else {
        Throw(where, "must be a text or an object, not " + TypeName(e));
      }
    }
  }
  // A missing key means "UseIP"; any text other than the three names throws.
  std::string strategy = o.Str("queryStrategy", "UseIP");
  if (strategy == "UseIP") {
    dns.queryStrategy = QueryStrategy::kUseIP;
  } else if (strategy == "UseIPv4") {
    dns.queryStrategy = QueryStrategy::kUseIPv4;
  } else if (strategy == "UseIPv6") {
    dns.queryStrategy = QueryStrategy::kUseIPv6;
  } else {
    Throw(o.At("queryStrategy"),
          "unknown strategy " + Q(strategy) + " (expected UseIP, UseIPv4 or UseIPv6)");
  }
  return dns;
}

}  // namespace borvanek::engine::config::internal
