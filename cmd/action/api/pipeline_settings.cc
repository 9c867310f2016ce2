#include "cmd/action/api/pipeline_settings.h"

#include <chrono>

#include "platform/http/bind_request.h"

namespace api {

platform::pipeline::Settings PipelineSettings(const config::Config& c) {
  const config::RestConf& rest = c.Rest;
  const config::MiddlewaresConf& on = rest.Middlewares;
  platform::pipeline::Settings s;
  s.timeout.enabled = on.Timeout;
  s.timeout.timeout = std::chrono::milliseconds(rest.Timeout);
  s.recover.enabled = on.Recover;
  s.max_bytes.enabled = on.MaxBytes;
  s.max_bytes.max_bytes = rest.MaxBytes;
  s.gunzip.enabled = on.Gunzip;
  // Decompressed bodies are held to the same bound as a JSON body.
  s.gunzip.max_bytes = platform::http::kMaxJsonBodyBytes;
  return s;
}

}  // namespace api
