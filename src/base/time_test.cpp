/*
 * Round-trips Time values through FormatRFC3339 and ParseRFC3339, checks that malformed text is
 * refused, and checks local-zone conversion, calendar fields and instant ordering after pinning
 * the TZ environment variable. The zone test changes process-wide state and only restores it at
 * its end, so it relies on tests in this binary not running in parallel.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace borvanek::base {
namespace {

TEST(RFC3339, WritesOffsetAndFractionOnlyWhenNonZero) {
  struct Case {
    Time t;
    std::string text;
  } cases[] = {
      {{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {{1767225600, 0, 3 * 3600}, "2026-01-01T03:00:00+03:00"},
      {{1767225600, 500'000'000, 0}, "2026-01-01T00:00:00.5Z"},
      {{1767225600, 123'456'789, -(5 * 3600 + 30 * 60)}, "2025-12-31T18:30:00.123456789-05:30"},
      {{-1, 0, 0}, "1969-12-31T23:59:59Z"},
      {{253402300799, 1000, 0}, "9999-12-31T23:59:59.000001Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.text);
    auto back = ParseRFC3339(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    // operator== is defaulted over all three fields, so the parsed value must also bring back the
    // same offset, not just the same instant.
    EXPECT_EQ(*back, c.t) << c.text;
  }
}

TEST(RFC3339, RejectsMalformedText) {
  for (std::string_view bad :
       {"", "2026-01-01", "2026-01-01T00:00:00", "2026-02-30T00:00:00Z", "2026-01-01T24:00:00Z",
        "2026-01-01 00:00:00Z", "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00+0300",
        "2026-01-01T00:00:00Zx", "26-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
  // More than nine fraction digits are accepted and cut to nanoseconds.
  EXPECT_EQ(ParseRFC3339("2026-01-01T00:00:00.1234567891Z")->nanos, 123456789);
}

TEST(Time, LocalZoneAndOrdering) {
#ifdef _WIN32
  setenv("TZ", "MSK-3", 1);  // the C runtime knows no zone names, only offsets
#else
  setenv("TZ", "Europe/Moscow", 1);
#endif
  // tzset must follow setenv so the C runtime rereads TZ before FromUnix asks for the local
  // offset.
  tzset();
  Time t = FromUnix(1767225600);
  EXPECT_EQ(t.offset, 3 * 3600);
  EXPECT_EQ(FormatRFC3339(t), "2026-01-01T03:00:00+03:00");
  Civil c = ToCivil(t);
  EXPECT_EQ(c.weekday, 4);  // Thursday
  EXPECT_EQ(c.hour, 3);
  EXPECT_TRUE(Before(InUTC(t), AddSeconds(t, 1)));
  // InUTC(t) is the same instant as t shown with offset zero, so neither is before the other.
  EXPECT_FALSE(Before(InUTC(t), t));
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace borvanek::base
