/*
 * Turns log calls into text records and sends each to a log file or, while files are not in use,
 * to a console stream. Configure publishes the settings, Write filters by level and builds the
 * record in per-thread buffers, and Emit picks the destination. A rotated file is compressed and
 * outdated backups are deleted on the TaskRunner's thread, whose own notes come back through
 * Write. Writers read the settings from atomics without a lock, while setup_mu_ serialises
 * Configure and Close. Close drains files and tasks together, since each can make work for the
 * other, and stops the console streams last.
 */
#include "platform/log/core.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/core/file.h"
#include "platform/core/text.h"
#include "platform/log/gzip_file.h"
#include "platform/log/stack.h"
#include "platform/log/timefmt.h"

namespace platform::log {

namespace {

constexpr auto kAlertInterval = std::chrono::minutes(5);

// Level settings, most verbose first; a record kind passes when the setting
// is at most its threshold.
enum LevelSetting { kLevelDebug = 0, kLevelInfo = 1, kLevelError = 2, kLevelSevere = 3 };

// Any other text, "info" and the empty string included, means the info level, so a misspelt level
// is no error.
int ParseLevel(std::string_view s) {
  if (s == "debug") return kLevelDebug;
  if (s == "error") return kLevelError;
  if (s == "severe") return kLevelSevere;
  return kLevelInfo;
}

// With the setting "error" (2), an info record (threshold 1) is held back because 2 <= 1 is false,
// while a slow record (2) and an alert (3) pass. Alert and severe records have the highest
// threshold and so pass at every setting.
int Threshold(Kind kind) {
  switch (kind) {
    case Kind::kDebug:
      return kLevelDebug;
    case Kind::kInfo:
    case Kind::kStat:
      return kLevelInfo;
    case Kind::kSlow:
    case Kind::kError:
    case Kind::kStack:
      return kLevelError;
    case Kind::kAlert:
    case Kind::kSevere:
      return kLevelSevere;
  }
  return kLevelSevere;
}

// Stacks and alerts share the error file. Emit indexes files_ with the result, so it must stay
// below kFileCount.
FileId FileFor(Kind kind) {
  switch (kind) {
    case Kind::kDebug:
    case Kind::kInfo:
      return FileId::kAccess;
    case Kind::kStat:
      return FileId::kStat;
    case Kind::kSlow:
      return FileId::kSlow;
    case Kind::kSevere:
      return FileId::kSevere;
    case Kind::kError:
    case Kind::kStack:
    case Kind::kAlert:
      return FileId::kError;
  }
  return FileId::kError;
}

bool ToStdout(Kind kind) {
  return kind == Kind::kDebug || kind == Kind::kInfo || kind == Kind::kStat;
}

// The buffer starts zeroed and its last byte is withheld from gethostname, so the text is
// terminated even when a long name is cut. On failure the name is empty.
std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Appends full paths rather than bare names, so the caller can unlink them directly. When the
// directory cannot be opened, `names` is left as it was.
Error ListDir(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return SystemError("open " + dir, errno);
  while (struct dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names->push_back(dir + "/" + std::string(name));
  }
  closedir(d);
  return Error();
}

// Compares device and inode, which finds two descriptors of one open target, as after 2>&1. If
// either fstat fails they count as different.
bool SameFile(int a, int b) {
  if (a == b) return true;
  struct stat sa, sb;
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

// Looks at the process's standard output, whatever descriptor the core was given. An empty
// NO_COLOR counts as not set, and a missing TERM does not turn colour off.
bool ColourFromEnvironment() {
  const char* no_colour = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  return isatty(STDOUT_FILENO) == 1 && (no_colour == nullptr || *no_colour == '\0') &&
         !(term != nullptr && std::string_view(term) == "dumb");
}

// ---- TaskRunner --------------------------------------------------------------

TaskRunner::~TaskRunner() { Stop(); }

void TaskRunner::Post(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) {
    // Stopped for good: run it here rather than lose it.
    mu_.unlock();
    // Run without the mutex, because the job may itself call Post or posted. It is locked again
    // afterwards for the guard to release.
    job();
    mu_.lock();
    return;
  }
  jobs_.push_back(std::move(job));
  // Counts queued jobs, not finished ones. Close compares two readings to see whether a flush
  // caused new work.
  ++posted_;
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  cv_.notify_one();
}

uint64_t TaskRunner::posted() {
  std::lock_guard<std::mutex> lock(mu_);
  return posted_;
}

// An empty queue is not enough: Run takes a job out before running it, and busy_ covers that time.
// A job must not call this, since its own busy_ would keep it waiting forever.
void TaskRunner::WaitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_cv_.wait(lock, [&] { return jobs_.empty() && !busy_; });
}

void TaskRunner::Stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    // Moved out under the lock, so a second Stop finds nothing to join. The join comes after the
    // lock is released because Run needs the mutex to finish the queue.
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

void TaskRunner::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    // Stopping alone does not end the loop; jobs still queued are run first.
    if (jobs_.empty()) break;  // stopping, nothing left
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    lock.unlock();
    job();
    lock.lock();
    busy_ = false;
    if (jobs_.empty()) idle_cv_.notify_all();
  }
  idle_cv_.notify_all();
}

