// An instant with the zone offset it is shown in, and its RFC 3339 text form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace borvanek::base {

struct Time {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::int32_t nanos = 0;    // 0..999999999
  std::int32_t offset = 0;   // zone offset east of UTC, in seconds

  // Same instant and same offset: the value reads back exactly as it was written.
  bool operator==(const Time&) const = default;
};

// Instant ordering, regardless of the offsets.
bool Before(const Time& a, const Time& b);
bool After(const Time& a, const Time& b);

// The current time and Unix times, in the local zone (TZ is honoured).
Time Now();
Time FromUnix(std::int64_t seconds, std::int32_t nanos = 0);
// The same instant shown in the local zone / in UTC.
Time InLocal(const Time& t);
Time InUTC(const Time& t);
Time AddSeconds(const Time& t, std::int64_t seconds);

// Calendar fields of t in its own offset.
struct Civil {
  int year, month, day, hour, minute, second;
  int weekday;  // 0 = Sunday
};
Civil ToCivil(const Time& t);

// "2006-01-02T15:04:05.999999999+03:00": fraction only when non-zero, trailing zeros cut,
// "Z" for a zero offset.
std::string FormatRFC3339(const Time& t);
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace borvanek::base
