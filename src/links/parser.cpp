/*
 * Turns one share link into a ProxyNode. Parse trims the link, picks a parser by the lower-cased
 * scheme and, only on success, stamps an ID hashed from the trimmed text, so the same link yields
 * the same ID whatever white space surrounds it. vless, trojan and hysteria2 share parseUserHost,
 * which cuts fragment, query and authority apart and feeds the query map to transport and
 * security; vmess reads a Base64 JSON object and ss a Base64 or percent-encoded userinfo. The
 * helpers below are the decoders they share: percent decoding falls back to the raw text, while
 * Base64 decoding reports failure.
 */
#include <cmath>

#include "base/sha256.h"
#include "base/text.h"
#include "links/internal.h"

namespace borvanek::links {
namespace {

using model::ProxyNode;
using nlohmann::json;

base::Result<ProxyNode> Fail(std::string text) { return base::Fail(std::move(text)); }

bool HasNonSpace(std::string_view s) { return !base::TrimSpace(s).empty(); }

// The value of a query key; an absent key reads as the empty text.
const std::string& Get(const QueryMap& q, const std::string& key) {
  // A static empty string lets an absent key return a reference; a temporary would dangle.
  static const std::string kEmpty;
  auto it = q.find(key);
  return it == q.end() ? kEmpty : it->second;
}

// Cuts s at the first occurrence of c: s keeps the text before, the text after is returned.
std::optional<std::string_view> CutAfter(std::string_view& s, char c) {
  // Without c, s stays whole and nullopt tells an absent part from an empty one: "a#" gives an
  // empty fragment, "a" none.
  std::size_t at = s.find(c);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view after = s.substr(at + 1);
  s = s.substr(0, at);
  return after;
}

}  // namespace

base::Result<ProxyNode> Parse(std::string_view link) {
  std::string_view trimmed = base::TrimSpace(link);
  if (trimmed.empty()) return Fail("empty link");
  std::size_t sep = trimmed.find("://");
  if (sep == std::string_view::npos) return Fail("missing scheme separator");
  std::string_view scheme = trimmed.substr(0, sep);
  std::string lower = base::ToLower(scheme);
  std::string_view rest = trimmed.substr(sep + 3);

  base::Result<ProxyNode> node;
  if (lower == "vless" || lower == "trojan") {
    // This parser takes the whole trimmed link and sep rather than rest; both hysteria2 spellings
    // are stored under kHysteria2.
    node = parseUserHost(trimmed, sep, lower);
  } else if (lower == "hysteria2" || lower == "hy2") {
    node = parseUserHost(trimmed, sep, model::kHysteria2);
  } else if (lower == "vmess") {
    node = parseVMess(rest);
  } else if (lower == "ss") {
    node = parseShadowsocks(rest);
  } else {
    return Fail("unsupported scheme " + base::Quote(scheme));
  }
  if (!node) return node;
  node->ID = stableID(trimmed);
  return node;
}

std::string stableID(std::string_view trimmedLink) {
  base::Digest256 digest = base::SHA256(trimmedLink);
  // Only the first 12 of the 32 digest bytes are kept, which hex-encode to 24 characters.
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), 12));
}

base::Result<ProxyNode> parseUserHost(std::string_view link, std::size_t sep,
                                      std::string_view proto) {
  std::string_view rest = link.substr(sep + 3);
  // The fragment is cut first, so a '?' or '/' inside the name stays in the name; the query is cut
  // next, so a '/' in its values survives the path cut.
  std::optional<std::string_view> fragment = CutAfter(rest, '#');
  std::string_view query = CutAfter(rest, '?').value_or("");
  CutAfter(rest, '/');  // a path is ignored

  // The last '@' splits, so an '@' inside the credential stays with it: "u@x@h:1" gives userinfo
  // "u@x".
  std::size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return Fail("missing credential");
  std::string_view userinfo = rest.substr(0, at);
  std::string_view authority = rest.substr(at + 1);

  std::string_view host, portText;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail("bad IPv6 host");
    host = authority.substr(1, close - 1);
    // Without a colon after "]" the port is unreadable, even when digits follow the bracket:
    // the text from the bracket on is taken, which never reads as a number.
    std::string_view after = authority.substr(close + 1);
    portText = after.starts_with(':') ? after.substr(1) : authority.substr(close);
  } else {
    // With no colon, host takes the whole authority and portText stays empty.
    std::size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  std::optional<std::int64_t> port = base::ParseInt(portText);
  if (!port || host.empty()) return Fail("bad " + std::string(proto) + " authority");

  // Only the text before the first ':' of the userinfo is the credential: "id:extra@h:1" keeps
  // "id".
  std::string credential = decodeTwice(userinfo.substr(0, userinfo.find(':')));
  if (credential.empty()) return Fail("missing credential");

  QueryMap q = queryMap(query);
  ProxyNode node;
  std::string name = fragment ? decodeTwice(*fragment) : "";
  // The host names the server when the fragment is absent or only white space.
  node.Name = HasNonSpace(name) ? name : std::string(host);
  node.Proto = std::string(proto);
  node.Host = std::string(host);
  node.Port = *port;
  node.Credential = std::move(credential);
  node.Flow = Get(q, "flow");
  if (proto == model::kVLESS) {
    auto enc = q.find("encryption");
    // An absent encryption key means "none", while one present but empty stays empty; other
    // protocols leave Encryption untouched.
    node.Encryption = enc == q.end() ? "none" : enc->second;
  }
  node.Transport = transport(q);
  bool hy2 = proto == model::kHysteria2;
  node.Security = security(q, hy2 ? "tls" : "none");
  if (hy2 && node.Security.ServerName.empty()) node.Security.ServerName = node.Host;
  return node;
}