// ---- LogCore -----------------------------------------------------------------

LogCore::LogCore(CoreOptions options)
    : clock_(options.clock ? options.clock : &SystemClock::Instance()),
      out_fd_(options.out_fd),
      err_fd_(options.err_fd),
      colour_(options.colour ? *options.colour : ColourFromEnvironment()),
      host_name_(options.host_name ? *options.host_name : HostName()),
      out_stream_(std::make_shared<ConsoleStream>(out_fd_)) {
  // If both descriptors lead to the same place, one stream serves both, so its rule of one write
  // at a time also holds between output and error records. err_stream_ owns nothing: out_stream_
  // or err_own_ keeps the stream alive.
  if (SameFile(out_fd_, err_fd_)) {
    err_stream_ = out_stream_.get();
  } else {
    err_own_ = std::make_shared<ConsoleStream>(err_fd_);
    err_stream_ = err_own_.get();
  }
  if (options.cluster_name) {
    cluster_name_ = *options.cluster_name;
  } else if (const char* c = std::getenv("CLUSTER_NAME")) {
    cluster_name_ = c;
  }
}

LogCore::~LogCore() { Close(); }

// The first call that succeeds wins; later ones, and calls after Close, change nothing and return
// no error. A failed call publishes nothing and leaves configured_ false, so it can be repeated
// with other settings.
Error LogCore::Configure(const LogConf& conf) {
  std::lock_guard<std::mutex> lock(setup_mu_);
  if (configured_ || closed_) return Error();

  bool file_mode = conf.Mode == "file" || conf.Mode == "volume";
  std::array<std::unique_ptr<FileWriter>, kFileCount> files;
  RotationConf rotation;
  if (file_mode) {
    if (conf.Path.empty()) return Error::New("log path must be set");
    std::string dir = conf.Path;
    if (conf.Mode == "volume") {
      if (conf.ServiceName.empty()) return Error::New("log service name must be set");
      // With Path "logs", service "api" and host "h1" the files go to logs/api/h1, which keeps
      // hosts that share a volume apart.
      dir += "/" + conf.ServiceName + "/" + host_name_;
    }
    rotation.by_size = conf.Rotation == "size";
    rotation.max_size_mb = conf.MaxSize;
    rotation.max_backups = conf.MaxBackups;
    rotation.keep_days = conf.KeepDays;
    rotation.compress = conf.Compress;
    for (int i = 0; i < kFileCount; ++i) {
      std::string path = dir + "/" + std::string(FileName(static_cast<FileId>(i)));
      files[i] = std::make_unique<FileWriter>(
          path, rotation, *clock_, [this](std::string_view text) { PrintError(text); },
          [this, path](const std::string& backup) { AfterRotation(path, backup); });
      // All files open or none is used: one failure closes those already created, and files_ stays
      // empty.
      if (Error e = files[i]->Open()) {
        for (auto& f : files) {
          if (f) f->Close();
        }
        return e;
      }
    }
  }

  // Nothing can fail from here on: publish the settings.
  level_.store(ParseLevel(conf.Level));
  json_.store(conf.Encoding != "plain");
  max_content_.store(conf.MaxContentLength);
  stat_.store(conf.Stat);
  cooldown_ms_.store(conf.StackCooldownMillis);
  if (!conf.TimeFormat.empty()) {
    // Writers use this string through a bare pointer without a lock, so it must not be replaced or
    // freed while they run. configured_ sees to it that it is set only once.
    time_format_storage_ = std::make_unique<std::string>(conf.TimeFormat);
    time_format_.store(time_format_storage_.get());
  }
  if (file_mode) {
    rotation_ = rotation;
    files_ = std::move(files);
    // Must follow the move into files_. The release pairs with the acquire load in Emit and Flush,
    // so a thread that sees true also sees every writer in place.
    files_active_.store(true, std::memory_order_release);
  }
  configured_ = true;
  return Error();
}

