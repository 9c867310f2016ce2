/*
 * Passes the process-wide log functions and the Logger class on to one LogCore, which is created
 * on first use and shared by all threads. The free functions hand over a content text and at most
 * a caller; a Logger adds its duration, its context's fields and its span. Filtering, encoding and
 * output are left to the core, apart from the early check in ErrorStack.
 */
#include "platform/log/log.h"

#include <cstdlib>
#include <mutex>

#include "platform/log/core.h"
#include "platform/log/stack.h"
#include "platform/log/timefmt.h"

namespace platform::log {

const SystemClock& SystemClock::Instance() {
  static const SystemClock clock;
  return clock;
}

namespace {

// Never destroyed: records may still come from other threads while static
// objects are torn down at exit. A normal exit first writes what is still
// queued for the console.
LogCore& Core() {
  // The static is initialised once even when several threads log first at the same time. The exit
  // handler calls Core() again, but runs only at exit, when this initialisation is long over.
  static LogCore* core = [] {
    auto* c = new LogCore();
    std::atexit([] { Core().Flush(); });
    return c;
  }();
  return *core;
}

}  // namespace

bool Enabled(Kind kind) { return Core().Enabled(kind); }

Error SetUp(const LogConf& conf) { return Core().Configure(conf); }

void Close() { Core().Close(); }

void Info(std::string_view content, Caller caller) {
  Core().Write(Kind::kInfo, content, nullptr, &caller, nullptr);
}
void Err(std::string_view content, Caller caller) {
  Core().Write(Kind::kError, content, nullptr, &caller, nullptr);
}
void Stat(std::string_view content, Caller caller) {
  Core().Write(Kind::kStat, content, nullptr, &caller, nullptr);
}
// The caller is not passed on: the core gets null in its place.
void Severe(std::string_view content, Caller) {
  Core().Write(Kind::kSevere, content, nullptr, nullptr, nullptr);
}

void ErrorStack(std::string_view message) {
  LogCore& core = Core();
  // Checked first because walking the stack and looking up its symbols is slow.
  if (!core.Enabled(Kind::kStack)) return;
  // Skipping one frame leaves out ErrorStack itself, so the list starts at its caller.
  core.WriteStackText(message, CurrentStack(1));
}

void Alert(std::string_view message) { Core().Alert(message); }

void DisableAlerts() { Core().DisableAlerts(); }

void Fatal(std::string_view message) {
  LogCore& core = Core();
  // Reported before Close so that the files are still open for the record; std::exit then runs the
  // flush registered in Core().
  core.ReportFatal(message, CurrentStack(1));
  core.Close();
  std::exit(1);
}

std::string DatePrefix() { return Core().DatePrefix(); }

void PrintError(std::string_view text) { Core().PrintError(text); }

void Print(std::string_view text) { Core().Print(text); }

// ---- Logger ----------------------------------------------------------------------

Logger& Logger::WithDuration(std::chrono::nanoseconds d) {
  // The text is made now, and a second call replaces it: 1,500,000 ns is stored as "1.5ms".
  duration_ = LogField{"duration", MillisText(d)};
  return *this;
}

Logger& Logger::WithFields(std::vector<LogField> fields) {
  ctx_ = ctx_.WithFields(std::move(fields));
  return *this;
}

void Logger::Write(Kind kind, std::string_view content, const Caller& caller) const {
  // The duration goes first, without copying the context's fields after it.
  Core().Write(kind, content, duration_ ? &*duration_ : nullptr, &ctx_.Fields(), &caller,
               &ctx_.Span());
}

void Logger::Debug(std::string_view content, Caller caller) const {
  Write(Kind::kDebug, content, caller);
}
void Logger::Info(std::string_view content, Caller caller) const {
  Write(Kind::kInfo, content, caller);
}
void Logger::Slow(std::string_view content, Caller caller) const {
  Write(Kind::kSlow, content, caller);
}
void Logger::Error(std::string_view content, Caller caller) const {
  Write(Kind::kError, content, caller);
}

}  // namespace platform::log
