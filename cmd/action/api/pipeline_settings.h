// The request pipeline's settings from the service's configuration, built
// once at start.
#pragma once

#include <string_view>

#include "cmd/action/api/internal/config/config.h"
#include "platform/pipeline/chain.h"

namespace api {

// The modes in which load shedding never refuses a request (and alert
// reports are off).
bool SwitchesOffShedding(std::string_view mode);

// The wrappers' settings from the REST section (switches, limits, Verbose,
// TraceIgnorePaths, Name, Mode, CpuThreshold) and the log encoding. Creates
// the shared statistics collector (named after Name, or Host:Port) with its
// per-minute report, and the load shedder when the Shedding switch is on and
// CpuThreshold is above 0; both live as long as the chains built from the
// result. Call it after the log is set up: the access log's colours follow
// the logger's.
platform::pipeline::Settings PipelineSettings(const config::Config& c);

}  // namespace api
