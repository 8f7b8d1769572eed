// "inbounds": the tun inbound, its adapter settings and sniffing.
#include "engine/config/reader.h"

namespace borvanek::engine::config::internal {
namespace {

InterfaceAddress ParseInterfaceAddress(std::string_view text, const std::string& where) {
  auto slash = text.find('/');
  auto addr = ParseAddress(text.substr(0, slash));
  auto prefix = ParsePrefix(text);
  if (!addr || !prefix || slash == std::string_view::npos) {
    Throw(where, Q(text) + " is not an address with a prefix length (like 198.18.0.1/24)");
  }
  return InterfaceAddress{*addr, prefix->length};
}

TunSettings ReadTunSettings(const Obj& o) {
  o.Allow({"mtu", "name", "desc", "gateway", "dns", "autoSystemRoutingTable",
           "autoSystemWfpBlockLeak"});
  TunSettings t;
  // An absent "mtu" keeps TunSettings' default and 0 selects kDefaultMtu. Anything else must lie
  // in 576-65535.
  if (auto mtu = o.Int("mtu")) {
    if (*mtu == 0) {
      t.mtu = kDefaultMtu;
    } else if (*mtu < 576 || *mtu > 65535) {
      Throw(o.At("mtu"), std::to_string(*mtu) + " is out of range 576-65535");
    } else {
      t.mtu = static_cast<int>(*mtu);
    }
  }
  t.name = o.Str("name");
  // Rejects names over 127 bytes or names holding a slash or a NUL byte.
  if (t.name.size() > 127 || t.name.find('/') != std::string::npos ||
      t.name.find('\0') != std::string::npos) {
    Throw(o.At("name"), "is not a valid adapter name");
  }
  t.desc = o.Str("desc");
  auto gateway = o.StrList("gateway");
  for (std::size_t i = 0; i < gateway.size(); ++i) {
    t.gateway.push_back(ParseInterfaceAddress(gateway[i], Index(o.At("gateway"), i)));
  }
  // IPv6 needs links of at least 1280 bytes; the system refuses the adapter's IPv6 address
  // otherwise, with a far less helpful message.
  for (const InterfaceAddress& a : t.gateway) {
    if (a.address.IsV6() && t.mtu < 1280) {
      Throw(o.At("mtu"), std::to_string(t.mtu) + " is below 1280, the least an IPv6 address needs");
    }
  }
  auto dns = o.StrList("dns");
  for (std::size_t i = 0; i < dns.size(); ++i) {
    auto a = ParseAddress(dns[i]);
    if (!a) Throw(Index(o.At("dns"), i), Q(dns[i]) + " is not an IP address");
    t.dns.push_back(*a);
  }
  auto routes = o.StrList("autoSystemRoutingTable");
  for (std::size_t i = 0; i < routes.size(); ++i) {
    auto p = ParsePrefix(routes[i]);
    if (!p) Throw(Index(o.At("autoSystemRoutingTable"), i), Q(routes[i]) + " is not an IP range");
    t.routes.push_back(*p);
  }
  // "dns" is the only leak kind accepted; repeating it just sets the flag again.
  for (const std::string& leak : o.StrList("autoSystemWfpBlockLeak")) {
    if (leak != "dns") Throw(o.At("autoSystemWfpBlockLeak"), "unknown leak kind " + Q(leak));
    t.blockDnsLeak = true;
  }
  return t;
}

Sniffing ReadSniffing(const Obj& o) {
  o.Allow({"enabled", "destOverride", "routeOnly"});
  Sniffing s;
  s.enabled = o.Bool("enabled");
  // Each protocol name sets its own flag, so order and repeats do not matter.
  for (const std::string& p : o.StrList("destOverride")) {
    if (p == "http") {
      s.http = true;
    } else if (p == "tls") {
      s.tls = true;
    } else if (p == "quic") {
      s.quic = true;
    } else {
      Throw(o.At("destOverride"), "unknown protocol " + Q(p) + " (expected http, tls or quic)");
    }
  }
  s.routeOnly = o.Bool("routeOnly");
  return s;
}

}  // namespace

Inbound ReadInbound(const json& j, const std::string& where) {
  Obj o(j, where);
  o.Allow({"tag", "protocol", "settings", "sniffing"});
  Inbound in;
  in.tag = o.Str("tag");
  std::string protocol = o.NeedStr("protocol");
  // Only the tun protocol exists. A missing "settings" or "sniffing" leaves the
  // default-constructed value in place.
  if (protocol != "tun") Throw(where, "unknown inbound protocol " + Q(protocol));
  in.protocol = InboundProtocol::kTun;
  if (const json* s = o.Get("settings")) in.tun = ReadTunSettings(Obj(*s, o.At("settings")));
  if (const json* s = o.Get("sniffing")) in.sniffing = ReadSniffing(Obj(*s, o.At("sniffing")));
  return in;
}

}  // namespace borvanek::engine::config::internal
