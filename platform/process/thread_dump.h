// The thread dump of SIGUSR1: the stacks of every thread of the process,
// written to a file named after the program, the process and the time.
//
// Collection: each thread is sent a signal of its own (a real-time one) and
// records its return addresses in its handler, which only calls
// backtrace(3), warmed up beforehand; the names are looked up afterwards,
// outside any handler. So a thread stops for as long as its own stack takes
// to walk, and the process never stops as a whole. A thread that does not
// answer within a second (it blocks the signal, or is gone) is listed
// without frames.
//
// Thread-safety: one dump at a time (the signal watcher's thread); a second
// concurrent call waits for the first.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace platform::process {

// The last path element of the name the program was started under: "/"
// when that is empty after removing trailing slashes, "." when the name
// itself is empty.
std::string ProgramBaseName(std::string_view argv0);

// "<base>-<pid>-<word>-<MMDDhhmmss><suffix>" for local time `when`.
std::string DiagnosticFileName(std::string_view base, pid_t pid, std::string_view word,
                               const std::tm& when, std::string_view suffix);

// The directory of dump and profile files: TMPDIR, or "/tmp" when empty.
std::string DiagnosticDirectory();

// Writes the stacks of every thread to `path` (created or truncated,
// permission bits 0666 less the process mask).
Error WriteThreadDump(const std::string& path);

// What SIGUSR1 does: logs at info level "Got dump signal, writing the
// stacks of all threads to <file>", then writes them; a file that cannot be
// written is logged at error level as "thread dump failed: <error>".
void DumpThreadsOnSignal(std::string_view program_base);

}  // namespace platform::process
