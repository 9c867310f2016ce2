// The five log files of the file modes: one writer thread per file behind a
// queue of 100 records, rotation by date or size, and the retention rules of
// rotated backups.
//
// Threading: FileWriter::Write may be called from any thread; everything that
// touches the file runs under the writer's writing turn (on its own thread, or
// on a caller's that found the queue full), one batch at a time. RotatingFile
// is used by one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/error.h"
#include "platform/log/clock.h"

namespace platform::log {

enum class FileId : uint8_t { kAccess, kError, kSevere, kSlow, kStat };
inline constexpr int kFileCount = 5;
// "access.log", "error.log", "severe.log", "slow.log", "stat.log".
std::string_view FileName(FileId id);

// The text of the error a writer returns once it has been closed.
inline constexpr const char* kLogFileClosed = "error: log file closed";

struct RotationConf {
  bool by_size = false;     // "size"; otherwise "daily"
  int64_t max_size_mb = 0;  // size rule: 0 never rotates
  int64_t max_backups = 0;  // size rule: 0 keeps any number
  int64_t keep_days = 0;    // 0 keeps any age
  bool compress = false;    // backups become "<name>.gz"
};

// The backup name of a file opened (or last rotated) at `opened`:
//   daily: "<path>-2024-03-04"
//   size:  "<dir>/<stem>-2024-03-04T09:15:00+08:00<.ext>"
std::string BackupName(const RotationConf& conf, std::string_view path, TimePoint opened);

// Which of `names` (full paths of the files in the file's directory) are
// outdated backups of the file `path` at time `now`, in name order.
std::vector<std::string> OutdatedBackups(const RotationConf& conf, std::string_view path,
                                         TimePoint now, std::vector<std::string> names);

// Prints one dated line on standard error.
using ErrorPrinter = std::function<void(std::string_view text)>;
// Called by the thread writing the batch after each rotation with the
// backup's path.
using RotatedFn = std::function<void(const std::string& backup)>;

// A file that rotates itself when a record is about to be written.
class RotatingFile {
 public:
  RotatingFile(std::string path, RotationConf conf, const Clock& clock, ErrorPrinter print,
               RotatedFn rotated);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Creates the directory (0755, with parents) and the file (0666) when
  // missing, or opens it for appending, counting its present size.
  Error Open();
  // Where one record of a batch ends and when it was written.
  struct Mark {
    size_t end;
    TimePoint at;
  };
  // Writes records (each ending in a line feed), rotating before any record
  // that the rule says must go to a new file. The daily rule looks at the
  // time each record was written, not at the time it reaches the disk, and
  // only moves forward: a record stamped just before midnight that arrives
  // after one stamped just after it stays in the new file.
  void Write(std::string_view records, const std::vector<Mark>& marks);
  void Write(std::string_view record, TimePoint at) { Write(record, {Mark{record.size(), at}}); }
  void Close();

  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }

 private:
  bool ShallRotate(uint64_t size, size_t add, TimePoint now) const;
  // Leaves the file open and in place when a size rotation finds no free
  // backup name.
  void Rotate(TimePoint now);
  bool BackupTaken(const std::string& name) const;
  Error OpenFile(TimePoint now);
  void WriteAll(std::string_view data);

  std::string path_;
  RotationConf conf_;
  const Clock& clock_;
  ErrorPrinter print_;
  RotatedFn rotated_;
  int fd_ = -1;
  uint64_t size_ = 0;
  TimePoint opened_;
  TimePoint day_start_, day_end_;
  std::string backup_;  // fixed when opened or rotated
};

// One file's queue and writer thread.
//
// Records are queued back to back in one buffer (no allocation per record
// once it has grown); the writer takes the whole queue at once and writes it
// with one write(2) per batch. Whoever writes a batch holds the writing turn,
// so batches reach the file in queue order. A caller that finds the queue full
// while nobody holds the turn writes the queued batch itself instead of
// waiting for the writer thread to be scheduled: on a machine short of CPU a
// starved writer thread would otherwise stall every logging thread (event-loop
// threads included) for as long as it is starved. A caller waits only while
// another thread is writing a batch.
class FileWriter {
 public:
  FileWriter(std::string path, RotationConf conf, const Clock& clock, ErrorPrinter print,
             RotatedFn rotated, size_t capacity = 100);
  ~FileWriter();

  // Opens the file and starts the writer thread.
  Error Open();
  // Queues one record (ending in a line feed); with the queue full, writes the
  // queue first (or waits while another thread writes it). After Close the
  // record goes to standard error (dated) and the error kLogFileClosed is
  // returned.
  Error Write(std::string_view record, TimePoint at);
  Error Write(std::string_view record) { return Write(record, clock_.Now()); }
  // Returns once every record queued so far is written.
  void Flush();
  // Lets the writer write what is queued, then closes the file. Idempotent.
  void Close();

  const std::string& path() const { return file_.path(); }

 private:
  void Run();
  // Takes the queue as a batch and writes it, holding the writing turn.
  // `lock` is held on entry and on return, released during the write.
  void WriteBatch(std::unique_lock<std::mutex>& lock);

  // How long the writer waits for more records after a batch before it sleeps.
  static constexpr std::chrono::milliseconds kLinger{1};

  RotatingFile file_;
  const Clock& clock_;
  ErrorPrinter print_;
  size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_empty_, not_full_, idle_;
  // The queue: records back to back, and where each ends and when it was written.
  std::string queued_;
  std::vector<RotatingFile::Mark> marks_;
  // The batch being written; touched only by the holder of the writing turn.
  std::string batch_;
  std::vector<RotatingFile::Mark> batch_marks_;
  bool writing_ = false;  // the writing turn is taken
  bool asleep_ = false;   // waiting without a time limit: callers must wake it
  bool closed_ = false;
  bool started_ = false;
  std::thread thread_;
};

}  // namespace platform::log
