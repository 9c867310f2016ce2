#include "cmd/action/api/diagnostics.h"

#include "platform/metrics/agent.h"
#include "platform/trace/agent.h"

namespace api {

void SetUpDiagnostics(const config::ServiceConf& service) {
  const auto& prom = service.Prometheus;
  if (!prom.Host.empty()) {
    platform::metrics::StartAgent({prom.Host, prom.Port, prom.Path});
  }

  const auto& tel = service.Telemetry;
  platform::trace::StartAgent({tel.Name, tel.Endpoint, tel.Sampler, tel.Batcher, tel.OtlpHeaders,
                               tel.OtlpHttpPath, tel.Disabled});
}

}  // namespace api
