// Start-up of the API service, kept apart from main() so that a test harness
// can run the very same start-up with extra routes of its own.
#pragma once

#include <functional>

#include "platform/http/server.h"

namespace api {

// Called after the service's own routes are installed and before serving.
using ExtraRoutes = std::function<void(platform::http::Server&)>;

// Runs the service: parses the command line, loads the configuration, sets
// the process up, serves until a graceful stop and returns the exit status.
// Failures that end the start end the process with their own status.
int Run(int argc, char** argv, const ExtraRoutes& extra_routes = {});

}  // namespace api
