// Text helpers over UTF-8: decoding to code points, Unicode classes, simple case mapping,
// trimming, Base64 and percent-decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace borvanek::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One decoded code point and the number of bytes it took. Invalid or truncated sequences,
// overlong forms and surrogates decode as U+FFFD taking one byte, so decoding always advances.
struct Decoded {
  char32_t rune;
  std::size_t size;
};
Decoded DecodeRune(std::string_view s, std::size_t pos = 0);

// Every code point of s, invalid bytes as U+FFFD.
std::u32string DecodeUTF8(std::string_view s);
void AppendUTF8(std::string& out, char32_t rune);
std::string EncodeUTF8(std::u32string_view runes);
// Number of code points in s (invalid bytes count one each).
std::size_t RuneCount(std::string_view s);

// Unicode classes: White_Space, general category L*, decimal digit (Nd).
bool IsSpace(char32_t r);
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);

// Simple (one-to-one) case mappings from UnicodeData.
char32_t ToLower(char32_t r);
char32_t ToUpper(char32_t r);
// Whole-text mappings; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// ASCII-only lower-casing, for protocol words.
std::string AsciiLower(std::string_view s);

// Removes Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);
bool ContainsSpace(std::string_view s);

// Splits at every occurrence of sep (an empty text gives one empty piece).
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

// Base64. Decoding is strict: the alphabet must match, padding must be complete.
std::string EncodeBase64(std::string_view bytes);                   // standard, padded
std::string EncodeBase64URL(std::string_view bytes);                // URL-safe, padded
std::string EncodeBase64RawURL(std::string_view bytes);             // URL-safe, no padding
std::optional<std::string> DecodeBase64Std(std::string_view text);  // standard, padded

// Replaces every "%XX" (two hex digits, either case) with its byte; "+" stays. Returns nothing
// when the text holds a malformed escape.
std::optional<std::string> PercentDecode(std::string_view text);

// Decimal integer: optional sign, then digits only, within int64.
std::optional<std::int64_t> ParseInt(std::string_view text);

// Go-style %q quoting: double quotes, backslash escapes for quotes, backslashes and
// non-printable characters.
std::string Quote(std::string_view s);

// Shortest decimal text that reads back to the same double, never with an exponent.
std::string FormatDouble(double v);

std::string HexLower(std::string_view bytes);

}  // namespace borvanek::base
