// "outbounds": the common frame and each protocol's "settings".
#include "engine/config/reader.h"

namespace borvanek::engine::config::internal {
namespace {

Endpoint ReadEndpoint(const Obj& o) {
  Endpoint e;
  const json* address = o.Get("address");
  if (!address) Throw(o.where(), "missing server address");
  if (!address->is_string()) Throw(o.At("address"), "must be a text");
  e.host = address->get<std::string>();
  // A bracketed address must be IPv6 and is stored without brackets. "[2001:db8::1]" gives host
  // "2001:db8::1" with ip set, while "example.com" leaves ip empty.
  if (e.host.size() >= 2 && e.host.front() == '[' && e.host.back() == ']') {
    e.host = e.host.substr(1, e.host.size() - 2);
    e.ip = ParseAddress(e.host);
    if (!e.ip || !e.ip->IsV6()) Throw(o.At("address"), Q(e.host) + " is not an IPv6 address");
  } else {
    e.ip = ParseAddress(e.host);
  }
  // "[]" strips to an empty host and is rejected here too.
  if (e.host.empty()) Throw(o.At("address"), "missing server address");
  // Only names that are not IP addresses get these checks: at most 253 bytes, no spaces or control
  // characters, and none of the listed URL and bracket characters.
  if (!e.ip && (HasSpaceOrControl(e.host) || e.host.size() > 253 ||
                e.host.find_first_of("/\\@?#[]") != std::string::npos)) {
    Throw(o.At("address"), Q(e.host) + " is not a host name or an IP address");
  }
  const json* port = o.Get("port");
  // Presence is checked before the value is read, so a missing port gets its own message.
  if (!port) Throw(o.where(), "missing server port");
  auto n = o.Int("port");
  e.port = PortNumber(*n, o.At("port"));
  return e;
}

// A single-element list of objects ("vnext", "servers", "users"), read as its one object.
const json& One(const Obj& o, std::string_view key, std::string_view what) {
  // Exactly one element is required. The returned reference points into the list that o.List
  // returns.
  const json& list = o.List(key);
  if (list.empty()) Throw(o.At(key), std::string("needs one ") + std::string(what));
  if (list.size() > 1) Throw(o.At(key), std::string("more than one ") + std::string(what));
  return list[0];
}

std::optional<std::array<std::uint8_t, 16>> ParseUUID(std::string_view s) {
  // Needs exactly 36 characters with dashes at indices 8, 13, 18 and 23, and every other pair of
  // characters is one byte, high digit first, in either letter case. The 8, 4, 4, 4 and 12 digit
  // groups give 4+2+2+2+6 = 16 bytes, and because every group has an even length, a pair never
  // spans a dash.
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
  // The method defaults to "aes-256-gcm". Several names are aliases for one method, such as
  // "chacha20-poly1305" and "chacha20-ietf-poly1305", and "plain" equals "none".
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
  // The names in the table are distinct, so at most one entry matches and the loop needs no break.
  for (const auto& [name, m] : kMethods) {
    if (ss.methodName == name) {
      ss.method = m;
      found = true;
    }
  }
  if (!found) Throw(s.At("method"), "unknown Shadowsocks method " + Q(ss.methodName));
  // The password key must be present, but an empty value is allowed only for the method with no
  // encryption.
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
  // The Trojan flow is stored as given, with no check against known values.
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
  // An absent encryption means "none", the only value accepted. The flow may be empty or one of
  // the two vision names.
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
  // An empty "security" text is treated the same as "auto".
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
  // An absent alterId or 0 passes; any other number throws.
  if (auto alter = u.Int("alterId"); alter && *alter != 0) {
    Throw(u.At("alterId"), "only 0 is supported (the legacy VMess header is not)");
  }
  return v;
}

std::vector<QTypeRange> ParseQTypes(const json& j, const std::string& where) {
  std::vector<QTypeRange> out;
  // Accepts a JSON integer for a single type, or text of comma-separated numbers and low-high
  // ranges with spaces ignored. For example, "1, 16-28" gives {1,1} and {16,28}.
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
      // The five-digit cap keeps v within unsigned range before the 65535 check. An empty number,
      // as in "1,,2" or "-5", throws here.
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
      // "28-1" throws, while "5-5" is a range of a single type.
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
  // Without "rules" the DNS outbound has an empty rule list, and a rule without "qType" keeps
  // qTypes empty.
  if (!rules) return d;
  if (!rules->is_array()) Throw(settings.At("rules"), "must be a list");
  for (std::size_t i = 0; i < rules->size(); ++i) {
    Obj r((*rules)[i], Index(settings.At("rules"), i));
    r.Allow({"action", "qType"});
    DnsOutRule rule;
    // Every rule must name one of the four actions.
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

}  // namespace

Outbound ReadOutbound(const json& j, const std::string& index_where) {
  // The tag is read first through a provisional reader, so every later error location carries the
  // index followed by the quoted tag. Allow is applied only to the second reader.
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
  // The protocol names are distinct, so at most one matches; an unknown name throws with the
  // tagged location.
  for (const auto& [name, p] : kProtocols) {
    if (protocol == name) {
      out.protocol = p;
      known = true;
    }
  }
  if (!known) Throw(where, "unknown protocol " + Q(protocol));

  // The object is static, so the pointer stays valid after the block. It lets freedom, blackhole
  // and dns outbounds without "settings" go through the same reading as an empty object, while the
  // four proxy protocols must supply one.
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
      // Freedom and blackhole read no settings keys, and the empty list given to Allow is their
      // whole set of allowed keys.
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
  // Only the proxy protocols may carry streamSettings; on any other protocol the key throws
  // instead of being ignored.
  if (const json* st = o.Get("streamSettings")) {
    if (!proxy) Throw(o.At("streamSettings"), "is not supported for " + Q(protocol));
    out.stream = ReadStream(Obj(*st, o.At("streamSettings")));
  }
  return out;
}

}  // namespace borvanek::engine::config::internal
