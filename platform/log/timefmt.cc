/*
 * Turns time points and durations into text. A time point is split into seconds and milliseconds,
 * the seconds are converted to local time, and small helpers append the fields to the output. An
 * empty layout takes a fast path with a per-thread cache, any other goes through strftime.
 * Durations are worked out in integers, except where MillisText leaves the rounding to printf.
 */
#include "platform/log/timefmt.h"

#include <time.h>

#include <cstdint>
#include <cstdio>

namespace platform::log {

namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Split {
  time_t secs;
  int millis;
};

Split SplitTime(TimePoint t) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t s = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow to keep the milliseconds in
  // 0 to 999: -1 ns becomes second -1 with 999 ms.
  if (rem < 0) {
    rem += 1000000000;
    --s;
  }
  return {static_cast<time_t>(s), static_cast<int>(rem / 1000000)};
}

struct tm Local(time_t secs) {
  struct tm tm {};
  localtime_r(&secs, &tm);
  return tm;
}

// Writes the last two digits of a value that must not be negative; higher digits are dropped.
void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void AppendYear(std::string& out, int year) {
  if (year >= 0 && year <= 9999) {
    Append2(out, year / 100);
    Append2(out, year % 100);
  } else {
    out += std::to_string(year);
  }
}

// Takes the offset in seconds east of UTC: 19800 gives 5 hours and 330 % 60 = 30 minutes,
// "+05:30". Odd seconds of an offset are dropped.
void AppendZone(std::string& out, long gmtoff) {
  if (gmtoff == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(gmtoff < 0 ? '-' : '+');
  long a = gmtoff < 0 ? -gmtoff : gmtoff;
  Append2(out, static_cast<int>(a / 3600));
  out.push_back(':');
  Append2(out, static_cast<int>(a / 60 % 60));
}

// "YYYY<d>MM<d>DD<s>hh:mm:ss"
void AppendDateTime(std::string& out, const struct tm& tm, char date_sep, char sep) {
  // struct tm counts years from 1900 and months from 0.
  AppendYear(out, tm.tm_year + 1900);
  out.push_back(date_sep);
  Append2(out, tm.tm_mon + 1);
  out.push_back(date_sep);
  Append2(out, tm.tm_mday);
  out.push_back(sep);
  Append2(out, tm.tm_hour);
  out.push_back(':');
  Append2(out, tm.tm_min);
  out.push_back(':');
  Append2(out, tm.tm_sec);
}

// The default layout, with the whole-second part cached per thread: most
// records of a busy second share it.
void AppendDefault(std::string& out, TimePoint t) {
  struct Cache {
    time_t secs = -1;
    std::string head;  // "YYYY-MM-DDThh:mm:ss"
    std::string zone;  // "Z" or "+hh:mm"
  };
  // One cache per thread needs no lock. The zone is cached with the second because the offset can
  // change at a daylight saving switch.
  thread_local Cache cache;
  Split s = SplitTime(t);
  if (s.secs != cache.secs) {
    struct tm tm = Local(s.secs);
    cache.head.clear();
    AppendDateTime(cache.head, tm, '-', 'T');
    cache.zone.clear();
    AppendZone(cache.zone, tm.tm_gmtoff);
    cache.secs = s.secs;
  }
  out += cache.head;
  out.push_back('.');
  // Three digits with leading zeros: 7 ms gives "0" and then "07".
  out.push_back(static_cast<char>('0' + s.millis / 100));
  Append2(out, s.millis % 100);
  out += cache.zone;
}

void AppendCustom(std::string& out, TimePoint t, std::string_view layout) {
  Split s = SplitTime(t);
  struct tm tm = Local(s.secs);
  // Resolve our two additions first, keep every other conversion for strftime.
  std::string pattern;
  for (size_t i = 0; i < layout.size(); ++i) {
    char c = layout[i];
    if (c != '%' || i + 1 == layout.size()) {
      pattern.push_back(c);
      continue;
    }
    char n = layout[i + 1];
    // The milliseconds go into the pattern as plain digits, which strftime copies unchanged.
    if (n == 'L') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%03d", s.millis);
      pattern += buf;
      ++i;
    } else if (n == ':' && i + 2 < layout.size() && layout[i + 2] == 'z') {
      AppendZone(pattern, tm.tm_gmtoff);
      i += 2;
    } else {
      // Both characters are taken together, so in "%%L" the second percent sign can't start a %L;
      // strftime later turns the pair into one percent sign.
      pattern.push_back('%');
      pattern.push_back(n);
      ++i;
    }
  }
  if (pattern.empty()) return;
  // strftime returns 0 both for "too small" and for an empty result; the
  // marker byte tells them apart.
  pattern.push_back('\x01');
  // A first guess at the size; each failed try makes the buffer four times larger.
  std::string buf(pattern.size() * 4 + 64, '\0');
  for (int tries = 0; tries < 6; ++tries) {
    size_t n = strftime(buf.data(), buf.size(), pattern.c_str(), &tm);
    if (n > 0) {
      // Leaves out the marker byte, which is the last one written.
      out.append(buf.data(), n - 1);
      return;
    }
    buf.resize(buf.size() * 4);
  }
}

