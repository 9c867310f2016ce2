#include "cmd/action/api/diagnostics.h"

#include "platform/metrics/agent.h"
#include "platform/trace/agent.h"

namespace api {

void SetUpDiagnostics(config::ServiceConf& service) {
  const auto& prom = service.Prometheus;
  if (!prom.Host.empty()) {
    platform::metrics::StartAgent({prom.Host, static_cast<int>(prom.Port), prom.Path});
  }

  auto& tel = service.Telemetry;
  if (tel.Name.empty()) tel.Name = service.Name;
  platform::trace::StartAgent({tel.Name, tel.Endpoint, tel.Sampler, tel.Batcher, tel.OtlpHeaders,
                               tel.OtlpHttpPath, tel.Disabled});
}

}  // namespace api
