// The plan as the subscription server describes it in its response headers.
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "base/text.h"
#include "base/time.h"
#include "subscription/internal.h"

namespace borvanek::subscription {

namespace http {

const std::string* Find(const Headers& headers, std::string_view name) {
  std::string want = base::AsciiLower(name);
  for (const Header& h : headers) {
    if (base::AsciiLower(h.name) == want) return &h.value;
  }
  return nullptr;
}

}  // namespace http

namespace {

constexpr std::int64_t kInvalid = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kLastWritableSecond = 253402300799;  // 9999-12-31T23:59:59Z

bool EqualFold(std::string_view a, std::string_view b) { return base::AsciiLower(a) == b; }

// A decimal floating-point number: sign, digits with an optional point, an optional exponent;
// also "inf", "infinity" and "nan" in any case. A finite number too large for a double is no
// number at all; one too small reads as zero. Independent of the process locale.
std::optional<double> ParseFloat(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) return negative ? -kInf : kInf;
  if (EqualFold(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0, intDigits = 0, fracDigits = 0;
  while (i < body.size() && isDigit(body[i])) ++i, ++intDigits;
  std::string_view intPart = body.substr(0, i), fracPart;
  if (i < body.size() && body[i] == '.') {
    std::size_t start = ++i;
    while (i < body.size() && isDigit(body[i])) ++i, ++fracDigits;
    fracPart = body.substr(start, i - start);
  }
  if (intDigits + fracDigits == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool negExp = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) negExp = body[i++] == '-';
    std::size_t start = i;
    while (i < body.size() && isDigit(body[i])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    if (negExp) exponent = -exponent;
  }
  if (i != body.size()) return std::nullopt;

  double v = 0;
  auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small: tell them apart by the decimal magnitude of the first
    // significant digit.
    std::size_t lead = intPart.find_first_not_of('0');
    std::int64_t magnitude;
    if (lead != std::string_view::npos) {
      magnitude = static_cast<std::int64_t>(intPart.size() - lead) - 1 + exponent;
    } else {
      std::size_t fracLead = fracPart.find_first_not_of('0');
      if (fracLead == std::string_view::npos) return negative ? -0.0 : 0.0;
      magnitude = -static_cast<std::int64_t>(fracLead) - 1 + exponent;
    }
    if (magnitude >= 0) return std::nullopt;
    return negative ? -0.0 : 0.0;
  }
  if (ec != std::errc() || end != body.data() + body.size() || std::isinf(v)) return std::nullopt;
  return negative ? -v : v;
}

// Truncation toward zero; anything outside int64 (infinities and NaN included) is kInvalid.
std::int64_t Truncate(double v) {
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return kInvalid;
  return static_cast<std::int64_t>(v);
}

// Sums saturate: a wrapped sum would turn a huge count into a small or negative one.
std::int64_t AddSaturating(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return a > 0 ? std::numeric_limits<std::int64_t>::max() : kInvalid;
}

void ReadUserinfo(std::string_view value, model::SubscriptionInfo& info) {
  std::map<std::string, std::int64_t> fields;
  for (std::string_view piece : base::Split(value, ";")) {
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    auto number = ParseFloat(base::TrimSpace(piece.substr(eq + 1)));
    if (!number) continue;
    fields[base::AsciiLower(base::TrimSpace(piece.substr(0, eq)))] = Truncate(*number);
  }
  auto get = [&](const char* name) -> std::optional<std::int64_t> {
    auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return it->second;
  };
  auto upload = get("upload"), download = get("download"), total = get("total"),
       expire = get("expire");
  if (upload || download) info.UsedBytes = AddSaturating(upload.value_or(0), download.value_or(0));
  if (total && *total > 0) info.TotalBytes = *total;
  if (expire && *expire > 0) {
    // A date past the year 9999 cannot be written to the state file (and would make it
    // unreadable); such a plan has no end that anyone will see.
    base::Time at = base::FromUnix(*expire);
    if (*expire <= kLastWritableSecond && base::ToCivil(at).year <= 9999) info.ExpiresAt = at;
  }
}

std::string ReadTitle(std::string_view value) {
  if (value.starts_with("base64:")) {
    return base::DecodeBase64Std(value.substr(7)).value_or("");
  }
  return base::PercentDecode(value).value_or(std::string(value));
}

std::string ReadSupportURL(std::string_view value) {
  auto u = parseURL(value);
  // A link the window opens: web addresses only.
  if (!u || (u->scheme != "http" && u->scheme != "https")) return "";
  return std::string(value);
}

}  // namespace

model::SubscriptionInfo infoFromHeaders(const http::Headers& headers) {
  model::SubscriptionInfo info;
  auto value = [&](std::string_view name) -> std::string_view {
    const std::string* v = http::Find(headers, name);
    return v ? base::TrimSpace(*v) : std::string_view{};
  };
  if (auto v = value("subscription-userinfo"); !v.empty()) ReadUserinfo(v, info);
  if (auto v = value("profile-title"); !v.empty()) info.Title = ReadTitle(v);
  if (auto v = value("support-url"); !v.empty()) info.SupportURL = ReadSupportURL(v);
  if (auto v = value("profile-update-interval"); !v.empty()) {
    if (auto hours = base::ParseInt(v); hours && *hours > 0) info.UpdateIntervalHours = *hours;
  }
  return info;
}

}  // namespace borvanek::subscription