model::ProxyTransport transport(const QueryMap& q) {
  model::ProxyTransport t;
  t.Network = normalizeNetwork(Get(q, "type"));
  t.Path = Get(q, "path");
  t.Host = Get(q, "host");
  t.ServiceName = Get(q, "serviceName");
  t.HeaderType = Get(q, "headerType");
  t.KCPSeed = Get(q, "seed");
  // The same "mode" key means a multi-mode flag under grpc and a mode text under xhttp.
  if (t.Network == "grpc") t.GRPCMultiMode = Get(q, "mode") == "multi";
  if (t.Network == "xhttp") {
    t.XHTTPMode = Get(q, "mode");
    t.XHTTPExtra = Get(q, "extra");
  }
  return t;
}

model::ProxySecurity security(const QueryMap& q, std::string_view defaultKind) {
  model::ProxySecurity s;
  s.Kind = Get(q, "security");
  if (s.Kind.empty()) s.Kind = std::string(defaultKind);
  s.ServerName = Get(q, "sni");
  if (s.ServerName.empty()) s.ServerName = Get(q, "host");
  s.Fingerprint = Get(q, "fp");
  s.ALPN = splitList(Get(q, "alpn"));
  // Either key counts only as exactly "1"; "true" leaves it off.
  s.AllowInsecure = Get(q, "allowInsecure") == "1" || Get(q, "insecure") == "1";
  s.PublicKey = Get(q, "pbk");
  s.ShortID = Get(q, "sid");
  s.SpiderX = Get(q, "spx");
  s.ECHConfigList = Get(q, "ech");
  return s;
}

base::Result<ProxyNode> parseVMess(std::string_view rest) {
  std::string payload;
  json obj;
  // Parsing without exceptions yields a non-object on bad JSON, and obj stays null when Base64
  // fails, so both end in the one error below.
  if (decodeBase64(rest, payload)) obj = json::parse(payload, nullptr, false);
  if (!obj.is_object()) return Fail("vmess payload is not base64 JSON");
  auto find = [&](const char* key) -> const json* {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  };
  // null counts as absent: "scy": null gives "auto", while "scy": "" gives an empty method.
  auto present = [&](const char* key) {
    const json* v = find(key);
    return v != nullptr && !v->is_null();
  };

  ProxyNode node;
  node.Host = str(find("add"));
  // The port may be a JSON number or a numeric string; str turns a numeric "add" into text.
  if (node.Host.empty() || !intValue(find("port"), node.Port)) {
    return Fail("vmess missing add/port");
  }
  node.Credential = str(find("id"));
  if (node.Credential.empty()) return Fail("vmess missing id");
  std::string name = str(find("ps"));
  node.Name = HasNonSpace(name) ? name : node.Host;
  node.Proto = std::string(model::kVMess);
  node.Method = present("scy") ? str(find("scy")) : "auto";

  node.Transport.Network = normalizeNetwork(present("net") ? str(find("net")) : "tcp");
  node.Transport.Path = str(find("path"));
  node.Transport.Host = str(find("host"));
  node.Transport.ServiceName = node.Transport.Path;
  node.Transport.HeaderType = str(find("type"));

  std::string kind = base::ToLower(str(find("tls")));
  // The value is lower-cased first; anything but tls or reality, the empty text included, becomes
  // "none".
  node.Security.Kind = kind == "tls" || kind == "reality" ? kind : "none";
  node.Security.ServerName = str(find("sni"));
  if (node.Security.ServerName.empty()) node.Security.ServerName = node.Transport.Host;
  node.Security.Fingerprint = str(find("fp"));
  node.Security.ALPN = splitList(str(find("alpn")));
  return node;
}

