/*
 * Implements the UTF-8 and text helpers. DecodeRune is the single decoder: every per-rune loop
 * (decoding, counting, case mapping, trimming, quoting) calls it at a byte offset and advances by
 * its size, and AppendUTF8 is the single encoder back to bytes. Unicode class and case queries
 * binary-search sorted tables from unicode_tables.inc through InRanges and MapCase. Base64,
 * percent-decoding and integer parsing work on bytes and report bad input with an empty optional,
 * never partial output.
 */
#include "base/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace borvanek::base {
namespace {

// An inclusive code point range. Each table is sorted by lo without overlaps, which InRanges
// relies on.
struct RuneRange {
  char32_t lo, hi;
};
// Maps first, first + stride, first + 2·stride up to last by adding delta. A stride of 2 lets one
// run cover alternating pairs such as Ā/ā, where the other half must stay unchanged.
struct CaseRun {
  char32_t first, last;
  int stride;
  int delta;
};

#include "base/unicode_tables.inc"

template <std::size_t N>
bool InRanges(const RuneRange (&table)[N], char32_t r) {
  auto it = std::upper_bound(std::begin(table), std::end(table), r,
                             [](char32_t v, const RuneRange& x) { return v < x.lo; });
  return it != std::begin(table) && r <= std::prev(it)->hi;
}

// The run before upper_bound's result starts at or below r, so r - run.first never underflows. The
// stride test leaves off-phase points unchanged, and the sum goes through int64 because delta can
// be negative.
template <std::size_t N>
char32_t MapCase(const CaseRun (&table)[N], char32_t r) {
  auto it = std::upper_bound(std::begin(table), std::end(table), r,
                             [](char32_t v, const CaseRun& x) { return v < x.first; });
  if (it == std::begin(table)) return r;
  const CaseRun& run = *std::prev(it);
  if (r > run.last || (r - run.first) % run.stride != 0) return r;
  return static_cast<char32_t>(static_cast<std::int64_t>(r) + run.delta);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs each three bytes into 24 bits and emits four 6-bit alphabet indexes, most significant
// first. For "f" (0x66) the tail gives v = 0x660000, indexes 25 and 32, "Zg", then "==" when
// padding.
std::string Encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest > 0) {
    std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

}  // namespace

// pos must not exceed s.size(). At the end the result has size 0, the only zero size, so callers
// loop while pos < size. Only lead bytes C2–DF, E0–EF and F0–F4 are accepted, and the r checks
// reject the remaining overlongs, surrogates and values past 10FFFF. For "Ж" (D0 96): (0x10 << 6)
// | 0x16 = 0x416.
Decoded DecodeRune(std::string_view s, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  std::size_t n = s.size() - pos;
  if (n == 0) return {kReplacementChar, 0};
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](std::size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>((c0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (cont(1) && cont(2)) {
      char32_t r = (c0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F);
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    }
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      char32_t r = (c0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F);
      if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
    }
  }
  // A failure consumes one byte, so the next call resynchronises at the following byte. A
  // truncated E2 82 yields two replacements.
  return {kReplacementChar, 1};
}

std::u32string DecodeUTF8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = DecodeRune(s, i);
    out += d.rune;
    i += d.size;
  }
  return out;
}

void AppendUTF8(std::string& out, char32_t r) {
  // Values outside Unicode or in the surrogate block become U+FFFD, so the output is valid UTF-8.
  // For € (0x20AC) the three-byte branch writes E2 82 AC.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string EncodeUTF8(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) AppendUTF8(out, r);
  return out;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).size;
  return n;
}

bool IsSpace(char32_t r) { return InRanges(kSpaceRanges, r); }
bool IsLetter(char32_t r) { return InRanges(kLetterRanges, r); }
bool IsDigit(char32_t r) { return InRanges(kDigitRanges, r); }
char32_t ToLower(char32_t r) { return MapCase(kToLower, r); }
char32_t ToUpper(char32_t r) { return MapCase(kToUpper, r); }

