// A strict URL reader: what the user pastes, the key servers' addresses and a "support-url"
// header all go through it, so that "is this a link?" has one answer everywhere.
#include <cstdint>

#include "base/text.h"
#include "subscription/internal.h"

namespace borvanek::subscription {
namespace {

// Unescape applies extra rules only for kHost and kZone; kPath, kUserPassword and kFragment share
// the same handling, where only the form of each percent escape is checked.
enum class Mode { kHost, kZone, kPath, kUserPassword, kFragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character that already passed IsHex; anything that is not a digit or a lower-case
// letter is read as an upper-case hex letter.
int Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether c must be escaped in a host (the only mode where an unescaped character is an error).
bool HostNeedsEscape(unsigned char c) {
  // Letters, digits, the sub-delimiters, ':', '[', ']', '<', '>', '"' and the unreserved marks may
  // stand bare; anything else, such as space, '/', '@' or '%', returns true.
  if (IsAlnum(c)) return false;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    default:
      return true;
  }
}

// Percent-decodes s. In a host, escapes stand only for non-ASCII bytes (or "%25" before a zone)
// and characters outside the host's set are errors.
std::optional<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Needs two hex digits after '%': "ab%4" fails because i + 2 reaches the end.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
      int v = Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]);
      bool pct25 = s.substr(i, 3) == "%25";
      // A host escape with a high nibble below 8 decodes to ASCII and is rejected unless it is
      // "%25": "%41" fails, while "%C3" is kept as a raw byte.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && !pct25) return std::nullopt;
      // Inside a zone the decoded byte must be a legal host character or a space, so "%25eth0"
      // passes and "%2F" fails.
      if (mode == Mode::kZone && !pct25 && v != ' ' &&
          HostNeedsEscape(static_cast<unsigned char>(v)))
        return std::nullopt;
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    // Bare ASCII outside the host set is an error in a host or zone; raw bytes from 0x80 up, as in
    // UTF-8 names, pass.
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && HostNeedsEscape(c))
      return std::nullopt;
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

// Accepts "" or ':' followed only by digits, which includes a lone ":"; the number's range is not
// checked, so ":99999" passes.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// '%' and '@' are allowed here; parseURL separately checks that the escapes are well formed.
bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Returns the host decoded but keeps any port and brackets. With a zone such as
// "[fe80::1%25eth0]:80", the text is split into "[fe80::1", "%25eth0" and "]:80", each part is
// decoded under its own mode, and the result is "[fe80::1%eth0]:80".
std::optional<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!ValidOptionalPort(host.substr(close + 1))) return std::nullopt;
    std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto a = Unescape(host.substr(0, zone), Mode::kHost);
      auto b = Unescape(host.substr(zone, close - zone), Mode::kZone);
      auto c = Unescape(host.substr(close), Mode::kHost);
      if (!a || !b || !c) return std::nullopt;
      return *a + *b + *c;
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // Without brackets the last colon has to start a port, so "a:b" is rejected.
    if (!ValidOptionalPort(host.substr(colon))) return std::nullopt;
  }
  // Bracketed hosts without a zone also end up here.
  return Unescape(host, Mode::kHost);
}

// Splits "scheme:rest"; no scheme when the text does not start with one.
bool SplitScheme(std::string_view text, std::string_view& scheme, std::string_view& rest) {
  scheme = {};
  rest = text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return true;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;  // missing scheme
      scheme = text.substr(0, i);
      rest = text.substr(i + 1);
    }
    return true;
  }
  return true;
}

// Bytes that cannot stand in a request target as they are.
bool NeedsRequestEscape(unsigned char c) {
  // Control bytes, space, DEL and every byte from 0x80 up are escaped along with the listed marks.
  if (c <= 0x20 || c >= 0x7f) return true;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
    case '#':
      return true;
    default:
      return false;
  }
}

// '%' itself is copied unchanged, so existing escapes survive. A space becomes "%20" and a UTF-8
// byte 0xD0 becomes "%D0".
void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (NeedsRequestEscape(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  // The port is stripped only if the text after the last colon is a valid port: in "[::1]" the
  // tail ":1]" is not one, so "[::1]" only loses its brackets and becomes "::1".
  if (std::size_t colon = h.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  std::size_t colon = h.rfind(':');
  if (colon == std::string_view::npos || !ValidOptionalPort(h.substr(colon))) return "";
  // A colon that comes before the first ']' lies inside an IPv6 literal and is not a port
  // separator.
  if (h.starts_with('[') && h.find(']') > colon) return "";
  return std::string(h.substr(colon + 1));
}

std::optional<URL> parseURL(std::string_view text) {
  for (unsigned char c : text) {
    // Control bytes and DEL are rejected, but spaces and non-ASCII bytes are accepted and escaped
    // later by requestURL.
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  URL u;
  std::string_view fragment;
  bool hasFragment = false;
  if (std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    fragment = text.substr(hash + 1);
    hasFragment = true;
    text = text.substr(0, hash);
  }
  std::string_view scheme, rest;
  if (!SplitScheme(text, scheme, rest)) return std::nullopt;
  u.scheme = base::AsciiLower(scheme);

  // A lone trailing '?' and the general split both leave rawQuery empty with hasQuery set; the
  // query starts at the first '?'.
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
    u.hasQuery = true;
  } else if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    u.hasQuery = true;
    rest = rest.substr(0, q);
  }

  // With a scheme and no leading '/', everything left is opaque (for example "mailto:x@y" gives
  // "x@y") and no path is parsed.
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      rest = {};
    } else if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return std::nullopt;  // a colon in the first segment would read as a scheme
    }
  }
  // "//" starts an authority whenever there is a scheme; without one, "///x" is read as a path.
  if (u.opaque.empty() && rest.starts_with("//") &&
      (!u.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    u.hasAuthority = true;
    std::size_t at = authority.rfind('@');
    auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return std::nullopt;
    u.host = std::move(*host);
    if (at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      if (!ValidUserinfo(info) || !Unescape(info, Mode::kUserPassword)) return std::nullopt;
      // Userinfo is stored as written, not decoded.
      u.userinfo = std::string(info);
    }
  }
  if (u.opaque.empty()) {
    auto path = Unescape(rest, Mode::kPath);
    if (!path) return std::nullopt;
    // rawPath keeps the escapes as written for requestURL, while path holds the decoded form.
    u.rawPath = std::string(rest);
    u.path = std::move(*path);
  }
  if (hasFragment) {
    auto frag = Unescape(fragment, Mode::kFragment);
    if (!frag) return std::nullopt;
    u.fragment = std::move(*frag);
  }
  return u;
}

std::optional<std::string> requestURL(std::string_view text) {
  auto u = parseURL(text);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname().empty()) {
    return std::nullopt;
  }
  std::string out = u->scheme + "://";
  if (!u->userinfo.empty()) out += u->userinfo + "@";
  std::string host = u->Hostname();
  if (u->host.starts_with('[')) {
    out += "[" + host + "]";
  } else {
    out += host;  // a non-ASCII name goes to the client as UTF-8, which converts it (IDNA)
  }
  // A bare trailing colon yields an empty port, which is omitted here.
  if (std::string port = u->Port(); !port.empty()) out += ":" + port;
  AppendEscaped(out, u->rawPath.empty() ? "/" : u->rawPath);
  if (!u->rawQuery.empty()) {
    out += "?";
    AppendEscaped(out, u->rawQuery);
  }
  return out;
}

}  // namespace borvanek::subscription