void LogCore::Close() {
  std::lock_guard<std::mutex> lock(setup_mu_);
  if (closed_) return;
  closed_ = true;
  // Write what is queued and let the compression of the rotations it caused
  // log into the files (which may queue more), then close the files; anything
  // later goes to the console. The rounds are bounded: a rotation storm must
  // not hold the shutdown forever.
  for (int round = 0; round < 8; ++round) {
    // If the count was 3 and a flush rotates a file, it becomes 4 and another round flushes the
    // notes that job wrote. An unchanged count means nothing new was queued.
    uint64_t posted = tasks_.posted();
    for (auto& f : files_) {
      if (f) f->Flush();
    }
    tasks_.WaitIdle();
    if (tasks_.posted() == posted) break;
  }
  // Cleared before the writers close, so new records turn to the console. The FileWriter objects
  // are closed but not destroyed, because a thread that read the flag earlier may still call one.
  files_active_.store(false, std::memory_order_release);
  for (auto& f : files_) {
    if (f) f->Close();
  }
  // Jobs still queued finish here, while the console streams can still take their notes. A job
  // posted later runs on its poster's thread.
  tasks_.Stop();
  // From here on the console is written by the callers themselves, so that
  // what is written before the process ends is out when it ends.
  out_stream_->Stop();
  err_stream_->Stop();
}

// Does not wait for background compression or deletion; WaitBackgroundIdle does that.
void LogCore::Flush() {
  if (files_active_.load(std::memory_order_acquire)) {
    for (auto& f : files_) {
      if (f) f->Flush();
    }
  }
  out_stream_->Flush();
  err_stream_->Flush();
}

// Stat records have a switch of their own on top of the level, and both must allow them.
bool LogCore::Enabled(Kind kind) const {
  if (kind == Kind::kStat && !stat_.load(std::memory_order_relaxed)) return false;
  return level_.load(std::memory_order_relaxed) <= Threshold(kind);
}

namespace {

// The texts a record is built from, reused by each thread from record to
// record: once grown, building a record allocates nothing. A record written
// while the thread is already building one (a logger's own note from inside a
// write) gets buffers of its own.
struct Scratch {
  std::string timestamp;
  std::string caller;
  std::string record;
  bool busy = false;
};

// Marks the thread's buffers as taken for the life of the lease. Views into them, such as the time
// stamp in a RecordView, are valid only until it ends.
class ScratchLease {
 public:
  static constexpr size_t kKeptBytes = 64 * 1024;

  ScratchLease() {
    thread_local Scratch shared;
    if (!shared.busy) {
      s_ = &shared;
    } else {
      own_ = std::make_unique<Scratch>();
      s_ = own_.get();
    }
    s_->busy = true;
    // Clearing keeps the capacity, which is what spares later records the allocation.
    s_->timestamp.clear();
    s_->caller.clear();
    s_->record.clear();
  }
  ~ScratchLease() {
    // A rare huge record does not stay with the thread.
    if (s_->record.capacity() > kKeptBytes) std::string().swap(s_->record);
    s_->busy = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Scratch* operator->() { return s_; }

 private:
  Scratch* s_;
  std::unique_ptr<Scratch> own_;
};

// Lower-case hex of `n` bytes into `out` (2n characters).
std::string_view HexInto(char* out, const uint8_t* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    // High four bits first: the byte 0x2f becomes '2' then 'f'.
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xf];
  }
  return std::string_view(out, 2 * n);
}

}  // namespace

