#include "cmd/action/api/pipeline_settings.h"

#include <memory>

namespace api {

bool SwitchesOffShedding(std::string_view mode) {
  return mode == "dev" || mode == "test" || mode == "rt" || mode == "pre";
}

platform::pipeline::Settings PipelineSettings(const config::Config& c) {
  namespace pipeline = platform::pipeline;
  const config::RestConf& rest = c.Rest;
  pipeline::Settings s;

  // One collector for the server, whatever the switches: the breaker and
  // the shedder count their drops in it.
  auto collector = std::make_shared<pipeline::StatsCollector>(
      pipeline::StatsName(rest.Service.Name, rest.Host, rest.Port));
  s.latency_stats.enabled = rest.Middlewares.Metrics;
  s.latency_stats.collector = collector;

  if (rest.Middlewares.Shedding && rest.CpuThreshold > 0) {
    pipeline::SheddingOptions o;
    o.cpu_threshold = rest.CpuThreshold;
    o.never_drop = SwitchesOffShedding(rest.Service.Mode);
    o.stats = collector;
    s.shedding.shedding = std::make_shared<pipeline::LoadShedding>(std::move(o));
  }
  return s;
}

}  // namespace api
