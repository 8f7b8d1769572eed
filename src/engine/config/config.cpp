#include "engine/config/config.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <set>

#include "base/text.h"

namespace borvanek::engine::config {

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
    if (total_ms > 1e15) return std::nullopt;
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(total_ms));
}

namespace {

using json = nlohmann::json;

// The loader throws this internally; Load() turns it into an error value.
struct LoadError {
  std::string text;
};

[[noreturn]] void Throw(const std::string& where, const std::string& what) {
  throw LoadError{where.empty() ? what : where + ": " + what};
}

std::string Q(std::string_view s) { return base::Quote(s); }

std::string TypeName(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::object:
      return "an object";
    case json::value_t::array:
      return "a list";
    case json::value_t::string:
      return "a text";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "a number";
    default:
      return "a value of another kind";
  }
}

// A JSON object being read at a named place, with the set of keys it may hold.
class Obj {
 public:
  Obj(const json& j, std::string where) : j_(j), where_(std::move(where)) {
    if (!j_.is_object()) Throw(where_, "must be an object, not " + TypeName(j_));
  }

  const std::string& where() const { return where_; }
  std::string At(std::string_view key) const {
    return where_.empty() ? std::string(key) : where_ + "." + std::string(key);
  }

  void Allow(std::initializer_list<std::string_view> keys) const {
    for (auto it = j_.begin(); it != j_.end(); ++it) {
      if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) {
        Throw(where_, "unknown key " + Q(it.key()));
      }
    }
  }

  const json* Get(std::string_view key) const {
    auto it = j_.find(key);
    if (it == j_.end()) return nullptr;
    return &*it;
  }

  bool Has(std::string_view key) const { return Get(key) != nullptr; }

  const json& Need(std::string_view key) const {
    const json* v = Get(key);
    if (!v) Throw(where_, "missing " + Q(key));
    return *v;
  }

  std::string Str(std::string_view key, std::string fallback = {}) const {
    const json* v = Get(key);
    if (!v) return fallback;
    if (!v->is_string()) Throw(At(key), "must be a text, not " + TypeName(*v));
    return v->get<std::string>();
  }

  std::string NeedStr(std::string_view key) const {
    const json& v = Need(key);
    if (!v.is_string()) Throw(At(key), "must be a text, not " + TypeName(v));
    return v.get<std::string>();
  }

  bool Bool(std::string_view key, bool fallback = false) const {
    const json* v = Get(key);
    if (!v) return fallback;
    if (!v->is_boolean()) Throw(At(key), "must be true or false, not " + TypeName(*v));
    return v->get<bool>();
  }

  std::optional<std::int64_t> Int(std::string_view key) const {
    const json* v = Get(key);
    if (!v) return std::nullopt;
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) Throw(At(key), "number out of range");
      return static_cast<std::int64_t>(u);
    }
    if (v->is_number_float()) {
      double d = v->get<double>();
      if (d == static_cast<double>(static_cast<std::int64_t>(d)) && d > -1e15 && d < 1e15) {
        return static_cast<std::int64_t>(d);
      }
    }
    Throw(At(key), "must be a whole number, not " + TypeName(*v));
  }

  // A list of texts; absent reads as empty.
  std::vector<std::string> StrList(std::string_view key) const {
    std::vector<std::string> out;
    const json* v = Get(key);
    if (!v) return out;
    if (!v->is_array()) Throw(At(key), "must be a list of texts, not " + TypeName(*v));
    for (std::size_t i = 0; i < v->size(); ++i) {
      const json& e = (*v)[i];
      if (!e.is_string()) {
        Throw(At(key) + "[" + std::to_string(i) + "]", "must be a text, not " + TypeName(e));
      }
      out.push_back(e.get<std::string>());
    }
    return out;
  }

  const json& List(std::string_view key) const {
    const json& v = Need(key);
    if (!v.is_array()) Throw(At(key), "must be a list, not " + TypeName(v));
    return v;
  }

 private:
  const json& j_;
  std::string where_;
};

