// Wrapper 2: the access log, one record per request.
//
// Brief form: "[HTTP] status - method uri - client - user agent" at info
// level (error from 500, followed then by a dump of the request with the
// first 1024 bytes of its body that the handler read), carrying the elapsed
// time as its duration field; above 500 ms a slow record comes first. With
// `colour`, status and method are coloured as terminal attributes.
//
// Detailed form (`verbose`): method, status, remote address, elapsed time, the
// whole request and the whole response body; no colours, no duration field.
//
// The elapsed time runs from entry to the return of the inner chain; the
// status is the one the inner chain set, 200 when it set none.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/handler.h"

namespace platform::pipeline {

struct AccessLogSettings {
  bool verbose = false;
  // Plain log encoding with colours on: the logger's own condition for
  // colouring level names.
  bool colour = false;
  // The clock of the elapsed time; tests give their own.
  std::chrono::steady_clock::time_point (*now)() = &std::chrono::steady_clock::now;
};

// How much of a request body the brief form keeps for its dump.
inline constexpr size_t kBriefBodyCopy = 1024;
// Elapsed times above this get a slow record.
inline constexpr std::chrono::milliseconds kSlowCall{500};

http::Middleware AccessLogWrapper(const AccessLogSettings& settings);

// The status and the method with one blank on both sides, in terminal colours
// (status by class, the usual methods by name; others written plainly).
std::string ColouredStatus(int status);
std::string ColouredMethod(std::string_view method);

}  // namespace platform::pipeline
