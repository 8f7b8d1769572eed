/*
 * Converts between instants and calendar text. A Time holds UTC seconds since the Unix epoch,
 * nanoseconds, and a display offset in seconds east of UTC. The offset affects only ToCivil and
 * FormatRFC3339, never ordering. Now, FromUnix and InLocal look up the local offset for that
 * particular instant, and ParseRFC3339 keeps the offset written in the text.
 */
#include "base/time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace borvanek::base {
namespace {

using namespace std::chrono;

constexpr std::int64_t kDay = 86400;

// Rounds toward negative infinity, unlike /. FloorDiv(-1, 86400) is -1, so one second before the
// epoch falls on the previous day.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int32_t LocalOffset(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
#ifdef _WIN32
  // No tm_gmtoff here: the local broken-down time read back as UTC, less the instant.
  if (localtime_s(&tm, &t) != 0) return 0;
  std::time_t asUTC = _mkgmtime(&tm);
  if (asUTC == -1) return 0;
  return static_cast<std::int32_t>(asUTC - t);
#else
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
#endif
}

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

// Compares instants only. The offset is ignored, so the same moment in two zones is neither before
// nor after itself.
bool Before(const Time& a, const Time& b) {
  return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanos < b.nanos);
}
bool After(const Time& a, const Time& b) { return Before(b, a); }

Time Now() {
  auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // FloorDiv keeps nanos in [0, 1e9) even for clock values before the epoch, where plain % would
  // go negative.
  return FromUnix(FloorDiv(ns, 1'000'000'000),
                  static_cast<std::int32_t>(ns - FloorDiv(ns, 1'000'000'000) * 1'000'000'000));
}

Time FromUnix(std::int64_t seconds, std::int32_t nanos) {
  return Time{seconds, nanos, LocalOffset(seconds)};
}

Time InLocal(const Time& t) { return Time{t.seconds, t.nanos, LocalOffset(t.seconds)}; }
Time InUTC(const Time& t) { return Time{t.seconds, t.nanos, 0}; }

Time AddSeconds(const Time& t, std::int64_t seconds) {
  return Time{t.seconds + seconds, t.nanos, t.offset};
}

Civil ToCivil(const Time& t) {
  // The calendar is taken from wall-clock seconds. For local = -1, days = -1 and rem = 86399,
  // which is 23:59:59 of the previous day. The weekday uses c_encoding, so Sunday is 0.
  std::int64_t local = t.seconds + t.offset;
  std::int64_t days = FloorDiv(local, kDay);
  std::int64_t rem = local - days * kDay;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  weekday wd{sys_days{std::chrono::days{days}}};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<int>(static_cast<unsigned>(ymd.month())),
               static_cast<int>(static_cast<unsigned>(ymd.day())),
               static_cast<int>(rem / 3600),
               static_cast<int>(rem / 60 % 60),
               static_cast<int>(rem % 60),
               static_cast<int>(wd.c_encoding())};
}

std::string FormatRFC3339(const Time& t) {
  Civil c = ToCivil(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  std::string out = buf;
  if (t.nanos != 0) {
    // Nine digits, then trailing zeros are stripped, so 500000000 becomes ".5". Nonzero nanos
    // always leave at least one digit.
    std::snprintf(buf, sizeof buf, "%09d", static_cast<int>(t.nanos));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offset == 0) {
    out += 'Z';
  } else {
    // The offset is printed as hours and minutes, so -5400 becomes "-01:30".
    int off = t.offset < 0 ? -t.offset : t.offset;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset < 0 ? '-' : '+', off / 3600,
                  off / 60 % 60);
    out += buf;
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("bad RFC 3339 time \"" + std::string(s) + "\""); };
  int year, month, day, hour, minute, second;
  // The shortest valid text is 19 characters of date and time plus "Z", 20 in all, so after this
  // check s[19] exists.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return bad();
  }
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // ymd.ok() rejects days past the end of the month, and a second of 60 is refused.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past nanoseconds are read and dropped.
      nanos += static_cast<std::int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  std::int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The offset needs two digits, then ':', then two digits. Testing pos + 3 against the size
    // keeps s[pos + 3] inside s.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  std::int64_t local = days * kDay + hour * 3600 + minute * 60 + second;
  // local holds wall-clock seconds, so subtracting the offset yields UTC. 12:00:00+03:00 is 43200
  // seconds into the local day and is stored as 32400, with +03:00 kept for formatting.
  return Time{local - offset, nanos, offset};
}

}  // namespace borvanek::base
