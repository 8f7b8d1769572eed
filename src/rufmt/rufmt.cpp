/*
 * Turns byte counts, durations, dates and plan data into Russian display text. Bytes splits off
 * the sign and hands the magnitude to magnitude(), which picks a binary unit, rounds with roundTo
 * and groups the integer part with groupThousands. Dates are converted to local civil time, and
 * the month number indexes one of two name tables. Traffic and Expiry build the plan summary from
 * these and return an empty text when a field they need is absent.
 */
#include "rufmt/rufmt.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "base/text.h"
#include "rufmt/internal.h"

namespace borvanek::rufmt {
namespace {

constexpr std::string_view kNoBreakSpace = "\u00A0";
constexpr std::string_view kNarrowNoBreakSpace = "\u202F";
constexpr std::string_view kMinusSign = "\u2212";

constexpr std::array<std::string_view, 5> kUnits = {"кБ", "МБ", "ГБ", "ТБ", "ПБ"};
// kDecimals[i] is the number of decimals shown for kUnits[i]: whole kilobytes, one decimal for
// megabytes, two from gigabytes up.
constexpr std::array<int, 5> kDecimals = {0, 1, 2, 2, 2};

constexpr std::array<std::string_view, 12> kGenitiveMonths = {
    "января", "февраля", "марта",    "апреля",  "мая",    "июня",
    "июля",   "августа", "сентября", "октября", "ноября", "декабря"};
constexpr std::array<std::string_view, 12> kShortMonths = {"янв.",  "февр.", "мар.",  "апр.",
                                                           "мая",   "июн.",  "июл.",  "авг.",
                                                           "сент.", "окт.",  "нояб.", "дек."};

// The text of a non-negative count; the magnitude of INT64_MIN fits in the unsigned type.
std::string magnitude(std::uint64_t n) {
  // Zero is written in kilobytes, while 1 to 1023 are written in bytes.
  if (n == 0) return "0 кБ";
  if (n < 1024) return groupThousands(std::to_string(n)) + " байт";
  double x = static_cast<double>(n) / 1024;
  std::size_t unit = 0;
  // The unit + 1 bound stops at the last unit, so past petabytes the number simply grows: 2^60
  // bytes is "1 024 ПБ". Example: 1572864 / 1024 = 1536, then / 1024 = 1.5 with unit 1 (МБ).
  while (x >= 1024 && unit + 1 < kUnits.size()) {
    x /= 1024;
    ++unit;
  }
  int decimals = kDecimals[unit];
  char buf[64];
  // Rounding comes before snprintf so that halves go away from zero. A value can round up to 1024
  // without moving to the next unit: 1048535 bytes is 1023.96 kB, which is shown as "1 024 кБ".
  std::snprintf(buf, sizeof buf, "%.*f", decimals, roundTo(decimals, x));
  std::string text = buf;
  std::string fraction;
  // Trailing zeros are dropped and a comma becomes the decimal separator, so 10.00 gives "10" and
  // 1.50 gives "1,5".
  if (auto point = text.find('.'); point != std::string::npos) {
    fraction = text.substr(point + 1);
    text.resize(point);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  }
  std::string out = groupThousands(text);
  if (!fraction.empty()) out += "," + fraction;
  out += " ";
  out += kUnits[unit];
  return out;
}

const char* month(const std::array<std::string_view, 12>& names, int m) {
  // m is expected to lie in 1..12 and indexes the table directly. data() works with %s because
  // each entry views a whole string literal, and a literal ends in a NUL.
  return names[static_cast<std::size_t>(m - 1)].data();
}

}  // namespace

double roundTo(int decimals, double x) {
  double scale = std::pow(10.0, decimals);
  // std::round rounds halves away from zero, so roundTo(0, 2.5) is 3 and roundTo(1, 1.25) is 1.3.
  return std::round(x * scale) / scale;
}

std::string groupThousands(std::string_view digits) {
  // Groups are counted in code points, not bytes, so a multi-byte character counts as one place.
  std::u32string runes = base::DecodeUTF8(digits);
  if (runes.size() < 4) return std::string(digits);
  std::string out;
  for (std::size_t i = 0; i < runes.size(); ++i) {
    // Example: "1234567" has 7 runes, so a separator goes before i = 1 (6 left) and before i = 4
    // (3 left), giving "1 234 567".
    if (i > 0 && (runes.size() - i) % 3 == 0) out += kNoBreakSpace;
    base::AppendUTF8(out, runes[i]);
  }
  return out;
}

std::string Bytes(std::int64_t n) {
  if (n >= 0) return magnitude(static_cast<std::uint64_t>(n));
  // Two's complement: the magnitude of any negative int64, INT64_MIN included.
  std::uint64_t abs = ~static_cast<std::uint64_t>(n) + 1;
  return std::string(kMinusSign) + magnitude(abs);
}

std::string LongDate(const base::Time& t) {
  base::Civil c = base::ToCivil(base::InLocal(t));
  char buf[96];
  std::snprintf(buf, sizeof buf, "%d %s %d%sг.", c.day, month(kGenitiveMonths, c.month), c.year,
                kNarrowNoBreakSpace.data());
  return buf;
}

std::string ShortDateTime(const base::Time& t) {
  base::Civil c = base::ToCivil(base::InLocal(t));
  char buf[96];
  std::snprintf(buf, sizeof buf, "%d %s %d%sг., %d:%02d", c.day, month(kShortMonths, c.month),
                c.year, kNarrowNoBreakSpace.data(), c.hour, c.minute);
  return buf;
}

std::string Traffic(const std::optional<model::SubscriptionInfo>& info) {
  if (!info || !info->UsedBytes) return "";
  if (!info->TotalBytes) return Bytes(*info->UsedBytes) + " \u00B7 безлимит";
  return Bytes(*info->UsedBytes) + " из " + Bytes(*info->TotalBytes);
}

std::string Expiry(const std::optional<model::SubscriptionInfo>& info, const base::Time& now) {
  if (!info || !info->ExpiresAt) return "";
  if (model::IsExpired(info, now)) return "Срок истёк " + LongDate(*info->ExpiresAt);
  return "Действует до " + LongDate(*info->ExpiresAt);
}

std::string Expiry(const std::optional<model::SubscriptionInfo>& info) {
  return Expiry(info, base::Now());
}

}  // namespace borvanek::rufmt

namespace borvanek::rufmt {

std::string Speed(std::int64_t bytesPerSecond) { return Bytes(bytesPerSecond) + "/с"; }

std::string Elapsed(std::int64_t seconds) {
  // Negative durations are clamped to zero. Hours do not wrap at 24, so 100 hours prints
  // "100:00:00".
  if (seconds < 0) seconds = 0;
  std::int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  char buf[48];
  if (h > 0) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(h),
                  static_cast<long long>(m), static_cast<long long>(s));
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(m),
                  static_cast<long long>(s));
  }
  return buf;
}

std::string Milliseconds(std::int64_t ms) {
  if (ms < 0) ms = 0;
  return groupThousands(std::to_string(ms)) + " мс";
}

}  // namespace borvanek::rufmt