void LogCore::Write(Kind kind, std::string_view content, const LogField* lead,
                    const std::vector<LogField>* fields, const Caller* caller,
                    const SpanContext* span) {
  // Tested before any work, so a record that is held back costs two atomic loads at most.
  if (!Enabled(kind)) return;
  RecordView r;
  r.kind = kind;
  r.lead = lead;
  r.fields = fields;
  r.content = content;
  // Stack, alert and severe records carry no fields, so they are never cut.
  bool may_cut = kind != Kind::kStack && kind != Kind::kAlert && kind != Kind::kSevere;
  uint32_t max = max_content_.load(std::memory_order_relaxed);
  // The limit counts bytes, and 0 means no limit. With a limit of 10, content of 25 bytes keeps
  // its first 10 and is marked truncated, while content of exactly 10 is left alone.
  if (may_cut && max > 0 && content.size() > max) {
    r.content = content.substr(0, max);
    r.truncated = true;
  }
  ScratchLease scratch;
  const std::string* layout = time_format_.load(std::memory_order_acquire);
  // Read once and handed on to Emit, so the file writer gets the same moment that is printed in
  // the record.
  TimePoint now = clock_->Now();
  AppendTimestamp(scratch->timestamp, now, layout ? std::string_view(*layout) : std::string_view());
  r.timestamp = scratch->timestamp;
  if (caller) {
    AppendCaller(scratch->caller, *caller);
    r.caller = scratch->caller;
  }
  // Two digits a byte, so these hold ids of at most 16 and 8 bytes. No terminator is needed
  // because the views carry their length.
  char trace[32], span_id[16];
  if (span && span->IsValid()) {
    r.trace = HexInto(trace, span->trace_id.data(), span->trace_id.size());
    r.span = HexInto(span_id, span->span_id.data(), span->span_id.size());
  }
  std::string& record = scratch->record;
  record.reserve(128 + content.size());
  if (json_.load(std::memory_order_relaxed)) {
    if (Error e = AppendJson(record, r)) {
      // A record that cannot be encoded is given up; only the error is reported, straight to
      // standard error.
      PrintError(e.Text());
      return;
    }
  } else {
    AppendPlain(record, r, colour_);
  }
  Emit(kind, record, now);
}

void LogCore::WriteStack(std::string_view message) {
  // Tested here as well as in WriteStackText so that no stack is captured for a record that would
  // be held back.
  if (!Enabled(Kind::kStack)) return;
  WriteStackText(message, CurrentStack(1));
}

void LogCore::WriteStackText(std::string_view message, std::string_view stack) {
  if (!Enabled(Kind::kStack)) return;
  int64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(stack_mu_);
    TimePoint now = clock_->Now();
    int64_t cooldown = cooldown_ms_.load(std::memory_order_relaxed);
    // With a cooldown of 100 ms, a stack 100 ms after the last written one is still dropped and
    // one at 101 ms is written. Dropped stacks do not extend the wait, as last_stack_ moves only
    // on a write. A cooldown of 0 lets every stack through.
    if (cooldown > 0 && stack_written_ &&
        now - last_stack_ <= std::chrono::milliseconds(cooldown)) {
      ++stack_dropped_;
      return;
    }
    stack_written_ = true;
    last_stack_ = now;
    dropped = stack_dropped_;
    stack_dropped_ = 0;
  }
  // Written after stack_mu_ is released, so no file or console write happens under that lock, and
  // ahead of the stack that ended the quiet time.
  if (dropped > 0) Note(Kind::kError, fmt::format("Discarded {} error messages", dropped));
  std::string content(message);
  content.push_back('\n');
  content.append(stack);
  Write(Kind::kStack, content, nullptr, nullptr, nullptr);
}

void LogCore::Alert(std::string_view message) {
  if (!alerts_.load(std::memory_order_relaxed)) return;
  TimePoint now = clock_->Now();
  int64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(alert_mu_);
    // After an alert at 12:00:00, one at 12:04:59 is dropped and counted. One at 12:05:00 is
    // written and carries "dropped: 1". The count is reported only by the next alert that gets
    // through.
    if (alert_written_ && now - last_alert_ < kAlertInterval) {
      ++alert_dropped_;
      return;
    }
    alert_written_ = true;
    last_alert_ = now;
    dropped = alert_dropped_;
    alert_dropped_ = 0;
  }
  std::string content = AlertTimeAt(now);
  content.push_back('\n');
  if (!cluster_name_.empty()) content += "cluster: " + cluster_name_ + "\n";
  content += "host: " + host_name_ + "\n";
  if (dropped > 0) content += fmt::format("dropped: {}\n", dropped);
  content.append(TrimSpace(message));
  Write(Kind::kAlert, content, nullptr, nullptr, nullptr);
}

// An alert already past the check in Alert is still written.
void LogCore::DisableAlerts() { alerts_.store(false); }

