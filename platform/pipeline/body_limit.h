// The body size limit on the declared Content-Length.
//
// A request that declares more than `max_bytes` body bytes is answered 413
// with an empty body, after the error record "(uri - client) request entity
// too large, limit is %d, but got %d, rejected with code 413". A body sent
// without a declared length is not measured here.
#pragma once

#include <cstdint>

#include "platform/http/handler.h"

namespace platform::pipeline {

struct BodyLimitSettings {
  int64_t max_bytes = 0;  // 0 or less: no limit
};

http::Middleware BodyLimitWrapper(const BodyLimitSettings& settings);

}  // namespace platform::pipeline
