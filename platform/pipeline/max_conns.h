// Wrapper 4: the limit of requests of one route in flight.
//
// A place is taken from an atomic counter without waiting: with `limit`
// requests already inside, the request is refused at once with 503, an empty
// body and the error record "(uri - client) concurrent connections over
// <limit>, rejected with code 503", bound to the request's context.
#pragma once

#include <cstdint>

#include "platform/http/handler.h"

namespace platform::pipeline {

// Each call makes a counter of its own: call it once per route.
http::Middleware MaxConnsWrapper(int64_t limit);

}  // namespace platform::pipeline
