/*
 * Pins the texts made from instants and durations against literal strings. The calendar tests set
 * the process time zone first, because their results are in local time and the setting outlives
 * the test that made it. Utc builds its instants independently of that zone, so an expected text
 * is the UTC time plus the offset.
 */
#include "platform/log/timefmt.h"

#include <gtest/gtest.h>

#include "tests/platform/log/test_util.h"

namespace platform::log {
namespace {

using testing::SetZone;
using testing::Utc;

struct ZoneRow {
  const char* zone;
  TimePoint t;
  const char* layout;
  const char* want;
};

// An empty layout selects the default one. `%L` is milliseconds padded to three digits, `%:z`
// becomes Z at offset zero, and `%%L` leaves a literal %L.
TEST(Timestamp, DefaultAndCustomLayoutsInLocalTime) {
  // Each row uses its own second: the formatter caches per second.
  const ZoneRow rows[] = {
      {"UTC0", Utc(2024, 3, 5, 6, 7, 9, 123), "", "2024-03-05T06:07:09.123Z"},
      {"XST-8", Utc(2024, 3, 5, 6, 7, 10, 5), "", "2024-03-05T14:07:10.005+08:00"},
      {"YST5", Utc(2024, 3, 5, 3, 0, 0, 999), "", "2024-03-04T22:00:00.999-05:00"},
      {"IST-5:30", Utc(2024, 3, 5, 6, 7, 11, 0), "", "2024-03-05T11:37:11.000+05:30"},
      {"XST-8", Utc(2024, 3, 5, 6, 7, 12, 42), "%Y-%m-%dT%H:%M:%S.%L%:z",
       "2024-03-05T14:07:12.042+08:00"},
      {"XST-8", Utc(2024, 3, 5, 6, 7, 13, 42), "%Y/%m/%d %H:%M:%S %z", "2024/03/05 14:07:13 +0800"},
      {"UTC0", Utc(2024, 3, 5, 6, 7, 14, 42), "%H:%M %:z|%%L|%L", "06:07 Z|%L|042"},
      {"UTC0", Utc(2024, 3, 5, 6, 7, 15, 0), "plain text", "plain text"},
  };
  for (const auto& row : rows) {
    // POSIX zone texts count hours west of UTC, so YST5 is -05:00 and 03:00 on the 5th prints as
    // 22:00 on the 4th.
    SetZone(row.zone);
    EXPECT_EQ(FormatTimestamp(row.t, row.layout), row.want) << row.zone << " " << row.layout;
  }
}

TEST(Timestamp, CalendarTextsOfNames) {
  SetZone("XST-8");
  TimePoint t = Utc(2024, 3, 4, 16, 30, 5);  // 2024-03-05 00:30:05 local
  EXPECT_EQ(LocalDate(t), "2024-03-05");
  EXPECT_EQ(LocalSecondsWithZone(t), "2024-03-05T00:30:05+08:00");
  EXPECT_EQ(DatePrefixAt(t), "2024/03/05 00:30:05 ");
  EXPECT_EQ(AlertTimeAt(t), "2024-03-05 00:30:05");
  // The bounds are local midnights: at +08:00, 5 March starts at 16:00 UTC on the 4th, and the end
  // is the next day's start.
  auto [start, end] = LocalDayBounds(t);
  EXPECT_EQ(start, Utc(2024, 3, 4, 16, 0, 0));
  EXPECT_EQ(end, Utc(2024, 3, 5, 16, 0, 0));
}

TEST(DurationText, HoursMinutesSecondsWithUnits) {
  using std::chrono::nanoseconds;
  struct Row {
    int64_t ns;
    const char* want;
  };
  // Below a minute one unit carries the fraction; above it, smaller units stay even when zero, as
  // in 2h0m0s.
  const Row rows[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5\xC2\xB5s"},
      {1000000, "1ms"},
      {1500000, "1.5ms"},
      {250000000, "250ms"},
      {1000000000, "1s"},
      {5500000000, "5.5s"},
      {90000000000, "1m30s"},
      {3661500000000, "1h1m1.5s"},
      {7200000000000, "2h0m0s"},
      {-1500000000, "-1.5s"},
      {-1, "-1ns"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(DurationText(nanoseconds(row.ns)), row.want) << row.ns;
  }
}

TEST(MillisText, OneDecimalAndSuffix) {
  struct Row {
    int64_t ns;
    const char* want;
  };
  const Row rows[] = {
      {0, "0.0ms"},
      {1260000, "1.3ms"},
      {49999, "0.0ms"},
      {150000, "0.1ms"},
      {2500000000, "2500.0ms"},
      // Exactly half-way between two tenths the double's own rounding decides.
      {250000, "0.2ms"},
      {350000, "0.3ms"},
      {1049999, "1.0ms"},
      {1050001, "1.1ms"},
      {-1500000, "-1.5ms"},
      {123456789012, "123456.8ms"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(MillisText(std::chrono::nanoseconds(row.ns)), row.want) << row.ns;
  }
}

}  // namespace
}  // namespace platform::log
