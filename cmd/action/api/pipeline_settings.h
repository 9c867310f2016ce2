// The settings of the request wrappers, built once from the configuration.
#pragma once

#include "cmd/action/api/internal/config/config.h"
#include "platform/pipeline/chain.h"

namespace api {

platform::pipeline::Settings PipelineSettings(const config::Config& c);

}  // namespace api
