// The diagnostic facilities of the service set-up.
#pragma once

#include "cmd/action/api/internal/config/config.h"

namespace api {

// In their fixed order: the Prometheus agent (when Prometheus.Host is set),
// then the tracing agent (unless Telemetry.Disabled), under the telemetry name
// the configuration layer already defaulted to Name, then the dev server
// (with a DevServer section that leaves it enabled). Their failures are
// logged and never stop the start.
void SetUpDiagnostics(const config::ServiceConf& service);

}  // namespace api
