/*
 * Parses and formats IP addresses and CIDR prefixes. An Address keeps sixteen bytes and a v6 flag;
 * IPv4 uses the first four, most significant first. Parsing is strict: dotted decimal without
 * leading zeros, and IPv6 groups with at most one "::" and an optional dotted tail. ParsePrefix
 * clears host bits, which is what lets Prefix::Contains compare the last partial byte against the
 * stored byte directly.
 */
#include "engine/config/address.h"

#include <cstdio>

namespace borvanek::engine::config {

// Most significant byte first: 0xC0A80001 gives 192, 168, 0, 1.
Address Address::V4(std::uint32_t v) {
  Address a;
  a.bytes[0] = static_cast<std::uint8_t>(v >> 24);
  a.bytes[1] = static_cast<std::uint8_t>(v >> 16);
  a.bytes[2] = static_cast<std::uint8_t>(v >> 8);
  a.bytes[3] = static_cast<std::uint8_t>(v);
  return a;
}

Address Address::V4(std::span<const std::uint8_t, 4> b) {
  Address a;
  for (int i = 0; i < 4; ++i) a.bytes[i] = b[i];
  return a;
}

Address Address::V6(std::span<const std::uint8_t, 16> b) {
  Address a;
  a.v6 = true;
  for (int i = 0; i < 16; ++i) a.bytes[i] = b[i];
  return a;
}

// The inverse of V4 from an integer, so V4(x).V4Value() is x.
std::uint32_t Address::V4Value() const {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict dotted decimal: four parts 0..255, no leading zeros, nothing else.
std::optional<std::uint32_t> ParseV4(std::string_view s) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    // Each part must start with a digit, so empty parts ("1..2"), signs and a trailing dot fail
    // here.
    if (i >= s.size() || !IsDigit(s[i])) return std::nullopt;
    std::size_t start = i;
    unsigned part = 0;
    while (i < s.size() && IsDigit(s[i])) {
      part = part * 10 + static_cast<unsigned>(s[i] - '0');
      // Rejecting as soon as a part passes 255 keeps part from ever overflowing: "256" fails on
      // its third digit.
      if (part > 255) return std::nullopt;
      ++i;
    }
    // A lone "0" is allowed, but "01" is not.
    if (i - start > 1 && s[start] == '0') return std::nullopt;
    value = (value << 8) | part;
    ++parts;
    if (parts == 4) break;
    if (i >= s.size() || s[i] != '.') return std::nullopt;
    ++i;
  }
  // Text after the fourth part, such as ".5" in "1.2.3.4.5", fails.
  if (i != s.size()) return std::nullopt;
  return value;
}

std::optional<std::array<std::uint8_t, 16>> ParseV6(std::string_view s) {
  std::array<std::uint16_t, 8> groups{};
  int count = 0;
  int gap = -1;  // index in groups where "::" stands
  std::size_t i = 0;
  // The shortest valid form is "::", two characters.
  if (s.size() < 2) return std::nullopt;
  if (s[0] == ':') {
    if (s[1] != ':') return std::nullopt;
    gap = 0;
    i = 2;
    // "::" alone is the all-zero address.
    if (i == s.size()) {
      return std::array<std::uint8_t, 16>{};
    }
  }
  while (i < s.size()) {
    // A ninth group is never allowed, even where "::" appears.
    if (count == 8) return std::nullopt;
    // An embedded IPv4 tail takes the last two groups.
    std::size_t end = s.find(':', i);
    std::string_view piece = s.substr(i, end == std::string_view::npos ? s.size() - i : end - i);
    if (piece.find('.') != std::string_view::npos) {
      // The dotted tail must be the last piece and needs two free groups, so at most six groups
      // may precede it.
      if (end != std::string_view::npos || count > 6) return std::nullopt;
      auto v4 = ParseV4(piece);
      if (!v4) return std::nullopt;
      groups[count++] = static_cast<std::uint16_t>(*v4 >> 16);
      groups[count++] = static_cast<std::uint16_t>(*v4 & 0xffff);
      i = s.size();
      break;
    }
    if (piece.empty() || piece.size() > 4) return std::nullopt;
    unsigned g = 0;
    for (char c : piece) {
      int h = HexValue(c);
      if (h < 0) return std::nullopt;
      g = g * 16 + static_cast<unsigned>(h);
    }
    groups[count++] = static_cast<std::uint16_t>(g);
    if (end == std::string_view::npos) {
      i = s.size();
      break;
    }
    i = end + 1;
    // gap records how many groups came before the "::"; a second "::" fails.
    if (i < s.size() && s[i] == ':') {
      if (gap >= 0) return std::nullopt;
      gap = count;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return std::nullopt;  // a trailing single ':'
    }
  }
  if (gap < 0 && count != 8) return std::nullopt;
  // Eight groups plus "::" would leave "::" standing for nothing.
  if (gap >= 0 && count == 8) return std::nullopt;  // "::" must stand for at least one group
  std::array<std::uint16_t, 8> full{};
  if (gap < 0) {
    full = groups;
  } else {
    // The groups after the gap move to the end: "2001:db8::1" gives groups 2001, db8, 1 with gap
    // 2, so tail 1 places 1 in full[7] and zeros fill full[2] to full[6].
    int tail = count - gap;
    for (int k = 0; k < gap; ++k) full[k] = groups[k];
    for (int k = 0; k < tail; ++k) full[8 - tail + k] = groups[gap + k];
  }
  std::array<std::uint8_t, 16> out{};
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<std::uint8_t>(full[k] >> 8);
    out[2 * k + 1] = static_cast<std::uint8_t>(full[k]);
  }
  return out;
}

}  // namespace

