// What the Prometheus agent and the dev server share: the metrics route and
// a listener of their own beside the service's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/handler.h"
#include "platform/http/server.h"

namespace platform::metrics {

// The default registry in the text exposition format.
http::Handler MetricsHandler();

// A one-thread plain HTTP server on host:port, its routes still to add.
std::shared_ptr<http::Server> SideServer(const std::string& host, int64_t port);

// Serves on a thread of its own for the life of the process; a listener
// that fails is logged at error level and that thread ends.
void ServeInBackground(std::shared_ptr<http::Server> server);

}  // namespace platform::metrics
