#include "cmd/action/api/diagnostics.h"

#include "platform/metrics/agent.h"
#include "platform/metrics/dev_server.h"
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

  // The report's posting to MetricsUrl rides on the statistics collector of
  // the server (pipeline_settings.cc). Without a DevServer section Enabled
  // stays false.
  const auto& dev = service.DevServer;
  if (dev.Enabled) {
    platform::metrics::StartDevServer(
        {dev.Host, dev.Port, dev.HealthPath, dev.MetricsPath, dev.EnableMetrics});
  }
}

}  // namespace api
