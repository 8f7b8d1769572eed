/*
 * Checks the Russian formatters against fixed expected texts. The cases cover unit choice,
 * rounding and grouping for byte counts, negative counts, the two internal helpers, dates in a
 * pinned time zone, the plan summary lines, and the speed, clock and latency texts. Zone pins TZ
 * for the date tests so that the expected local dates do not depend on the machine, and it
 * restores the earlier setting when it is destroyed. Plan and At build the inputs.
 */
#include "rufmt/rufmt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "rufmt/internal.h"

namespace borvanek::rufmt {
namespace {

// Sets the local zone for one test and restores the previous one.
class Zone {
 public:
  explicit Zone(const char* tz) {
    // It records whether TZ was set at all, so the destructor can unset it rather than leave a
    // value behind. tzset makes the C library re-read the variable.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// Builds a plan with only the three fields that the formatters read.
model::SubscriptionInfo Plan(std::optional<std::int64_t> used, std::optional<std::int64_t> total,
                             std::optional<base::Time> end = std::nullopt) {
  model::SubscriptionInfo info;
  info.UsedBytes = used;
  info.TotalBytes = total;
  info.ExpiresAt = end;
  return info;
}

base::Time At(const char* rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  // A failed parse is recorded as a test failure and yields a default Time, so the calling check
  // still runs instead of aborting.
  return t.value_or(base::Time{});
}

TEST(Bytes, UnitsRoundingAndGrouping) {
  struct Case {
    std::int64_t n;
    const char* text;
  } cases[] = {
      {0, "0 кБ"},
      {1, "1 байт"},
      {512, "512 байт"},
      {1023, "1\u00A0023 байт"},
      {1024, "1 кБ"},
      {1500, "1 кБ"},
      {1536, "2 кБ"},  // 1.5 rounds away from zero
      {1048535, "1\u00A0024 кБ"},
      {1048576, "1 МБ"},
      {1572864, "1,5 МБ"},
      {1073741823, "1\u00A0024 МБ"},
      {10737418240, "10 ГБ"},
      {6096427827, "5,68 ГБ"},
      {std::int64_t{1} << 40, "1 ТБ"},
      {std::int64_t{1} << 50, "1 ПБ"},
      {std::int64_t{1} << 60, "1\u00A0024 ПБ"},
      {std::numeric_limits<std::int64_t>::max(), "8\u00A0192 ПБ"},
  };
  // The boundaries: 1023 stays in bytes, 1024 becomes "1 кБ", 1536 rounds up to 2, and INT64_MAX,
  // just under 8192 PB, rounds to "8 192 ПБ".
  for (const auto& c : cases) EXPECT_EQ(Bytes(c.n), c.text) << c.n;
}

TEST(Bytes, NegativeCountsCarryAMinusSignBeforeTheMagnitude) {
  struct Case {
    std::int64_t n;
    const char* text;
  } cases[] = {
      {-1, "\u22121 байт"},
      {-100, "\u2212100 байт"},
      {-1023, "\u22121\u00A0023 байт"},
      {-1572864, "\u22121,5 МБ"},
      {std::numeric_limits<std::int64_t>::min(), "\u22128\u00A0192 ПБ"},
  };
  // INT64_MIN exercises the unsigned negation path, because its magnitude 2^63 has no positive
  // int64.
  for (const auto& c : cases) EXPECT_EQ(Bytes(c.n), c.text) << c.n;
}

TEST(Helpers, RoundToAndGroupThousands) {
  struct Round {
    int decimals;
    double x, want;
  } rounds[] = {
      {0, 1.5, 2}, {0, 2.5, 3}, {0, -1.5, -2}, {0, 1.49, 1}, {1, 1.25, 1.3}, {2, 5.6777, 5.68},
  };
  // EXPECT_DOUBLE_EQ allows a few units in the last place, since 1.3 and 5.68 are not exact in
  // binary.
  for (const auto& c : rounds) EXPECT_DOUBLE_EQ(roundTo(c.decimals, c.x), c.want) << c.x;

  struct Group {
    const char* in;
    const char* out;
  } groups[] = {
      {"", ""},
      {"7", "7"},
      {"123", "123"},
      {"1234", "1\u00A0234"},
      {"123456", "123\u00A0456"},
      {"1234567", "1\u00A0234\u00A0567"},
      {"-100", "-\u00A0100"},  // no sign handling: the minus counts as a character
  };
  // Bytes never gets a grouped sign, because it formats the magnitude and puts U+2212 in front
  // afterwards.
  for (const auto& c : groups) EXPECT_EQ(groupThousands(c.in), c.out) << c.in;
}

TEST(Dates, LocalZoneMonthsAndTypography) {
  // In the POSIX TZ string "MSK-3", the sign is inverted and there is no daylight saving, so local
  // time is UTC+3 all year and matches the +03:00 offsets in the cases.
  Zone zone("MSK-3");
  struct Case {
    const char* at;
    const char* longDate;
    const char* shortDateTime;
  } cases[] = {
      {"2025-03-05T09:07:00+03:00", "5 марта 2025\u202Fг.", "5 мар. 2025\u202Fг., 9:07"},
      {"2025-03-05T00:00:00+03:00", "5 марта 2025\u202Fг.", "5 мар. 2025\u202Fг., 0:00"},
      {"2026-05-01T12:00:00+03:00", "1 мая 2026\u202Fг.", "1 мая 2026\u202Fг., 12:00"},
      // Stored in UTC, shown in the local zone three hours ahead: the next day and year.
      {"2025-12-31T22:30:00Z", "1 января 2026\u202Fг.", "1 янв. 2026\u202Fг., 1:30"},
      {"2025-02-10T23:59:00+03:00", "10 февраля 2025\u202Fг.", "10 февр. 2025\u202Fг., 23:59"},
      {"2025-09-30T10:00:00+03:00", "30 сентября 2025\u202Fг.", "30 сент. 2025\u202Fг., 10:00"},
      {"2025-11-11T10:00:00+03:00", "11 ноября 2025\u202Fг.", "11 нояб. 2025\u202Fг., 10:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LongDate(At(c.at)), c.longDate) << c.at;
    EXPECT_EQ(ShortDateTime(At(c.at)), c.shortDateTime) << c.at;
  }
}

TEST(Dates, AllMonthNames) {
  // Each date is mid-month at 08:05 and the local zone is UTC, so no conversion can shift the day
  // or month and only the name tables are tested.
  Zone zone("UTC0");
  const char* genitive[] = {"января", "февраля", "марта",    "апреля",  "мая",    "июня",
                            "июля",   "августа", "сентября", "октября", "ноября", "декабря"};
  const char* abbreviated[] = {"янв.", "февр.", "мар.",  "апр.", "мая",   "июн.",
                               "июл.", "авг.",  "сент.", "окт.", "нояб.", "дек."};
  for (int m = 1; m <= 12; ++m) {
    char at[32];
    std::snprintf(at, sizeof at, "2025-%02d-15T08:05:00Z", m);
    EXPECT_EQ(LongDate(At(at)), std::string("15 ") + genitive[m - 1] + " 2025\u202Fг.");
    EXPECT_EQ(ShortDateTime(At(at)),
              std::string("15 ") + abbreviated[m - 1] + " 2025\u202Fг., 8:05");
  }
}

TEST(Summary, TrafficLine) {
  EXPECT_EQ(Traffic(Plan(1572864, std::nullopt)), "1,5 МБ \u00B7 безлимит");
  EXPECT_EQ(Traffic(Plan(1572864, 10737418240)), "1,5 МБ из 10 ГБ");
  EXPECT_EQ(Traffic(Plan(std::nullopt, 10737418240)), "");
  EXPECT_EQ(Traffic(std::nullopt), "");
  // A used count of zero still produces a line, because only an absent count empties it.
  EXPECT_EQ(Traffic(Plan(0, std::nullopt)), "0 кБ \u00B7 безлимит");
}

TEST(Summary, ExpiryLine) {
  Zone zone("MSK-3");
  base::Time now = At("2025-03-05T12:00:00+03:00");
  auto ending = [](const char* at) { return Plan(std::nullopt, std::nullopt, At(at)); };
  // All three plans end at noon, so only the comparison with now decides between the two wordings.
  EXPECT_EQ(Expiry(ending("2025-03-04T12:00:00+03:00"), now), "Срок истёк 4 марта 2025\u202Fг.");
  EXPECT_EQ(Expiry(ending("2025-03-06T12:00:00+03:00"), now), "Действует до 6 марта 2025\u202Fг.");
  // Ending exactly now is not yet expired: the end must lie strictly before now.
  EXPECT_EQ(Expiry(ending("2025-03-05T12:00:00+03:00"), now), "Действует до 5 марта 2025\u202Fг.");
  EXPECT_EQ(Expiry(Plan(1, 2), now), "");
  EXPECT_EQ(Expiry(std::nullopt, now), "");
  // The convenience form reads the clock.
  base::Time yesterday = base::AddSeconds(base::Now(), -86400);
  // Only the prefix is checked, because the date after it depends on the day the test runs.
  EXPECT_EQ(Expiry(Plan(std::nullopt, std::nullopt, yesterday)).rfind("Срок истёк ", 0), 0u);
}

TEST(Live, SpeedElapsedAndMilliseconds) {
  EXPECT_EQ(Speed(0), "0 кБ/с");
  // 1258291 / 1048576 is just under 1.2, and rounding to one decimal gives "1,2 МБ/с".
  EXPECT_EQ(Speed(1'258'291), "1,2 МБ/с");
  EXPECT_EQ(Speed(512), "512 байт/с");
  struct {
    std::int64_t seconds;
    const char* text;
  } clock[] = {{-3, "0:00"},   {0, "0:00"},       {7, "0:07"},
               {725, "12:05"}, {3723, "1:02:03"}, {100 * 3600, "100:00:00"}};
  // 725 seconds is 12 min 5 s with no hour part, giving "12:05"; 3723 is 1 h 2 min 3 s, giving
  // "1:02:03".
  for (const auto& c : clock) EXPECT_EQ(Elapsed(c.seconds), c.text) << c.seconds;
  EXPECT_EQ(Milliseconds(48), "48 мс");
  EXPECT_EQ(Milliseconds(1250), "1\u00A0250 мс");
  EXPECT_EQ(Milliseconds(-1), "0 мс");
}

}  // namespace
}  // namespace borvanek::rufmt
