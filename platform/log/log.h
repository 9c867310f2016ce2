// The process-wide logger.
//
// Records have a level, a content text, a time stamp and ordered fields. The
// logger starts as a console logger with the JSON encoding; SetUp() with the
// Log section takes effect once per process. Every function here is safe to
// call from any thread. In console mode a record is one write(2), made by the
// caller when the stream is idle and ready, else queued for the stream's
// writer thread, so a slow reader never makes one thread wait for another's
// write; in file modes it is queued to the file's writer thread. Either way a
// full queue of 100 records holds the caller back: on the console it waits
// for room; in file modes it writes the queued batch itself when the writer
// thread is not writing (so a writer thread starved of CPU cannot stall the
// callers), and waits only while a batch is being written.
//
// The caller position of a record ("dir/file.cc:42") is taken from the call
// site through default arguments, so wrappers must pass their own Caller on.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/log/log_conf.h"

namespace platform::log {

// Where a record was written from.
struct Caller {
  const char* file = "";
  int line = 0;
  static constexpr Caller Here(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return Caller{file, line};
  }
};

// A format text that remembers where it was written: lets the variadic
// functions below take the caller without a trailing default argument.
struct Format {
  fmt::string_view text;
  Caller caller;
  template <class S>
  Format(const S& s, const char* file = __builtin_FILE(), int line = __builtin_LINE())  // NOLINT
      : text(s), caller{file, line} {}
};

// Record fields are the context's own (platform/core/context.h), so the
// fields a request's context carries reach every record bound to it.
using FieldValue = platform::LogFieldValue;
using LogField = platform::LogField;

// What kind of record is written: decides the level name, the filter and the
// destination.
enum class Kind : uint8_t { kDebug, kInfo, kStat, kSlow, kError, kStack, kAlert, kSevere };

// Whether records of this kind pass the Level and Stat settings now; the
// format functions below check it before formatting anything.
bool Enabled(Kind kind);

// Applies the Log section; only the first call in a process takes effect.
Error SetUp(const LogConf& conf);

// Flushes and closes the files; later records go to the console.
void Close();

// Process-wide records (they carry "caller" only).
void Info(std::string_view content, Caller caller = Caller::Here());
void Err(std::string_view content, Caller caller = Caller::Here());
void Stat(std::string_view content, Caller caller = Caller::Here());
void Severe(std::string_view content, Caller caller = Caller::Here());

template <class... Args>
void Infof(Format f, Args&&... args) {
  if (!Enabled(Kind::kInfo)) return;
  Info(fmt::vformat(f.text, fmt::make_format_args(args...)), f.caller);
}
template <class... Args>
void Errorf(Format f, Args&&... args) {
  if (!Enabled(Kind::kError)) return;
  Err(fmt::vformat(f.text, fmt::make_format_args(args...)), f.caller);
}
template <class... Args>
void Statf(Format f, Args&&... args) {
  if (!Enabled(Kind::kStat)) return;
  Stat(fmt::vformat(f.text, fmt::make_format_args(args...)), f.caller);
}

// A stack record: the message, a line feed and the current call stack, at
// level "error", subject to the stack cooldown.
void ErrorStack(std::string_view message);
// An alert report: rate-limited to one per five minutes, off in dev/test/rt/pre.
void Alert(std::string_view message);
// Switches alert reports off (Mode dev, test, rt, pre).
void DisableAlerts();
// The fatal stop: dated line, the error, two line feeds and the stack on
// standard error, the same as a severe record, then exit status 1.
[[noreturn]] void Fatal(std::string_view message);

// A logger bound to a request's context: records carry its trace and span
// and the context's log fields.
class Logger {
 public:
  explicit Logger(Context ctx) : ctx_(std::move(ctx)) {}

  Logger& WithDuration(std::chrono::nanoseconds d);
  // Derives the bound context with these fields added (a repeated key keeps
  // its place and takes the newer value).
  Logger& WithFields(std::vector<LogField> fields);

  void Debug(std::string_view content, Caller caller = Caller::Here()) const;
  void Info(std::string_view content, Caller caller = Caller::Here()) const;
  void Slow(std::string_view content, Caller caller = Caller::Here()) const;
  void Error(std::string_view content, Caller caller = Caller::Here()) const;

  template <class... Args>
  void Debugf(Format f, Args&&... args) const {
    if (!Enabled(Kind::kDebug)) return;
    Debug(fmt::vformat(f.text, fmt::make_format_args(args...)), f.caller);
  }
  template <class... Args>
  void Infof(Format f, Args&&... args) const {
    if (!Enabled(Kind::kInfo)) return;
    Info(fmt::vformat(f.text, fmt::make_format_args(args...)), f.caller);
  }
  template <class... Args>
  void Slowf(Format f, Args&&... args) const {
    if (!Enabled(Kind::kSlow)) return;
    Slow(fmt::vformat(f.text, fmt::make_format_args(args...)), f.caller);
  }
  template <class... Args>
  void Errorf(Format f, Args&&... args) const {
    if (!Enabled(Kind::kError)) return;
    Error(fmt::vformat(f.text, fmt::make_format_args(args...)), f.caller);
  }

 private:
  void Write(Kind kind, std::string_view content, const Caller& caller) const;

  Context ctx_;
  std::optional<LogField> duration_;  // written before the context's fields
};

// The dated prefix of process lines on standard error: "YYYY/MM/DD HH:MM:SS ".
std::string DatePrefix();
// Writes DatePrefix() + text + "\n" to standard error in one write (the plain process logger).
void PrintError(std::string_view text);
// Writes `text` to standard output exactly as given (nothing added; empty
// text writes nothing): a plain print outside the log records. It goes
// through the stream that carries the console records, as one write of its
// own, so a print and a record never interleave; like a record, it does not
// wait for a slow reader.
void Print(std::string_view text);

}  // namespace platform::log
