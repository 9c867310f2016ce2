// The call stack of the current thread, for stack records and the fatal stop.
#pragma once

#include <string>

namespace platform::log {

// One frame per line ("#3 binary(function+0x1c) [0x55...]"), innermost first,
// leaving out the `skip` innermost frames (this function is never listed). The
// names come from the dynamic symbol table: link with -rdynamic to see
// functions that are not exported.
std::string CurrentStack(int skip = 0);

// The same lines for return addresses recorded earlier (by backtrace(3)),
// innermost first; the names are looked up now, not when they were recorded.
std::string FormatStack(void* const* frames, int count);

}  // namespace platform::log
