/*
 * Unit tests for text.h and the SHA-256 wrapper. Each case pairs an input with its exact expected
 * output, including the invalid-input and boundary cases the implementations handle specially.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/sha256.h"

namespace borvanek::base {
namespace {

TEST(UTF8, DecodesValidAndReplacesInvalidBytesOneByOne) {
  EXPECT_EQ(DecodeUTF8("aЖ€😀"), (std::u32string{U'a', U'Ж', U'€', U'😀'}));
  // Truncated sequence, lone continuation byte, overlong "/", encoded surrogate.
  EXPECT_EQ(DecodeUTF8("\xE2\x82"), (std::u32string{0xFFFD, 0xFFFD}));
  EXPECT_EQ(DecodeUTF8("\x80"), std::u32string{0xFFFD});
  // C0 is never accepted as a lead byte, so it and the lone AF each become one U+FFFD.
  EXPECT_EQ(DecodeUTF8("\xC0\xAF"), (std::u32string{0xFFFD, 0xFFFD}));
  // ED A0 80 decodes to D800, a surrogate, so the lead byte is rejected, and each following
  // continuation byte is then rejected on its own.
  EXPECT_EQ(DecodeUTF8("\xED\xA0\x80"), (std::u32string{0xFFFD, 0xFFFD, 0xFFFD}));
  EXPECT_EQ(RuneCount("Москва"), 6u);
  EXPECT_EQ(EncodeUTF8(U"Привет 🌍"), "Привет 🌍");
}

TEST(Unicode, Classes) {
  for (char32_t r :
       {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', char32_t{0x85}, char32_t{0xA0}, char32_t{0x1680},
        char32_t{0x2000}, char32_t{0x2028}, char32_t{0x202F}, char32_t{0x3000}}) {
    EXPECT_TRUE(IsSpace(r)) << std::hex << static_cast<unsigned>(r);
  }
  for (char32_t r : {U'a', U'_', char32_t{0x200B}, char32_t{0xFEFF}, U'0'}) {
    EXPECT_FALSE(IsSpace(r)) << std::hex << static_cast<unsigned>(r);
  }
  EXPECT_TRUE(IsLetter(U'Ё'));
  EXPECT_TRUE(IsLetter(U'中'));
  EXPECT_FALSE(IsLetter(U'1'));
  EXPECT_FALSE(IsLetter(char32_t{0x1F1F7}));  // regional indicator
  EXPECT_TRUE(IsDigit(U'٣'));
}

TEST(Unicode, SimpleCaseMapping) {
  // Simple mapping has no final-sigma rule, so every Σ lowers to σ. The title-case ǅ lowers like
  // its upper form.
  EXPECT_EQ(ToLower("VLESS Ёлка ǅ ΣΑΣ"), "vless ёлка ǆ σασ");
  EXPECT_EQ(ToUpper("привет ǆ ß"), "ПРИВЕТ Ǆ ß");  // ß has no simple upper case
  EXPECT_EQ(ToLower(U'Ā'), U'ā');                  // alternating Latin Extended pair
  EXPECT_EQ(ToLower(U'ā'), U'ā');
  // The invalid FF comes out as EF BF BD, the encoding of U+FFFD.
  EXPECT_EQ(ToLower("a\xFFZ"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(AsciiLower("HY2Ж"), "hy2Ж");
}

TEST(Text, TrimAndSplit) {
  EXPECT_EQ(TrimSpace("\u00A0 \t vless://x \r\n\u3000"), "vless://x");
  // An invalid byte is kept as content, not trimmed as space.
  EXPECT_EQ(TrimSpace(" \xFF "), "\xFF");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_TRUE(ContainsSpace("ab\u2028c"));
  EXPECT_FALSE(ContainsSpace("abc"));
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string_view>{""}));
}

TEST(Base64, EncodeAndStrictDecode) {
  struct Case {
    std::string plain, std, url, raw;
  } cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.plain), c.std);
    EXPECT_EQ(EncodeBase64URL(c.plain), c.url);
    EXPECT_EQ(EncodeBase64RawURL(c.plain), c.raw);
    EXPECT_EQ(DecodeBase64Std(c.std), c.plain);
  }
  // Rejected inputs: a length not a multiple of four (three cases), three pad characters, padding
  // before the last quantum, a URL-alphabet character, and a space.
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zm9v=", "Zg==Zg==", "Zm-v", "Zm9 "}) {
    EXPECT_FALSE(DecodeBase64Std(bad).has_value()) << bad;
  }
}

TEST(Percent, DecodesOrRejectsWhole) {
  EXPECT_EQ(PercentDecode("a%20b+c%2f%2F"), "a b+c//");
  EXPECT_EQ(PercentDecode("%252F"), "%2F");
  EXPECT_EQ(PercentDecode("%D0%9C"), "М");
  // Rejected inputs: a '%' at the end, only one digit, two non-hex digits, and a non-hex first
  // digit.
  for (std::string_view bad : {"50%", "%2", "%zz", "a%g1"}) {
    EXPECT_FALSE(PercentDecode(bad).has_value()) << bad;
  }
}

TEST(Numbers, ParseIntAndFormatDouble) {
  EXPECT_EQ(ParseInt("443"), 443);
  EXPECT_EQ(ParseInt("+7"), 7);
  EXPECT_EQ(ParseInt("-0"), 0);
  EXPECT_EQ(ParseInt("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseInt("-9223372036854775808"), INT64_MIN);
  // Rejected inputs: empty text, a sign alone, surrounding spaces, a fraction, one past INT64_MAX,
  // and a hex prefix.
  for (std::string_view bad : {"", "+", " 1", "1 ", "1.0", "9223372036854775808", "0x10"}) {
    EXPECT_FALSE(ParseInt(bad).has_value()) << bad;
  }
  EXPECT_EQ(FormatDouble(443), "443");
  EXPECT_EQ(FormatDouble(1.5), "1.5");
  EXPECT_EQ(FormatDouble(0.1), "0.1");
  // Large and tiny values stay in positional notation and never take an exponent.
  EXPECT_EQ(FormatDouble(1e21), "1000000000000000000000");
  EXPECT_EQ(FormatDouble(1e-7), "0.0000001");
  EXPECT_EQ(FormatDouble(-2.25), "-2.25");
}

TEST(Quote, EscapesLikeGo) {
  EXPECT_EQ(Quote("Socks"), "\"Socks\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // Control characters without a named escape, 01 and DEL, use \x.
  EXPECT_EQ(Quote("\n\t\x01\x7f"), "\"\\n\\t\\x01\\x7f\"");
  EXPECT_EQ(Quote("жук"), "\"жук\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  // A zero-width space is escaped, not written as its invisible bytes.
  EXPECT_EQ(Quote("\u200b"), "\"\\u200b\"");
}

// Compares the hex of each digest with fixed expected values. The cases include an empty input and
// a million-byte input that spans many blocks.
TEST(SHA256, KnownVectors) {
  auto hex = [](std::string_view s) {
    auto d = SHA256(s);
    return HexLower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  };
  EXPECT_EQ(hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace borvanek::base