void LogCore::ReportFatal(std::string_view message, std::string_view stack) {
  std::string text(message);
  text += "\n\n";
  text.append(stack);
  // Goes first because PrintError returns only once the text is written, so it is out even if the
  // process ends before the record below is.
  PrintError(text);
  Write(Kind::kSevere, text, nullptr, nullptr, nullptr);
}

std::string LogCore::DatePrefix() const { return DatePrefixAt(clock_->Now()); }

// Bypasses level, encoding and files. The file writers report through this, so a failing file
// never has to log its own failure.
void LogCore::PrintError(std::string_view text) const {
  std::string line = DatePrefix();
  line.append(text);
  line.push_back('\n');
  err_stream_->Write(std::move(line), /*wait=*/true);
}

// Written as given, with no time stamp, level check or added newline, and to the console even when
// files are in use.
void LogCore::Print(std::string_view text) const {
  if (text.empty()) return;
  out_stream_->Write(std::string(text));
}

// Takes a finished record and applies no level check. Without file mode there is no writer and the
// caller gets an error.
Error LogCore::WriteToFile(FileId id, std::string_view record) {
  FileWriter* f = files_[static_cast<int>(id)].get();
  if (f == nullptr) return Error::New("not writing to files");
  return f->Write(record);
}

std::string LogCore::FilePath(FileId id) const {
  const FileWriter* f = files_[static_cast<int>(id)].get();
  return f ? f->path() : std::string();
}

void LogCore::WaitBackgroundIdle() { tasks_.WaitIdle(); }

// The file branch needs no null check, since the flag is set only after every writer has opened.
// The console branch copies the record, because the view points into buffers the thread will reuse
// while the stream may still have it queued.
void LogCore::Emit(Kind kind, std::string_view record, TimePoint at) {
  if (files_active_.load(std::memory_order_acquire)) {
    // A writer closed in between reports the record on standard error itself.
    (void)files_[static_cast<int>(FileFor(kind))]->Write(record, at);
    return;
  }
  (ToStdout(kind) ? out_stream_.get() : err_stream_)->Write(std::string(record));
}

// Posted so that the thread that rotated the file need not wait for the compression. Both steps
// share one job, in this order, so the directory is listed after the backup has been compressed.
// The strings are copied into the job, which can outlive the call.
void LogCore::AfterRotation(const std::string& path, const std::string& backup) {
  tasks_.Post([this, path, backup] {
    if (rotation_.compress) Compress(backup);
    RemoveOutdated(path);
  });
}

void LogCore::Compress(const std::string& backup) {
  Note(Kind::kInfo, "compressing log file: " + backup);
  // A steady clock, because the duration must not jump when the wall clock is set.
  auto steady_start = std::chrono::steady_clock::now();
  GzipResult res = GzipFile(backup, backup + ".gz");
  if (res.close_error) {
    Note(Kind::kError,
         fmt::format("failed to close file: {}, error: {}", backup, res.close_error.Text()));
  }
  if (res.error) {
    Note(Kind::kError, "compress error: " + res.error.Text());
    return;
  }
  // The plain backup is removed only once compression has succeeded; after an error it stays as
  // the only full copy. A close error alone is noted and does not stop the removal.
  if (::unlink(backup.c_str()) != 0) {
    Note(Kind::kError,
         fmt::format("compress error: remove {}: {}", backup, SystemErrorText(errno)));
    return;
  }
  auto took = std::chrono::steady_clock::now() - steady_start;
  Note(Kind::kInfo,
       fmt::format("compressed log file: {}, took {}", backup,
                   DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(took))));
}

void LogCore::RemoveOutdated(const std::string& path) {
  // Configure builds every path as directory, slash and name, so a slash is always found:
  // "logs/a.log" gives "logs".
  std::string dir = path.substr(0, path.rfind('/'));
  std::vector<std::string> names;
  if (Error e = ListDir(dir, &names)) {
    Note(Kind::kError, "failed to delete outdated log files, error: " + e.Text());
    return;
  }
  for (const std::string& name : OutdatedBackups(rotation_, path, clock_->Now(), names)) {
    // A file that cannot be removed is noted and the rest are still tried.
    if (::unlink(name.c_str()) != 0) {
      Note(Kind::kError, "failed to remove outdated file: " + name);
    }
  }
}

// Notes obey the level like any record: at "error" the progress of a compression is silent but its
// failures are written.
void LogCore::Note(Kind kind, std::string_view content, Caller caller) {
  Write(kind, content, nullptr, &caller, nullptr);
}

}  // namespace platform::log
