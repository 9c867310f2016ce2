#include "platform/log/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/core/file.h"
#include "platform/log/timefmt.h"

namespace platform::log {

namespace {

constexpr auto kDay = std::chrono::hours(24);

// mkdir -p with 0755 for every directory it creates.
Error MakeDirs(const std::string& dir) {
  if (dir.empty()) return Error();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::New("mkdir " + dir + ": not a directory");
  }
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MakeDirs(dir.substr(0, slash))) return e;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return SystemError("mkdir " + dir, errno);
  return Error();
}

struct PathParts {
  std::string dir;   // "" or with no trailing slash
  std::string stem;  // file name up to its last "."
  std::string ext;   // from the last "." on, or ""
};

PathParts Split(std::string_view path) {
  PathParts p;
  size_t slash = path.rfind('/');
  std::string_view name = path;
  if (slash != std::string_view::npos) {
    p.dir = std::string(path.substr(0, slash));
    name = path.substr(slash + 1);
  }
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) {
    p.stem = std::string(name);
  } else {
    p.stem = std::string(name.substr(0, dot));
    p.ext = std::string(name.substr(dot));
  }
  return p;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace

std::string_view FileName(FileId id) {
  switch (id) {
    case FileId::kAccess:
      return "access.log";
    case FileId::kError:
      return "error.log";
    case FileId::kSevere:
      return "severe.log";
    case FileId::kSlow:
      return "slow.log";
    case FileId::kStat:
      return "stat.log";
  }
  return "";
}

std::string BackupName(const RotationConf& conf, std::string_view path, TimePoint opened) {
  if (!conf.by_size) return std::string(path) + "-" + LocalDate(opened);
  PathParts p = Split(path);
  std::string out = p.dir.empty() ? std::string() : p.dir + "/";
  out += p.stem + "-" + LocalSecondsWithZone(opened) + p.ext;
  return out;
}

std::vector<std::string> OutdatedBackups(const RotationConf& conf, std::string_view path,
                                         TimePoint now, std::vector<std::string> names) {
  std::string gz = conf.compress ? ".gz" : "";
  std::vector<std::string> outdated;
  std::sort(names.begin(), names.end());
  if (!conf.by_size) {
    if (conf.keep_days <= 0) return outdated;
    std::string prefix = std::string(path) + "-";
    std::string cutoff = prefix + LocalDate(now - conf.keep_days * kDay) + gz;
    for (const std::string& n : names) {
      if (StartsWith(n, prefix) && EndsWith(n, gz) && n < cutoff) outdated.push_back(n);
    }
    return outdated;
  }
  PathParts p = Split(path);
  std::string prefix = (p.dir.empty() ? std::string() : p.dir + "/") + p.stem + "-";
  std::string suffix = p.ext + gz;
  std::vector<std::string> candidates;
  for (const std::string& n : names) {
    if (n.size() >= prefix.size() + suffix.size() && StartsWith(n, prefix) && EndsWith(n, suffix) &&
        n.find('/', prefix.size()) == std::string::npos) {
      candidates.push_back(n);
    }
  }
  size_t keep_from = 0;
  if (conf.max_backups > 0 && candidates.size() > static_cast<size_t>(conf.max_backups)) {
    keep_from = candidates.size() - static_cast<size_t>(conf.max_backups);
    outdated.assign(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(keep_from));
  }
  if (conf.keep_days > 0) {
    std::string cutoff = BackupName(conf, path, now - conf.keep_days * kDay) + gz;
    for (size_t i = keep_from; i < candidates.size(); ++i) {
      if (candidates[i] < cutoff) outdated.push_back(candidates[i]);
    }
  }
  return outdated;
}

// ---- RotatingFile --------------------------------------------------------------

RotatingFile::RotatingFile(std::string path, RotationConf conf, const Clock& clock,
                           ErrorPrinter print, RotatedFn rotated)
    : path_(std::move(path)),
      conf_(conf),
      clock_(clock),
      print_(std::move(print)),
      rotated_(std::move(rotated)) {}

RotatingFile::~RotatingFile() { Close(); }

Error RotatingFile::Open() {
  PathParts p = Split(path_);
  if (Error e = MakeDirs(p.dir)) return e;
  return OpenFile(clock_.Now());
}

Error RotatingFile::OpenFile(TimePoint now) {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return SystemError("open " + path_, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return SystemError("stat " + path_, err);
  }
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  opened_ = now;
  std::tie(day_start_, day_end_) = LocalDayBounds(now);
  backup_ = BackupName(conf_, path_, now);
  return Error();
}

bool RotatingFile::ShallRotate(uint64_t size, size_t add, TimePoint now) const {
  if (conf_.by_size) {
    // Rotate before any record that would pass the limit, an empty file
    // included: a record larger than the limit then still starts a file of
    // its own (leaving an empty backup), and the next record rotates it away.
    if (conf_.max_size_mb <= 0) return false;
    return size + add > static_cast<uint64_t>(conf_.max_size_mb) * 1048576u;
  }
  return now >= day_end_;
}