std::optional<Address> ParseAddress(std::string_view text) {
  if (text.find(':') != std::string_view::npos) {
    auto b = ParseV6(text);
    if (!b) return std::nullopt;
    return Address::V6(*b);
  }
  auto v = ParseV4(text);
  if (!v) return std::nullopt;
  return Address::V4(*v);
}

// IPv6 comes out in lower-case hex without leading zeros, so a single zero group prints as "0".
std::string FormatAddress(const Address& a) {
  char buf[64];
  if (a.IsV4()) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]);
    return buf;
  }
  std::uint16_t g[8];
  for (int k = 0; k < 8; ++k)
    g[k] = static_cast<std::uint16_t>(a.bytes[2 * k] << 8 | a.bytes[2 * k + 1]);
  // The longest run of two or more zero groups becomes "::" (the first such run on a tie).
  int best = -1, bestLen = 0;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int j = k;
    while (j < 8 && g[j] == 0) ++j;
    // A single zero group is never compressed, and the strict comparison keeps the first run on a
    // tie.
    if (j - k > bestLen && j - k >= 2) {
      best = k;
      bestLen = j - k;
    }
    k = j;
  }
  std::string out;
  for (int k = 0; k < 8; ++k) {
    // After "::" the loop skips the rest of the run; the next group follows directly because out
    // already ends in ':', giving "2001:db8::1" and "::1".
    if (k == best) {
      out += "::";
      k += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[k]);
    out += buf;
  }
  return out;
}

// Addresses of different families never match. For a /20, two whole bytes must match and the third
// is compared under mask 0xF0.
bool Prefix::Contains(const Address& a) const {
  if (a.v6 != address.v6) return false;
  int full = length / 8;
  for (int i = 0; i < full; ++i) {
    if (a.bytes[i] != address.bytes[i]) return false;
  }
  int rest = length % 8;
  if (rest == 0) return true;
  std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  // The stored byte is compared unmasked, which holds only when its host bits are zero, as
  // ParsePrefix leaves them.
  return (a.bytes[full] & mask) == address.bytes[full];
}

std::optional<Prefix> ParsePrefix(std::string_view text) {
  std::size_t slash = text.find('/');
  // substr with npos takes the whole text, so an address without a slash becomes a full-length
  // prefix.
  auto addr = ParseAddress(text.substr(0, slash));
  if (!addr) return std::nullopt;
  Prefix p{*addr, addr->BitLength()};
  if (slash != std::string_view::npos) {
    std::string_view len = text.substr(slash + 1);
    // The length must be one to three digits, with no leading zero, and not above the family's bit
    // count: 33 fails for IPv4 and 129 for IPv6.
    if (len.empty() || len.size() > 3) return std::nullopt;
    int n = 0;
    for (char c : len) {
      if (!IsDigit(c)) return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (len.size() > 1 && len[0] == '0') return std::nullopt;
    if (n > addr->BitLength()) return std::nullopt;
    p.length = n;
  }
  // Clear the host bits.
  for (int bit = p.length; bit < p.address.BitLength(); ++bit) {
    p.address.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
  }
  return p;
}

// Prints the address with its host bits already cleared, then "/" and the length.
std::string FormatPrefix(const Prefix& p) {
  return FormatAddress(p.address) + "/" + std::to_string(p.length);
}

}  // namespace borvanek::engine::config
