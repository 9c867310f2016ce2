// Files and the operating system's error texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/result.h"

namespace platform {

// The C library's text for an errno value, as it writes it
// ("No such file or directory"). Safe to call from any thread.
std::string SystemErrorText(int err);

// The same text with its first letter lowered, the form most messages of
// this service use ("no such file or directory").
std::string OsErrorText(int err);

// "<what>: <OsErrorText(err)>", e.g. OsError("open /x", ENOENT).
Error OsError(std::string_view what, int err);

// "<what>: <SystemErrorText(err)>", for the messages that keep the C
// library's capital ("write /x: No space left on device").
Error SystemError(std::string_view what, int err);

// The whole content of the file at `path`, read to its end (files of /proc
// included, whose size is not known before). Refuses a file of more than
// `max_bytes`, so its size bounds the memory it takes. Errors:
//   "open <path>: <os text>"   "read <path>: <os text>"
//   "read <path>: file is larger than <max_bytes> bytes"
Result<std::string> ReadFile(const std::string& path, size_t max_bytes);

}  // namespace platform