bool RotatingFile::BackupTaken(const std::string& name) const {
  std::string gz = name + ".gz";
  return ::access(name.c_str(), F_OK) == 0 || ::access(gz.c_str(), F_OK) == 0;
}

void RotatingFile::Rotate(TimePoint now) {
  if (conf_.by_size && fd_ >= 0 && BackupTaken(backup_)) {
    // A second rotation within the second the file was opened: its backup
    // name is taken, and renaming onto it would destroy that backup. Name
    // the backup after this moment instead, or, while that is taken too,
    // keep writing to the current file until the clock moves on.
    std::string fresh = BackupName(conf_, path_, now);
    if (BackupTaken(fresh)) return;
    backup_ = std::move(fresh);
  }
  if (fd_ >= 0) {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) print_(SystemError("close " + path_, errno).Text());
  }
  std::string backup;
  if (::access(path_.c_str(), F_OK) == 0) {
    backup = backup_;
    if (::rename(path_.c_str(), backup.c_str()) != 0) {
      print_(SystemError("rename " + path_ + " " + backup, errno).Text());
      return;  // no file open: the next record tries again
    }
  }
  if (Error e = OpenFile(now)) {
    print_(e.Text());
    return;
  }
  if (!backup.empty() && rotated_) rotated_(backup);
}

void RotatingFile::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      print_(SystemError("write " + path_, errno).Text());
      return;
    }
    size_ += static_cast<uint64_t>(n);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void RotatingFile::Write(std::string_view records, const std::vector<Mark>& marks) {
  // Records between two rotations go out in one write.
  size_t begin = 0;  // first byte not yet written
  size_t start = 0;  // first byte of the current record
  for (const Mark& m : marks) {
    uint64_t projected = size_ + (start - begin);
    if (fd_ < 0 || ShallRotate(projected, m.end - start, m.at)) {
      if (start > begin && fd_ >= 0) WriteAll(records.substr(begin, start - begin));
      begin = start;
      Rotate(m.at);
      if (fd_ < 0) begin = m.end;  // lost: no file to write it to
    }
    start = m.end;
  }
  if (start > begin && fd_ >= 0) WriteAll(records.substr(begin, start - begin));
}

void RotatingFile::Close() {
  if (fd_ >= 0) {
    if (::close(fd_) != 0) print_(SystemError("close " + path_, errno).Text());
    fd_ = -1;
  }
}

// ---- FileWriter ----------------------------------------------------------------

FileWriter::FileWriter(std::string path, RotationConf conf, const Clock& clock, ErrorPrinter print,
                       RotatedFn rotated, size_t capacity)
    : file_(std::move(path), conf, clock, print, std::move(rotated)),
      clock_(clock),
      print_(std::move(print)),
      capacity_(capacity == 0 ? 1 : capacity) {}

FileWriter::~FileWriter() { Close(); }

Error FileWriter::Open() {
  if (Error e = file_.Open()) return e;
  std::lock_guard<std::mutex> lock(mu_);
  started_ = true;
  thread_ = std::thread([this] { Run(); });
  return Error();
}

Error FileWriter::Write(std::string_view record, TimePoint at) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!closed_ && marks_.size() >= capacity_) {
    if (writing_) {
      not_full_.wait(lock);
    } else {
      WriteBatch(lock);
    }
  }
  if (closed_ || !started_) {
    lock.unlock();
    if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
    print_(record);
    return Error::New(kLogFileClosed);
  }
  queued_.append(record);
  marks_.push_back({queued_.size(), at});
  // A lingering writer looks again by itself within kLinger; waking it for
  // every record would cost the caller a system call each. A half-full queue
  // wakes it early so callers do not end up writing batches themselves.
  if (asleep_ || marks_.size() == capacity_ / 2) not_empty_.notify_one();
  return Error();
}

void FileWriter::WriteBatch(std::unique_lock<std::mutex>& lock) {
  writing_ = true;
  batch_.swap(queued_);
  batch_marks_.swap(marks_);
  queued_.clear();
  marks_.clear();
  not_full_.notify_all();
  lock.unlock();
  file_.Write(batch_, batch_marks_);
  lock.lock();
  writing_ = false;
  // The writer thread may be waiting for the turn, callers for room.
  not_empty_.notify_all();
  not_full_.notify_all();
  if (marks_.empty()) idle_.notify_all();
}

void FileWriter::Close() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
  file_.Close();
}

void FileWriter::Flush() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [&] { return !started_ || (marks_.empty() && !writing_); });
}

void FileWriter::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  auto ready = [&] { return (closed_ || !marks_.empty()) && !writing_; };
  for (;;) {
    // Linger a moment after a batch, so a steady stream of records is taken
    // in batches without the callers waking the writer; then sleep until
    // woken.
    if (!not_empty_.wait_for(lock, kLinger, ready)) {
      asleep_ = true;
      not_empty_.wait(lock, ready);
      asleep_ = false;
    }
    if (marks_.empty()) break;  // closed and drained
    WriteBatch(lock);
  }
  started_ = false;
  idle_.notify_all();
}

}  // namespace platform::log