std::string Index(const std::string& where, std::size_t i) {
  return where + "[" + std::to_string(i) + "]";
}

bool HasSpaceOrControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

// -------------------------------------------------------------------------------------------
// log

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

// -------------------------------------------------------------------------------------------
// dns

std::uint16_t PortNumber(std::int64_t n, const std::string& where) {
  if (n < 1 || n > 65535) Throw(where, "port " + std::to_string(n) + " is out of range 1-65535");
  return static_cast<std::uint16_t>(n);
}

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
  if (auto a = ParseAddress(t)) {
    s.address = *a;
    return s;
  }
  // "1.2.3.4:53" or "[2001:db8::1]:53"
  std::string_view host = t, port;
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
  if (!a || (!port.empty() && !p) || port.empty()) {
    Throw(where, "DNS server " + Q(text) +
                     " is not supported (only plain DNS servers given by IP address)");
  }
  s.address = *a;
  s.port = *p;
  return s;
}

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

// -------------------------------------------------------------------------------------------
// inbounds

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

Inbound ReadInbound(const json& j, const std::string& where) {
  Obj o(j, where);
  o.Allow({"tag", "protocol", "settings", "sniffing"});
  Inbound in;
  in.tag = o.Str("tag");
  std::string protocol = o.NeedStr("protocol");
  if (protocol != "tun") Throw(where, "unknown inbound protocol " + Q(protocol));
  in.protocol = InboundProtocol::kTun;
  if (const json* s = o.Get("settings")) in.tun = ReadTunSettings(Obj(*s, o.At("settings")));
  if (const json* s = o.Get("sniffing")) in.sniffing = ReadSniffing(Obj(*s, o.At("sniffing")));
  return in;
}

// -------------------------------------------------------------------------------------------
// outbounds

Endpoint ReadEndpoint(const Obj& o) {
  Endpoint e;
  const json* address = o.Get("address");
  if (!address) Throw(o.where(), "missing server address");
  if (!address->is_string()) Throw(o.At("address"), "must be a text");
  e.host = address->get<std::string>();
  if (e.host.size() >= 2 && e.host.front() == '[' && e.host.back() == ']') {
    e.host = e.host.substr(1, e.host.size() - 2);
    e.ip = ParseAddress(e.host);
    if (!e.ip || !e.ip->IsV6()) Throw(o.At("address"), Q(e.host) + " is not an IPv6 address");
  } else {
    e.ip = ParseAddress(e.host);
  }
  if (e.host.empty()) Throw(o.At("address"), "missing server address");
  if (!e.ip && (HasSpaceOrControl(e.host) || e.host.size() > 253 ||
                e.host.find_first_of("/\\@?#[]") != std::string::npos)) {
    Throw(o.At("address"), Q(e.host) + " is not a host name or an IP address");
  }
  const json* port = o.Get("port");
  if (!port) Throw(o.where(), "missing server port");
  auto n = o.Int("port");
  e.port = PortNumber(*n, o.At("port"));
  return e;
}

// A single-element list of objects ("vnext", "servers", "users"), read as its one object.
const json& One(const Obj& o, std::string_view key, std::string_view what) {
  const json& list = o.List(key);
  if (list.empty()) Throw(o.At(key), std::string("needs one ") + std::string(what));
  if (list.size() > 1) Throw(o.At(key), std::string("more than one ") + std::string(what));
  return list[0];
}

