// The diagnostic facilities of the service set-up.
#pragma once

#include "cmd/action/api/internal/config/config.h"

namespace api {

// In their fixed order: the Prometheus agent (when Prometheus.Host is set),
// Telemetry.Name defaulting to Name, the tracing agent (unless
// Telemetry.Disabled). Their failures are logged and never stop the start.
void SetUpDiagnostics(config::ServiceConf& service);

}  // namespace api
