// gzip of rotated backups.
#pragma once

#include <string>

#include "platform/core/error.h"

namespace platform::log {

struct GzipResult {
  Error error;        // reading the source or writing the target failed
  Error close_error;  // closing the source failed (the target may still be good)
};

// Compresses `src` into `dst` at zlib's default level. On failure a partly
// written `dst` is removed; `src` is never touched.
GzipResult GzipFile(const std::string& src, const std::string& dst);

}  // namespace platform::log