base::Result<ProxyNode> parseShadowsocks(std::string_view rest) {
  std::optional<std::string_view> fragment = CutAfter(rest, '#');
  CutAfter(rest, '?');  // the query, plugin options included, is ignored

  ProxyNode node;
  std::string hostPort;
  std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    std::string userinfo;
    // Base64 of method:password, or the plain form, which share links percent-encode (the
    // Base64 keys of the 2022 methods hold "+", "/" and "="): decoded once.
    if (!decodeBase64(rest.substr(0, at), userinfo)) userinfo = decodeOnce(rest.substr(0, at));
    // The first colon splits, so a password may hold colons: "m:a:b" gives method "m" and
    // credential "a:b".
    std::size_t colon = userinfo.find(':');
    if (colon == std::string::npos) return Fail("ss userinfo not method:password");
    node.Method = userinfo.substr(0, colon);
    node.Credential = userinfo.substr(colon + 1);
    hostPort = std::string(rest.substr(at + 1));
  } else {
    std::string decoded;
    if (!decodeBase64(rest, decoded)) return Fail("ss legacy payload unreadable");
    // The legacy form is Base64 of method:password@host:port; the last '@' ends the password and
    // the first ':' ends the method, which must come before that '@'.
    std::size_t last = decoded.rfind('@');
    if (last == std::string::npos) return Fail("ss legacy payload unreadable");
    std::size_t colon = decoded.find(':');
    if (colon == std::string::npos || colon > last) return Fail("ss legacy payload unreadable");
    node.Method = decoded.substr(0, colon);
    // "m:p@w@h:1": last is 5 and colon 1, so the credential is "p@w" and hostPort "h:1".
    node.Credential = decoded.substr(colon + 1, last - colon - 1);
    hostPort = decoded.substr(last + 1);
  }
  auto hp = splitHostPort(hostPort);
  if (!hp) return std::unexpected(hp.error());

  std::string name = fragment ? decodeOnce(*fragment) : "";
  node.Name = HasNonSpace(name) ? name : hp->host;
  node.Proto = std::string(model::kShadowsocks);
  node.Host = hp->host;
  node.Port = hp->port;
  // ss links carry no transport or security settings of their own; these are fixed.
  node.Transport.Network = "raw";
  node.Security.Kind = "none";
  return node;
}

std::string normalizeNetwork(std::string_view network) {
  std::string n = base::ToLower(network);
  // An empty network means raw, and h2 and http fold into xhttp; other names pass through
  // lower-cased.
  if (n.empty() || n == "raw" || n == "tcp") return "raw";
  if (n == "h2" || n == "http") return "xhttp";
  return n;
}

QueryMap queryMap(std::string_view query) {
  QueryMap out;
  if (query.empty()) return out;
  for (std::string_view piece : base::Split(query, "&")) {
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    // Keys are decoded once and values twice; pieces without '=' are dropped and a repeated key
    // keeps its last value: "a=1&a=2" gives a=2.
    out[decodeOnce(piece.substr(0, eq))] = decodeTwice(piece.substr(eq + 1));
  }
  return out;
}

base::Result<HostPort> splitHostPort(std::string_view text) {
  // The last colon splits, so "[::1]:8388" gives host "[::1]" and port 8388.
  std::size_t colon = text.rfind(':');
  std::optional<std::int64_t> port;
  if (colon != std::string_view::npos) port = base::ParseInt(text.substr(colon + 1));
  if (!port) return base::Fail("bad host:port " + std::string(text));
  return HostPort{std::string(text.substr(0, colon)), *port};
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  // Blank and white-space-only items drop out: " h2, ,http/1.1" gives "h2" and "http/1.1".
  for (std::string_view piece : base::Split(text, ",")) {
    piece = base::TrimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

std::string decodeOnce(std::string_view text) {
  // When PercentDecode gives no value the text is kept as it came, so a stray '%' does not lose
  // it.
  return base::PercentDecode(text).value_or(std::string(text));
}

// The second pass undoes links encoded twice: "%2520" becomes "%20", then " ".
std::string decodeTwice(std::string_view text) { return decodeOnce(decodeOnce(text)); }

std::string str(const json* v) {
  if (v == nullptr) return "";
  if (v->is_string()) return v->get<std::string>();
  // Numbers become text through FormatDouble and booleans "1" or "0"; arrays and objects read as
  // empty.
  if (v->is_number()) return base::FormatDouble(v->get<double>());
  if (v->is_boolean()) return v->get<bool>() ? "1" : "0";
  return "";
}

bool intValue(const json* v, std::int64_t& out) {
  if (v == nullptr) return false;
  if (v->is_number()) {
    // Fractions are cut toward zero, so 443.9 gives 443; the upper bound is exclusive because 2^63
    // does not fit in int64.
    double d = std::trunc(v->get<double>());
    // Outside the 64-bit range there is no truthful integer: treat it as invalid.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
    out = static_cast<std::int64_t>(d);
    return true;
  }
  if (v->is_string()) {
    auto n = base::ParseInt(v->get_ref<const std::string&>());
    if (!n) return false;
    out = *n;
    return true;
  }
  return false;
}

bool decodeBase64(std::string_view text, std::string& out) {
  // Empty text and any white space fail before decoding is tried.
  if (text.empty() || base::ContainsSpace(text)) return false;
  std::string s(text);
  for (char& c : s) {
    // The URL-safe characters '-' and '_' are mapped to the standard '+' and '/'.
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s += '=';
  auto decoded = base::DecodeBase64Std(s);
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
}

}  // namespace borvanek::links
