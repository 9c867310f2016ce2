// The request pipeline's settings, built once from the configuration.
#pragma once

#include "cmd/action/api/internal/config/config.h"
#include "platform/pipeline/chain.h"

namespace api {

// Reads the REST section (switches, limits, Verbose, TraceIgnorePaths, Name)
// and the log encoding. Call it after the log is set up: the access log's
// colours follow the logger's.
platform::pipeline::Settings PipelineSettings(const config::Config& c);

}  // namespace api
