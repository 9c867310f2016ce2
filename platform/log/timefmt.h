// Time and duration texts of the logger. Every calendar text is in local time
// (the process's TZ).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "platform/log/clock.h"

namespace platform::log {

// Appends the record time stamp. An empty layout gives the default
// "2024-03-05T14:07:09.123+08:00" ("Z" when the zone is UTC); otherwise the
// layout is a strftime(3) pattern with two additions: %L is the milliseconds
// (three digits) and %:z the zone as "Z" or +hh:mm. The default layout is
// "%Y-%m-%dT%H:%M:%S.%L%:z".
void AppendTimestamp(std::string& out, TimePoint t, std::string_view layout);
std::string FormatTimestamp(TimePoint t, std::string_view layout);

// "2024-03-04": the date part of daily backup names.
std::string LocalDate(TimePoint t);
// "2024-03-04T09:15:00+08:00": the moment part of size backup names.
std::string LocalSecondsWithZone(TimePoint t);
// "2024/03/04 09:15:00 ": the prefix of process lines on standard error.
std::string DatePrefixAt(TimePoint t);
// "2024-03-04 09:15:00": the first line of an alert report.
std::string AlertTimeAt(TimePoint t);

// The local day that holds `t`: [midnight, next midnight).
std::pair<TimePoint, TimePoint> LocalDayBounds(TimePoint t);

// A duration as hours, minutes and seconds with unit suffixes: "1h2m3.5s",
// "2m0s", "1.5s", "250ms", "1.5µs", "12ns", "0s".
std::string DurationText(std::chrono::nanoseconds d);
// Milliseconds with one decimal and the suffix "ms": "1.2ms", "0.0ms".
std::string MillisText(std::chrono::nanoseconds d);

}  // namespace platform::log
