// The service context: built once at start by NewServiceContext, then shared
// read-only by every handler. The back-end handles (the action table model
// and the action service client) join it as they are built.
#pragma once

#include <memory>

#include "cmd/action/api/internal/config/config.h"

namespace svc {

struct ServiceContext {
  config::Config Config;  // a copy of the loaded configuration
};

// Keeps a copy of the loaded configuration.
std::shared_ptr<const ServiceContext> NewServiceContext(const config::Config& c);

}  // namespace svc
