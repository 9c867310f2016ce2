#include "cmd/action/api/pipeline_settings.h"

#include "platform/log/core.h"

namespace api {

platform::pipeline::Settings PipelineSettings(const config::Config& c) {
  const config::RestConf& rest = c.Rest;
  const config::MiddlewaresConf& m = rest.Middlewares;
  platform::pipeline::Settings s;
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
  return s;
}

}  // namespace api
