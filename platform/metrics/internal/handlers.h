// The route handlers the Prometheus agent and the dev server share.
#pragma once

#include "platform/http/handler.h"

namespace platform::metrics {

// The default registry in the text exposition format.
http::Handler MetricsHandler();

}  // namespace platform::metrics
