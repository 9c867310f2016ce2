// The logger behind the process-wide functions of log.h. Tests build their
// own, with their own clock, descriptors and host name; the process has one.
//
// Thread-safety: every member function may be called from any thread.
// Configure takes effect once; Close once.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/log/clock.h"
#include "platform/log/console.h"
#include "platform/log/encoding.h"
#include "platform/log/files.h"
#include "platform/log/log.h"

namespace platform::log {

struct CoreOptions {
  const Clock* clock = nullptr;             // nullptr: the wall clock
  int out_fd = 1;                           // standard output
  int err_fd = 2;                           // standard error
  std::optional<bool> colour;               // unset: from the terminal and environment
  std::optional<std::string> host_name;     // unset: gethostname()
  std::optional<std::string> cluster_name;  // unset: $CLUSTER_NAME
};

// True when standard output is a terminal, NO_COLOR is empty and TERM is not "dumb".
bool ColourFromEnvironment();

// Runs background jobs (compression, retention) one after another on a thread
// of its own, started on first use.
class TaskRunner {
 public:
  ~TaskRunner();
  void Post(std::function<void()> job);
  // Returns once every job posted so far has finished.
  void WaitIdle();
  // Finishes the queued jobs and stops the thread.
  void Stop();
  // How many jobs were ever posted.
  uint64_t posted();

 private:
  void Run();
  std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  uint64_t posted_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

class LogCore {
 public:
  explicit LogCore(CoreOptions options = {});
  ~LogCore();
  LogCore(const LogCore&) = delete;
  LogCore& operator=(const LogCore&) = delete;

  // Applies the Log section. Only the first successful call takes effect.
  Error Configure(const LogConf& conf);
  // Drains and closes the files; later records go to the console, written
  // by their callers before the call returns.
  void Close();
  // Returns once every record handed over so far is written: the console
  // queues and, in file modes, the files' queues.
  void Flush();

  // Whether records of this kind pass the Level and Stat settings.
  bool Enabled(Kind kind) const;

  // A record that carries fields: `fields` (may be null), then "caller" (when
  // `caller` is given), "trace" and "span" (when `span` is valid).
  void Write(Kind kind, std::string_view content, const std::vector<LogField>* fields,
             const Caller* caller, const SpanContext* span) {
    Write(kind, content, nullptr, fields, caller, span);
  }
  // The same with `lead` (may be null) written before `fields`.
  void Write(Kind kind, std::string_view content, const LogField* lead,
             const std::vector<LogField>* fields, const Caller* caller, const SpanContext* span);
  // A stack record with the current call stack, subject to the cooldown.
  void WriteStack(std::string_view message);
  // A stack record with a given stack text.
  void WriteStackText(std::string_view message, std::string_view stack);
  // An alert report, at most one per five minutes.
  void Alert(std::string_view message);
  void DisableAlerts();
  // The dated line, error, two line feeds and stack on standard error, then
  // the same text as a severe record. Does not end the process.
  void ReportFatal(std::string_view message, std::string_view stack);

  // "YYYY/MM/DD HH:MM:SS " for now.
  std::string DatePrefix() const;
  // The prefix, `text` and a line feed, in one write to standard error,
  // done before the call returns.
  void PrintError(std::string_view text) const;
  // `text` as given on standard output, one write of the console stream
  // (nothing for empty text); does not wait for a slow reader.
  void Print(std::string_view text) const;

  // Hands one encoded record to a file's writer. Fails with kLogFileClosed
  // after Close (the record then goes to standard error), or when not in a file mode.
  Error WriteToFile(FileId id, std::string_view record);
  // The path of a file in file modes ("" otherwise).
  std::string FilePath(FileId id) const;
  // Waits until the compression and retention jobs posted so far are done.
  void WaitBackgroundIdle();

  const Clock& clock() const { return *clock_; }

 private:
  void Emit(Kind kind, std::string_view record, TimePoint at);
  void AfterRotation(const std::string& path, const std::string& backup);
  void Compress(const std::string& backup);
  void RemoveOutdated(const std::string& path);
  // A record of the logger's own work, not bound to a request: each call
  // site is its own caller.
  void Note(Kind kind, std::string_view content, Caller caller = Caller::Here());

  const Clock* clock_;
  int out_fd_, err_fd_;
  bool colour_;
  std::string host_name_;
  std::string cluster_name_;

  // Settings: single values, read on every record.
  std::atomic<int> level_{1};
  std::atomic<bool> json_{true};
  std::atomic<uint32_t> max_content_{0};
  std::atomic<bool> stat_{true};
  std::atomic<int64_t> cooldown_ms_{100};
  std::atomic<const std::string*> time_format_{nullptr};
  std::atomic<bool> alerts_{true};

  std::mutex setup_mu_;
  bool configured_ = false;
  bool closed_ = false;
  std::unique_ptr<std::string> time_format_storage_;
  RotationConf rotation_;
  std::array<std::unique_ptr<FileWriter>, kFileCount> files_;
  std::atomic<bool> files_active_{false};
  TaskRunner tasks_;

  // Standard output and error; one stream when both are the same file, so
  // that their records cannot overlap either.
  // Shared: a loop's round may still hold one after the core is gone.
  std::shared_ptr<ConsoleStream> out_stream_, err_own_;
  ConsoleStream* err_stream_;

  std::mutex stack_mu_;
  bool stack_written_ = false;
  TimePoint last_stack_;
  int64_t stack_dropped_ = 0;

  std::mutex alert_mu_;
  bool alert_written_ = false;
  TimePoint last_alert_;
  int64_t alert_dropped_ = 0;
};

}  // namespace platform::log
