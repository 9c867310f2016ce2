/*
 * Maps the API's configuration onto the settings of the HTTP middleware pipeline. The switches are
 * copied as they are, and the limits are filled in even for a middleware that is switched off. One
 * statistics collector is created and shared by the latency statistics and the load shedder, so
 * both report under the same name.
 */
#include "cmd/action/api/pipeline_settings.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "platform/http/bind_request.h"
#include "platform/log/core.h"
#include "platform/pipeline/report_post.h"

namespace api {

// Compares the exact text: "dev" matches, while "Dev" or an empty mode does not and leaves
// shedding able to drop requests.
bool SwitchesOffShedding(std::string_view mode) {
  return mode == "dev" || mode == "test" || mode == "rt" || mode == "pre";
}

platform::pipeline::Settings PipelineSettings(const config::Config& c) {
  namespace pipeline = platform::pipeline;
  const config::RestConf& rest = c.Rest;
  const config::MiddlewaresConf& m = rest.Middlewares;
  pipeline::Settings s;
  s.middlewares = {
      .Trace = m.Trace,
      .Log = m.Log,
      .Prometheus = m.Prometheus,
      .MaxConns = m.MaxConns,
      .Breaker = m.Breaker,
      .Shedding = m.Shedding,
      .Timeout = m.Timeout,
      .Recover = m.Recover,
      .Metrics = m.Metrics,
      .MaxBytes = m.MaxBytes,
      .Gunzip = m.Gunzip,
  };
  s.trace.service_name = rest.Service.Name;
  s.trace.ignore_paths = rest.TraceIgnorePaths;
  s.access_log.verbose = rest.Verbose;
  // The logger colours level names on the same condition.
  s.access_log.colour =
      rest.Service.Log.Encoding == "plain" && platform::log::ColourFromEnvironment();
  s.max_conns.limit = rest.MaxConns;
  // The configured number is in milliseconds, so 3000 means three seconds.
  s.timeout.timeout = std::chrono::milliseconds(rest.Timeout);
  s.max_bytes.max_bytes = rest.MaxBytes;
  // Decompressed bodies are held to the same bound as a JSON body.
  s.gunzip.max_bytes = platform::http::kMaxJsonBodyBytes;

  // One collector for the server, whatever the switches: the breaker and
  // the shedder count their drops in it.
  const std::string stats_name = pipeline::StatsName(rest.Service.Name, rest.Host, rest.Port);
  pipeline::StatsOptions stats;
  // The poster must be set before the options are moved into the collector below; without a URL
  // the summary keeps its default.
  if (!rest.Service.MetricsUrl.empty()) {
    stats.summary = pipeline::ReportPoster(rest.Service.MetricsUrl, stats_name);
  }
  auto collector = std::make_shared<pipeline::StatsCollector>(stats_name, std::move(stats));
  s.latency_stats.collector = collector;

  // A threshold of zero or less leaves the shedder unbuilt even when its switch is on. In the
  // modes matched by SwitchesOffShedding it is still built, but with never_drop set.
  if (m.Shedding && rest.CpuThreshold > 0) {
    pipeline::SheddingOptions o;
    o.cpu_threshold = rest.CpuThreshold;
    o.never_drop = SwitchesOffShedding(rest.Service.Mode);
    o.stats = collector;
    s.shedding.shedding = std::make_shared<pipeline::LoadShedding>(std::move(o));
  }
  return s;
}

}  // namespace api