// Writes the last `prec` decimal digits of v as a fraction without trailing
// zeros (nothing when they are all zero) and returns v / 10^prec.
uint64_t AppendFraction(std::string& out, uint64_t v, int prec) {
  // Callers ask for at most 9 digits, so 20 are enough.
  char digits[20];
  bool print = false;
  int n = 0;
  for (int i = 0; i < prec; ++i) {
    int d = static_cast<int>(v % 10);
    // Digits come out lowest first, and zeros are skipped until the first other digit. With v =
    // 1500 and prec 3 only the 5 is kept, giving ".5" and the return value 1.
    print = print || d != 0;
    if (print) digits[n++] = static_cast<char>('0' + d);
    v /= 10;
  }
  if (print) {
    out.push_back('.');
    while (n > 0) out.push_back(digits[--n]);
  }
  return v;
}

}  // namespace

void AppendTimestamp(std::string& out, TimePoint t, std::string_view layout) {
  if (layout.empty()) {
    AppendDefault(out, t);
  } else {
    AppendCustom(out, t, layout);
  }
}

std::string FormatTimestamp(TimePoint t, std::string_view layout) {
  std::string out;
  AppendTimestamp(out, t, layout);
  return out;
}

std::string LocalDate(TimePoint t) {
  struct tm tm = Local(SplitTime(t).secs);
  std::string out;
  AppendYear(out, tm.tm_year + 1900);
  out.push_back('-');
  Append2(out, tm.tm_mon + 1);
  out.push_back('-');
  Append2(out, tm.tm_mday);
  return out;
}

std::string LocalSecondsWithZone(TimePoint t) {
  struct tm tm = Local(SplitTime(t).secs);
  std::string out;
  AppendDateTime(out, tm, '-', 'T');
  AppendZone(out, tm.tm_gmtoff);
  return out;
}

std::string DatePrefixAt(TimePoint t) {
  struct tm tm = Local(SplitTime(t).secs);
  std::string out;
  AppendDateTime(out, tm, '/', ' ');
  out.push_back(' ');
  return out;
}

std::string AlertTimeAt(TimePoint t) {
  struct tm tm = Local(SplitTime(t).secs);
  std::string out;
  AppendDateTime(out, tm, '-', ' ');
  return out;
}

// Returns local midnight of t's day and of the next day. Both go through the calendar because a
// day with a clock change doesn't last 24 hours.
std::pair<TimePoint, TimePoint> LocalDayBounds(TimePoint t) {
  struct tm tm = Local(SplitTime(t).secs);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // Lets mktime find out whether daylight saving applies at midnight, which may differ from the
  // time t.
  tm.tm_isdst = -1;
  struct tm next = tm;
  // May run past the month's end; mktime turns 32 March into 1 April.
  next.tm_mday += 1;
  time_t start = mktime(&tm);
  time_t end = mktime(&next);
  return {std::chrono::system_clock::from_time_t(start),
          std::chrono::system_clock::from_time_t(end)};
}

// Picks the unit by size and drops trailing zeros of the fraction: 1500 ns gives "1.5µs" and 90 s
// gives "1m30s". Once a larger unit is written, the smaller ones follow even at zero, so an hour
// is "1h0m0s".
std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Two's complement: the magnitude of the most negative value still fits.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (neg) out.push_back('-');
  if (u < 1000000000) {
    if (u < 1000) {
      out += std::to_string(u);
      out += "ns";
    } else if (u < 1000000) {
      std::string frac;
      uint64_t whole = AppendFraction(frac, u, 3);
      // The two escaped bytes are the micro sign in UTF-8.
      out += std::to_string(whole) + frac + "\xC2\xB5s";
    } else {
      std::string frac;
      uint64_t whole = AppendFraction(frac, u, 6);
      out += std::to_string(whole) + frac + "ms";
    }
    return out;
  }
  std::string frac;
  uint64_t secs = AppendFraction(frac, u, 9);
  uint64_t h = secs / 3600;
  uint64_t m = secs / 60 % 60;
  uint64_t s = secs % 60;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s) + frac + "s";
  return out;
}

std::string MillisText(std::chrono::nanoseconds d) {
  // Whole tenths by integer arithmetic, except where a value lies exactly
  // half-way between two tenths: there the rounding of the binary double
  // decides, so printf does it.
  const int64_t ns = d.count();
  // The upper bound, about 13 days, keeps the integer path to moderate values; negative ones go to
  // printf too.
  if (ns >= 0 && ns < (int64_t{1} << 50) && ns % 100000 != 50000) {
    // Adding half a tenth rounds to the nearest: 1,260,000 ns becomes 1,310,000 / 100,000 = 13
    // tenths, "1.3ms".
    const int64_t tenths = (ns + 50000) / 100000;
    std::string out = std::to_string(tenths / 10);
    out.push_back('.');
    out.push_back(static_cast<char>('0' + tenths % 10));
    out.append("ms");
    return out;
  }
  char buf[48];
  // A tie such as 250,000 ns is exactly 0.25 in binary and rounds to the even digit, "0.2ms",
  // while 50,000 ns is stored slightly above 0.05 and gives "0.1ms".
  std::snprintf(buf, sizeof buf, "%.1fms", static_cast<double>(d.count()) / 1e6);
  return buf;
}

}  // namespace platform::log