// Maps one rune at a time with the one-to-one tables, so the byte length can change, and invalid
// bytes come out as the three bytes of U+FFFD.
std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = DecodeRune(s, i);
    AppendUTF8(out, ToLower(d.rune));
    i += d.size;
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = DecodeRune(s, i);
    AppendUTF8(out, ToUpper(d.rune));
    i += d.size;
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    Decoded d = DecodeRune(s, begin);
    if (!IsSpace(d.rune)) break;
    begin += d.size;
  }
  // Scan forward and remember where the last non-space rune ended: UTF-8 is not safely
  // decodable backwards when it holds invalid bytes.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    Decoded d = DecodeRune(s, i);
    i += d.size;
    // end moves past each non-space rune, so after the loop it marks the end of the last one. For
    // all-space input it stays at begin, giving an empty view.
    if (!IsSpace(d.rune)) end = i;
  }
  return s.substr(begin, end - begin);
}

bool ContainsSpace(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = DecodeRune(s, i);
    if (IsSpace(d.rune)) return true;
    i += d.size;
  }
  return false;
}

// Pieces are views into s. The remainder after the last separator is always pushed, so n
// separators give n + 1 pieces, empty ones included.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  out.push_back(s.substr(start));
  return out;
}

std::string EncodeBase64(std::string_view bytes) { return Encode64(bytes, kStdAlphabet, true); }
std::string EncodeBase64URL(std::string_view bytes) { return Encode64(bytes, kURLAlphabet, true); }
std::string EncodeBase64RawURL(std::string_view bytes) {
  return Encode64(bytes, kURLAlphabet, false);
}

std::optional<std::string> DecodeBase64Std(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Maps each byte to its 6-bit value or -1. It is built once on the first call, and C++ makes
  // that function-local initialisation thread-safe.
  static const std::array<signed char, 256> values = [] {
    std::array<signed char, 256> v{};
    v.fill(-1);
    for (int i = 0; i < 64; ++i)
      v[static_cast<unsigned char>(kStdAlphabet[i])] = static_cast<signed char>(i);
    return v;
  }();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int q[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding only at the end of the last quantum, and at most two characters.
        if (i + 4 != text.size() || k < 2) return std::nullopt;
        ++pad;
        q[k] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;
      q[k] = values[static_cast<unsigned char>(c)];
      if (q[k] < 0) return std::nullopt;
    }
    // Padded positions count as zero, and the pad count decides how many of the three bytes are
    // real. "Zg==" gives v = 0x660000, and only its top byte, 'f', is kept.
    std::uint32_t v = q[0] << 18 | q[1] << 12 | q[2] << 6 | q[3];
    out += static_cast<char>(v >> 16 & 0xFF);
    if (pad < 2) out += static_cast<char>(v >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both hex digits must follow the '%'. For "%2", i + 2 equals the size, so the text is
    // rejected.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = HexValue(text[i + 1]);
    int lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

std::optional<std::int64_t> ParseInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate toward the sign so that the most negative value is representable.
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (negative) {
      // Checks before multiplying that v * 10 - digit stays at or above INT64_MIN. Division
      // truncates toward zero, so for "-9223372036854775808" the last step finds v equal to
      // (INT64_MIN + 8) / 10 and lands exactly on INT64_MIN.
      if (v < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
      v = v * 10 - digit;
    } else {
      if (v > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
      v = v * 10 + digit;
    }
  }
  return v;
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = DecodeRune(s, i);
    char32_t r = d.rune;
    // Only a one-byte decode can be invalid input. A genuine U+FFFD in the text takes three bytes
    // and is handled below.
    if (r == kReplacementChar && d.size == 1) {
      // An invalid byte, not a real U+FFFD.
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      i += d.size;
      continue;
    }
    i += d.size;
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (r == ' ' || InRanges(kGraphicRanges, r)) {
      AppendUTF8(out, r);
    } else if (r < 0x80) {
      out += "\\x";
      out += kHex[r >> 4];
      out += kHex[r & 15];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[r >> shift & 15];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += kHex[r >> shift & 15];
    }
  }
  out += '"';
  return out;
}

std::string FormatDouble(double v) {
  // The fixed format without a precision is the shortest text that reads back exactly.
  std::array<char, 400> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf.data(), end);
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace borvanek::base
