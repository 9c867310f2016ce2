// The statistics report sent to a collector: each per-minute summary is
// also POSTed, as one JSON object, to the URL the configuration names.
//
//   {"name":..., "tm":<seconds since the epoch>, "pid":..., "qps":...,
//    "drops":..., "avg":..., "med":..., "t90":..., "t99":..., "t99p9":...}
//
// The post runs on the statistics task's own thread, never a request's,
// within a time limit for the whole exchange (5 s). A status other than 200
// is logged at error level as "write report failed, code: %d, reason: %s";
// a transport error at error level with its text. Reports are never retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/log/stat_report.h"

namespace platform::pipeline {

inline constexpr std::chrono::milliseconds kReportPostLimit{5000};

// The body of one report; times in milliseconds.
std::string ReportJson(std::string_view name, int64_t unix_seconds, int64_t pid,
                       const log::StatSummary& summary);

// What posts each summary of the collector named `name` to `url`.
std::function<void(const log::StatSummary&)> ReportPoster(
    std::string url, std::string name, std::chrono::milliseconds limit = kReportPostLimit);

}  // namespace platform::pipeline