std::optional<std::array<std::uint8_t, 16>> ParseUUID(std::string_view s) {
  if (s.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  int n = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(s[i]), lo = i + 1 < s.size() ? hex(s[i + 1]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  if (n != 16) return std::nullopt;
  return out;
}

std::array<std::uint8_t, 16> ReadUUID(const Obj& user) {
  std::string id = user.NeedStr("id");
  auto uuid = ParseUUID(id);
  // The value is a credential: the message does not repeat it.
  if (!uuid) Throw(user.At("id"), "is not a UUID (8-4-4-4-12 hexadecimal digits)");
  return *uuid;
}

ShadowsocksSettings ReadShadowsocks(const Obj& settings) {
  settings.Allow({"servers"});
  std::string where = settings.At("servers") + "[0]";
  Obj s(One(settings, "servers", "server"), where);
  s.Allow({"address", "port", "method", "password"});
  ShadowsocksSettings ss;
  ss.server = ReadEndpoint(s);
  ss.methodName = s.Str("method", "aes-256-gcm");
  static const std::pair<std::string_view, ShadowsocksMethod> kMethods[] = {
      {"aes-128-gcm", ShadowsocksMethod::kAes128Gcm},
      {"aes-256-gcm", ShadowsocksMethod::kAes256Gcm},
      {"chacha20-ietf-poly1305", ShadowsocksMethod::kChacha20Poly1305},
      {"chacha20-poly1305", ShadowsocksMethod::kChacha20Poly1305},
      {"xchacha20-ietf-poly1305", ShadowsocksMethod::kXChacha20Poly1305},
      {"xchacha20-poly1305", ShadowsocksMethod::kXChacha20Poly1305},
      {"2022-blake3-aes-128-gcm", ShadowsocksMethod::k2022Aes128Gcm},
      {"2022-blake3-aes-256-gcm", ShadowsocksMethod::k2022Aes256Gcm},
      {"2022-blake3-chacha20-poly1305", ShadowsocksMethod::k2022Chacha20Poly1305},
      {"none", ShadowsocksMethod::kNone},
      {"plain", ShadowsocksMethod::kNone},
  };
  bool found = false;
  for (const auto& [name, m] : kMethods) {
    if (ss.methodName == name) {
      ss.method = m;
      found = true;
    }
  }
  if (!found) Throw(s.At("method"), "unknown Shadowsocks method " + Q(ss.methodName));
  ss.password = s.NeedStr("password");
  if (ss.password.empty() && ss.method != ShadowsocksMethod::kNone) {
    Throw(s.At("password"), "is empty");
  }
  return ss;
}

TrojanSettings ReadTrojan(const Obj& settings) {
  settings.Allow({"servers"});
  Obj s(One(settings, "servers", "server"), settings.At("servers") + "[0]");
  s.Allow({"address", "port", "password", "flow"});
  TrojanSettings t;
  t.server = ReadEndpoint(s);
  t.password = s.NeedStr("password");
  if (t.password.empty()) Throw(s.At("password"), "is empty");
  t.flow = s.Str("flow");
  return t;
}

VlessSettings ReadVless(const Obj& settings) {
  settings.Allow({"vnext"});
  Obj s(One(settings, "vnext", "server"), settings.At("vnext") + "[0]");
  s.Allow({"address", "port", "users"});
  VlessSettings v;
  v.server = ReadEndpoint(s);
  Obj u(One(s, "users", "user"), s.At("users") + "[0]");
  u.Allow({"id", "encryption", "flow"});
  v.id = ReadUUID(u);
  std::string encryption = u.Str("encryption", "none");
  if (encryption != "none") {
    Throw(u.At("encryption"),
          "unsupported VLESS encryption " + Q(encryption) + " (only \"none\" is known)");
  }
  v.flow = u.Str("flow");
  if (!v.flow.empty() && v.flow != "xtls-rprx-vision" && v.flow != "xtls-rprx-vision-udp443") {
    Throw(u.At("flow"), "unknown flow " + Q(v.flow));
  }
  return v;
}

VmessSettings ReadVmess(const Obj& settings) {
  settings.Allow({"vnext"});
  Obj s(One(settings, "vnext", "server"), settings.At("vnext") + "[0]");
  s.Allow({"address", "port", "users"});
  VmessSettings v;
  v.server = ReadEndpoint(s);
  Obj u(One(s, "users", "user"), s.At("users") + "[0]");
  u.Allow({"id", "security", "alterId"});
  v.id = ReadUUID(u);
  std::string security = u.Str("security", "auto");
  if (security == "auto" || security.empty()) {
    v.security = VmessSecurity::kAuto;
  } else if (security == "aes-128-gcm") {
    v.security = VmessSecurity::kAes128Gcm;
  } else if (security == "chacha20-poly1305") {
    v.security = VmessSecurity::kChacha20Poly1305;
  } else if (security == "none") {
    v.security = VmessSecurity::kNone;
  } else if (security == "zero") {
    v.security = VmessSecurity::kZero;
  } else {
    Throw(u.At("security"), "unknown VMess security " + Q(security));
  }
  if (auto alter = u.Int("alterId"); alter && *alter != 0) {
    Throw(u.At("alterId"), "only 0 is supported (the legacy VMess header is not)");
  }
  return v;
}

std::vector<QTypeRange> ParseQTypes(const json& j, const std::string& where) {
  std::vector<QTypeRange> out;
  if (j.is_number_integer() || j.is_number_unsigned()) {
    auto n = j.get<std::int64_t>();
    if (n < 0 || n > 65535) Throw(where, "query type out of range 0-65535");
    out.push_back({static_cast<std::uint16_t>(n), static_cast<std::uint16_t>(n)});
    return out;
  }
  if (!j.is_string()) Throw(where, "must be a text like \"28\" or \"1,28\"");
  std::string text = j.get<std::string>();
  for (std::string_view piece : base::Split(text, ",")) {
    piece = base::TrimSpace(piece);
    auto dash = piece.find('-');
    auto num = [&](std::string_view s) -> std::uint16_t {
      s = base::TrimSpace(s);
      unsigned v = 0;
      if (s.empty() || s.size() > 5) Throw(where, Q(text) + " is not a list of query types");
      for (char c : s) {
        if (c < '0' || c > '9') Throw(where, Q(text) + " is not a list of query types");
        v = v * 10 + static_cast<unsigned>(c - '0');
      }
      if (v > 65535) Throw(where, "query type out of range 0-65535");
      return static_cast<std::uint16_t>(v);
    };
    QTypeRange r;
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

DnsOutSettings ReadDnsOut(const Obj& settings) {
  settings.Allow({"rules"});
  DnsOutSettings d;
  const json* rules = settings.Get("rules");
  if (!rules) return d;
  if (!rules->is_array()) Throw(settings.At("rules"), "must be a list");
  for (std::size_t i = 0; i < rules->size(); ++i) {
    Obj r((*rules)[i], Index(settings.At("rules"), i));
    r.Allow({"action", "qType"});
    DnsOutRule rule;
    std::string action = r.NeedStr("action");
    if (action == "return") {
      rule.action = DnsAction::kReturn;
    } else if (action == "reject") {
      rule.action = DnsAction::kReject;
    } else if (action == "drop") {
      rule.action = DnsAction::kDrop;
    } else if (action == "hijack") {
      rule.action = DnsAction::kHijack;
    } else {
      Throw(r.At("action"),
            "unknown action " + Q(action) + " (expected return, reject, drop or hijack)");
    }
    if (const json* q = r.Get("qType")) rule.qTypes = ParseQTypes(*q, r.At("qType"));
    d.rules.push_back(std::move(rule));
  }
  return d;
}

// -- stream settings

void ReadPathHost(const Obj& o, WsSettings& out) {
  o.Allow({"path", "host"});
  out.path = o.Str("path");
  out.host = o.Str("host");
  if (HasSpaceOrControl(out.path)) Throw(o.At("path"), "holds spaces or control characters");
  if (HasSpaceOrControl(out.host)) Throw(o.At("host"), "holds spaces or control characters");
}

bool KnownFingerprint(std::string_view f) {
  static constexpr std::string_view kKnown[] = {
      "chrome", "firefox", "safari", "ios",        "android",          "edge",
      "360",    "qq",      "random", "randomized", "randomizednoalpn",
  };
  return std::find(std::begin(kKnown), std::end(kKnown), f) != std::end(kKnown);
}

std::optional<std::vector<std::uint8_t>> DecodeBase64Any(std::string_view s) {
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0;
  for (; i < s.size() && s[i] != '='; ++i) {
    char c = s[i];
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+' || c == '-') {
      v = 62;
    } else if (c == '/' || c == '_') {
      v = 63;
    } else {
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  for (; i < s.size(); ++i) {
    if (s[i] != '=') return std::nullopt;
  }
  return out;
}

StreamSettings ReadStream(const Obj& o) {
  o.Allow({"network", "security", "rawSettings", "tcpSettings", "wsSettings", "httpupgradeSettings",
           "grpcSettings", "xhttpSettings", "kcpSettings", "tlsSettings", "realitySettings"});
  StreamSettings st;
  std::string network = o.Str("network", "raw");
  std::string settingsKey;
  if (network == "raw" || network == "tcp" || network.empty()) {
    st.network = Network::kRaw;
    settingsKey = o.Has("tcpSettings") ? "tcpSettings" : "rawSettings";
  } else if (network == "ws") {
    st.network = Network::kWs;
    settingsKey = "wsSettings";
  } else if (network == "httpupgrade") {
    st.network = Network::kHttpUpgrade;
    settingsKey = "httpupgradeSettings";
  } else if (network == "grpc") {
    st.network = Network::kGrpc;
    settingsKey = "grpcSettings";
  } else if (network == "xhttp") {
    st.network = Network::kXhttp;
    settingsKey = "xhttpSettings";
  } else if (network == "kcp" || network == "mkcp") {
    st.network = Network::kKcp;
    settingsKey = "kcpSettings";
  } else {
    Throw(o.At("network"), "unknown transport " + Q(network));
  }
  for (std::string_view key : {"rawSettings", "tcpSettings", "wsSettings", "httpupgradeSettings",
                               "grpcSettings", "xhttpSettings", "kcpSettings"}) {
    if (o.Has(key) && key != settingsKey) {
      Throw(o.At(key), "does not belong to the transport " + Q(network));
    }
  }
  if (const json* s = o.Get(settingsKey)) {
    Obj t(*s, o.At(settingsKey));
    switch (st.network) {
      case Network::kRaw: {
        t.Allow({"header"});
        if (const json* h = t.Get("header")) {
          Obj header(*h, t.At("header"));
          header.Allow({"type", "request"});
          std::string type = header.Str("type", "none");
          if (type == "http") {
            st.raw.httpHeader = true;
          } else if (type != "none") {
            Throw(header.At("type"), "unknown header type " + Q(type));
          }
          if (const json* r = header.Get("request")) {
            if (!st.raw.httpHeader) Throw(header.At("request"), "needs the header type \"http\"");
            Obj request(*r, header.At("request"));
            request.Allow({"headers"});
            if (const json* hs = request.Get("headers")) {
              Obj headers(*hs, request.At("headers"));
              headers.Allow({"Host"});
              st.raw.hostHeaders = headers.StrList("Host");
              for (const std::string& host : st.raw.hostHeaders) {
                if (std::any_of(host.begin(), host.end(),
                                [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
                  Throw(headers.At("Host"), "holds a control character");
                }
              }
            }
          }
        }
        break;
      }
      case Network::kWs:
        ReadPathHost(t, st.ws);
        break;
      case Network::kHttpUpgrade:
        ReadPathHost(t, st.httpUpgrade);
        break;
      case Network::kGrpc:
        t.Allow({"serviceName", "multiMode", "authority"});
        st.grpc.serviceName = t.Str("serviceName");
        st.grpc.multiMode = t.Bool("multiMode");
        st.grpc.authority = t.Str("authority");
        break;
      case Network::kXhttp: {
        t.Allow({"path", "host", "mode", "extra"});
        st.xhttp.path = t.Str("path");
        st.xhttp.host = t.Str("host");
        st.xhttp.mode = t.Str("mode");
        if (!st.xhttp.mode.empty() && st.xhttp.mode != "auto" && st.xhttp.mode != "packet-up" &&
            st.xhttp.mode != "stream-up" && st.xhttp.mode != "stream-one") {
          Throw(t.At("mode"), "unknown mode " + Q(st.xhttp.mode));
        }
        if (const json* extra = t.Get("extra")) {
          if (!extra->is_object()) Throw(t.At("extra"), "must be an object");
          st.xhttp.extraJson = extra->dump();
        }
        break;
      }
      case Network::kKcp:
        t.Allow({"seed", "header"});
        st.kcp.seed = t.Str("seed");
        if (const json* h = t.Get("header")) {
          Obj header(*h, t.At("header"));
          header.Allow({"type"});
          st.kcp.headerType = header.Str("type");
          static constexpr std::string_view kTypes[] = {"none", "srtp",      "utp", "wechat-video",
                                                        "dtls", "wireguard", "dns"};
          if (!st.kcp.headerType.empty() && std::find(std::begin(kTypes), std::end(kTypes),
                                                      st.kcp.headerType) == std::end(kTypes)) {
            Throw(header.At("type"), "unknown header type " + Q(st.kcp.headerType));
          }
        }
        break;
    }
  }

  std::string security = o.Str("security", "none");
  if (security == "none" || security.empty()) {
    st.security = Security::kNone;
  } else if (security == "tls") {
    st.security = Security::kTls;
  } else if (security == "reality") {
    st.security = Security::kReality;
  } else {
    Throw(o.At("security"), "unknown security " + Q(security) + " (expected none, tls or reality)");
  }
  if (o.Has("tlsSettings") && st.security != Security::kTls) {
    Throw(o.At("tlsSettings"), "given but the security is " + Q(security));
  }
  if (o.Has("realitySettings") && st.security != Security::kReality) {
    Throw(o.At("realitySettings"), "given but the security is " + Q(security));
  }
  if (st.security == Security::kTls) {
    if (const json* s = o.Get("tlsSettings")) {
      Obj t(*s, o.At("tlsSettings"));
      t.Allow({"serverName", "alpn", "fingerprint", "allowInsecure", "echConfigList"});
      st.tls.serverName = t.Str("serverName");
      st.tls.alpn = t.StrList("alpn");
      for (const std::string& a : st.tls.alpn) {
        if (a.empty() || a.size() > 255) Throw(t.At("alpn"), "holds an empty or too long entry");
      }
      st.tls.fingerprint = t.Str("fingerprint");
      if (!st.tls.fingerprint.empty() && !KnownFingerprint(st.tls.fingerprint)) {
        Throw(t.At("fingerprint"), "unknown fingerprint " + Q(st.tls.fingerprint));
      }
      st.tls.allowInsecure = t.Bool("allowInsecure");
      st.tls.echConfigList = t.Str("echConfigList");
    }
  } else if (st.security == Security::kReality) {
    const json* s = o.Get("realitySettings");
    if (!s) Throw(o.where(), "missing \"realitySettings\"");
    Obj r(*s, o.At("realitySettings"));
    r.Allow({"publicKey", "serverName", "fingerprint", "shortId", "spiderX"});
    std::string key = r.NeedStr("publicKey");
    auto bytes = DecodeBase64Any(key);
    if (!bytes || bytes->size() != 32) {
      Throw(r.At("publicKey"), "is not a 32-byte X25519 key in Base64");
    }
    std::copy(bytes->begin(), bytes->end(), st.reality.publicKey.begin());
    st.reality.serverName = r.Str("serverName");
    st.reality.fingerprint = r.Str("fingerprint");
    if (!st.reality.fingerprint.empty() && !KnownFingerprint(st.reality.fingerprint)) {
      Throw(r.At("fingerprint"), "unknown fingerprint " + Q(st.reality.fingerprint));
    }
    std::string shortId = r.Str("shortId");
    if (shortId.size() > 16 || shortId.size() % 2 != 0) {
      Throw(r.At("shortId"), "must be up to 16 hexadecimal digits, an even number of them");
    }
    for (std::size_t i = 0; i < shortId.size(); i += 2) {
      unsigned v = 0;
      auto [p, ec] = std::from_chars(shortId.data() + i, shortId.data() + i + 2, v, 16);
      if (ec != std::errc() || p != shortId.data() + i + 2) {
        Throw(r.At("shortId"), "must be up to 16 hexadecimal digits, an even number of them");
      }
      st.reality.shortId.push_back(static_cast<std::uint8_t>(v));
    }
    st.reality.spiderX = r.Str("spiderX");
  }
  return st;
}

Outbound ReadOutbound(const json& j, const std::string& index_where) {
  Obj first(j, index_where);
  std::string tag = first.Str("tag");
  std::string where = tag.empty() ? index_where : index_where + " (" + Q(tag) + ")";
  Obj o(j, where);
  o.Allow({"tag", "protocol", "settings", "streamSettings"});
  Outbound out;
  out.tag = tag;
  std::string protocol = o.NeedStr("protocol");
  static const std::pair<std::string_view, Protocol> kProtocols[] = {
      {"freedom", Protocol::kFreedom}, {"blackhole", Protocol::kBlackhole},
      {"dns", Protocol::kDns},         {"shadowsocks", Protocol::kShadowsocks},
      {"trojan", Protocol::kTrojan},   {"vless", Protocol::kVless},
      {"vmess", Protocol::kVmess},
  };
  bool known = false;
  for (const auto& [name, p] : kProtocols) {
    if (protocol == name) {
      out.protocol = p;
      known = true;
    }
  }
  if (!known) Throw(where, "unknown protocol " + Q(protocol));

  static const json kEmpty = json::object();
  const json* settings = o.Get("settings");
  bool proxy = out.protocol == Protocol::kShadowsocks || out.protocol == Protocol::kTrojan ||
               out.protocol == Protocol::kVless || out.protocol == Protocol::kVmess;
  if (!settings) {
    if (proxy) Throw(where, "missing \"settings\"");
    settings = &kEmpty;
  }
  Obj s(*settings, o.At("settings"));
  switch (out.protocol) {
    case Protocol::kFreedom:
      s.Allow({});
      out.settings = FreedomSettings{};
      break;
    case Protocol::kBlackhole:
      s.Allow({});
      out.settings = BlackholeSettings{};
      break;
    case Protocol::kDns:
      out.settings = ReadDnsOut(s);
      break;
    case Protocol::kShadowsocks:
      out.settings = ReadShadowsocks(s);
      break;
    case Protocol::kTrojan:
      out.settings = ReadTrojan(s);
      break;
    case Protocol::kVless:
      out.settings = ReadVless(s);
      break;
    case Protocol::kVmess:
      out.settings = ReadVmess(s);
      break;
  }
  if (const json* st = o.Get("streamSettings")) {
    if (!proxy) Throw(o.At("streamSettings"), "is not supported for " + Q(protocol));
    out.stream = ReadStream(Obj(*st, o.At("streamSettings")));
  }
  return out;
}

// -------------------------------------------------------------------------------------------
// routing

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
  if (value.empty()) Throw(where, Q(text) + " has no value");
  switch (m.kind) {
    case DomainMatcher::Kind::kRegexp: {
      RE2::Options options;
      options.set_log_errors(false);
      options.set_max_mem(1 << 20);
      RE2 re(value, options);
      if (!re.ok()) Throw(where, "bad regular expression " + Q(value) + ": " + re.error());
      m.value = value;
      break;
    }
    case DomainMatcher::Kind::kGeosite: {
      auto at = value.find('@');
      if (at != std::string::npos) {
        m.attribute = base::AsciiLower(value.substr(at + 1));
        value.resize(at);
        if (value.empty() || m.attribute.empty()) Throw(where, Q(text) + " is not code@attribute");
      }
      if (value.starts_with("!")) Throw(where, Q(text) + ": negated codes are not supported");
      m.value = base::AsciiLower(value);
      break;
    }
    default: {
      m.value = base::AsciiLower(value);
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
  if (text.starts_with("geoip:")) {
    std::string code = text.substr(6);
    if (code.empty()) Throw(where, Q(text) + " has no code");
    if (code.starts_with("!")) Throw(where, Q(text) + ": negated codes are not supported");
    m.geoip = base::AsciiLower(code);
    return m;
  }
  if (text.starts_with("ext:") || text.starts_with("ext-ip:")) {
    Throw(where, Q(text) + ": ranges from external data files (ext:) are not supported");
  }
  m.prefix = ParsePrefix(text);
  if (!m.prefix) Throw(where, Q(text) + " is not an IP address, an IP range or a geoip code");
  return m;
}

std::vector<PortRange> ParsePorts(const json& j, const std::string& where) {
  std::vector<PortRange> out;
  if (j.is_number_integer() || j.is_number_unsigned()) {
    auto n = j.get<std::int64_t>();
    if (n < 0 || n > 65535) Throw(where, "port " + std::to_string(n) + " is out of range");
    out.push_back({static_cast<std::uint16_t>(n), static_cast<std::uint16_t>(n)});
    return out;
  }
  if (!j.is_string()) Throw(where, "must be a text like \"53\", \"1000-2000\" or \"53,443\"");
  std::string text = j.get<std::string>();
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
  if (o.Has("inboundTag") && r.inboundTags.empty()) Throw(o.At("inboundTag"), "is empty");
  if (const json* p = o.Get("port")) r.ports = ParsePorts(*p, o.At("port"));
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
  r.outboundTag = o.Str("outboundTag");
  r.balancerTag = o.Str("balancerTag");
  if (r.outboundTag.empty() == r.balancerTag.empty()) {
    Throw(where, "needs exactly one of \"outboundTag\" and \"balancerTag\"");
  }
  if (r.inboundTags.empty() && r.ports.empty() && !r.hasNetwork && r.domains.empty() &&
      r.ips.empty()) {
    Throw(where, "has no condition");
  }
  return r;
}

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

Balancer ReadBalancer(const json& j, const std::string& where,
                      const std::vector<Outbound>& outbounds) {
  Obj o(j, where);
  o.Allow({"tag", "selector", "strategy", "fallbackTag"});
  Balancer b;
  b.tag = o.NeedStr("tag");
  if (b.tag.empty()) Throw(o.At("tag"), "is empty");
  b.selector = o.StrList("selector");
  for (const std::string& s : b.selector) {
    if (s.empty()) Throw(o.At("selector"), "holds an empty prefix (it would match everything)");
  }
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
    if (*d < std::chrono::seconds(1)) Throw(o.At("probeInterval"), "is shorter than 1s");
    ob.probeInterval = *d;
  }
  ob.enableConcurrency = o.Bool("enableConcurrency");
  ob.subjects = MatchPrefixes(ob.subjectSelector, outbounds);
  if (ob.subjects.empty()) Throw(o.where(), "the subject selector matches no outbound");
  return ob;
}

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
      if (!in.tag.empty() && !tags.insert(in.tag).second) {
        Throw(Index("inbounds", i), "the tag " + Q(in.tag) + " is used twice");
      }
      if (in.protocol == InboundProtocol::kTun && ++tuns > 1) {
        Throw(Index("inbounds", i), "only one tun inbound is possible");
      }
      c.inbounds.push_back(std::move(in));
    }
  }

  const json* outbounds = top.Get("outbounds");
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

  if (const json* j = top.Get("routing")) {
    Obj r(*j, "routing");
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

  if (const json* j = top.Get("observatory")) {
    c.observatory = ReadObservatory(Obj(*j, "observatory"), c.outbounds);
  }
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
  json root = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) {
    // Parse again with exceptions to get the position of the fault.
    try {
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
    return ReadConfig(root);
  } catch (const LoadError& e) {
    return base::Fail(e.text);
  } catch (const json::exception& e) {
    return base::Fail(std::string("invalid configuration: ") + e.what());
  }
}

}  // namespace borvanek::engine::config
