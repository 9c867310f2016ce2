#include "platform/log/console.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

namespace platform::log {

namespace {

// The whole text, continuing after partial writes and signals. A descriptor
// someone made non-blocking is waited for rather than cut short.
void WriteWhole(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        struct pollfd p = {fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return;  // nowhere left to report it
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// A second, non-blocking descriptor of the pipe `fd` writes to, or -1.
// Opening /proc/self/fd/N of a pipe gives a new open file description of
// the same pipe, so its O_NONBLOCK is ours alone; setting it on `fd` would
// change the descriptor for everyone who shares it (a parent's shell, other
// processes writing to the same pipe). Anything that does not come back as
// the same pipe (no /proc, a pipe without a reader, a descriptor not open
// for writing) leaves the stream on the locked path.
int OpenOwnEnd(int fd, const struct stat& st) {
  int mode = ::fcntl(fd, F_GETFL);
  if (mode < 0 || ((mode & O_ACCMODE) != O_WRONLY && (mode & O_ACCMODE) != O_RDWR)) return -1;
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  int own = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (own < 0) return -1;
  struct stat got;
  if (::fstat(own, &got) != 0 || !S_ISFIFO(got.st_mode) || got.st_dev != st.st_dev ||
      got.st_ino != st.st_ino) {
    ::close(own);
    return -1;
  }
  return own;
}

}  // namespace

ConsoleStream::ConsoleStream(int fd, size_t capacity)
    : fd_(fd), capacity_(capacity == 0 ? 1 : capacity) {
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    pipe_like_ = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
    may_block_ = pipe_like_ || ::isatty(fd) == 1;
    if (S_ISFIFO(st.st_mode)) direct_fd_ = OpenOwnEnd(fd, st);
  }
}

ConsoleStream::~ConsoleStream() { Stop(); }

void ConsoleStream::Settle() {
  if (direct_fd_ < 0) return;
  if (busy_ || !queue_.empty() || stopping_) {
    state_.fetch_or(kLocked, std::memory_order_acq_rel);
  } else {
    state_.fetch_and(~kLocked, std::memory_order_acq_rel);
  }
}

void ConsoleStream::AwaitDirect() {
  if (direct_fd_ < 0) return;
  for (uint32_t s = state_.load(std::memory_order_acquire); (s & kWriters) != 0;
       s = state_.load(std::memory_order_acquire)) {
    state_.wait(s, std::memory_order_acquire);
  }
}

bool ConsoleStream::WriteDirect(std::string_view record) {
  for (;;) {
    ssize_t n = ::write(direct_fd_, record.data(), record.size());
    if (n >= 0) {
      // A pipe takes a write of at most PIPE_BUF bytes whole; should a
      // kernel ever take less, the rest follows before anything else of
      // this caller's.
      if (static_cast<size_t>(n) < record.size()) {
        WriteWhole(direct_fd_, record.substr(static_cast<size_t>(n)));
      }
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    return true;  // a reader gone or a broken descriptor: nowhere left to report it
  }
}

ConsoleStream::Direct ConsoleStream::TryDirect(std::string_view record) {
  uint32_t s = state_.load(std::memory_order_relaxed);
  do {
    if ((s & kLocked) != 0) return Direct::kNotNow;
  } while (!state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed));
  bool taken = WriteDirect(record);
  // The last direct writer to leave wakes whoever has locked the stream and
  // waits for the direct writes to end (AwaitDirect).
  if (state_.fetch_sub(1, std::memory_order_acq_rel) - 1 == kLocked) state_.notify_all();
  return taken ? Direct::kWritten : Direct::kFull;
}

bool ConsoleStream::TakesNow(size_t size) const {
  if (!may_block_) return true;
  // A pipe takes at most PIPE_BUF bytes at once without waiting for its
  // reader; a larger record goes to the writer thread.
  if (pipe_like_ && size > PIPE_BUF) return false;
  struct pollfd p = {fd_, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  // Not ready: a reader is behind. Any other answer (ready, hung up, a bad
  // descriptor) means the write returns at once.
  return n != 0;
}

void ConsoleStream::WriteInTurn(std::unique_lock<std::mutex>& lock, std::string_view record) {
  busy_ = true;
  Settle();
  lock.unlock();
  AwaitDirect();
  WriteWhole(fd_, record);
  lock.lock();
  busy_ = false;
  Settle();
  if (!queue_.empty() || stopping_) work_.notify_one();
  change_.notify_all();
}

void ConsoleStream::Write(std::string record, bool wait) {
  bool tried_now = false;
  if (direct_fd_ >= 0 && record.size() <= PIPE_BUF) {
    Direct d = TryDirect(record);
    if (d == Direct::kWritten) return;
    // A full pipe: the record goes to the writer thread (or, with `wait`,
    // is written in turn below).
    tried_now = d == Direct::kFull;
  }
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (stopping_) {
      // No writer thread to hand it to: write in turn, after what is queued.
      change_.wait(lock, [&] { return !busy_ && queue_.empty(); });
      WriteInTurn(lock, record);
      return;
    }
    if (!busy_ && queue_.empty() && (!tried_now || wait)) {
      // Idle: the caller writes its own record when that cannot make it
      // wait for a reader (or when it must wait anyway).
      busy_ = true;
      Settle();
      lock.unlock();
      AwaitDirect();
      bool now;
      if (wait) {
        WriteWhole(fd_, record);
        now = true;
      } else if (direct_fd_ >= 0 && record.size() <= PIPE_BUF) {
        now = WriteDirect(record);  // the pipe takes it whole, or is full
      } else {
        now = TakesNow(record.size());
        if (now) WriteWhole(fd_, record);
      }
      lock.lock();
      busy_ = false;
      Settle();
      if (!queue_.empty() || stopping_) work_.notify_one();
      change_.notify_all();
      if (now) return;
      tried_now = true;
      continue;
    }
    if (queue_.size() >= capacity_) {
      change_.wait(lock);
      continue;
    }
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        // No thread to be had: nothing is queued yet, so write in turn.
        change_.wait(lock, [&] { return !busy_; });
        WriteInTurn(lock, record);
        return;
      }
    }
    queue_.push_back(std::move(record));
    Settle();
    uint64_t seq = ++queued_;
    if (!busy_) work_.notify_one();
    if (wait) change_.wait(lock, [&] { return written_ >= seq; });
    return;
  }
}

void ConsoleStream::Flush() {
  std::unique_lock<std::mutex> lock(mu_);
  uint64_t target = queued_;
  change_.wait(lock, [&] { return written_ >= target; });
}

void ConsoleStream::Stop() {
  std::thread t;
  bool close_own = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    close_own = !stopping_ && direct_fd_ >= 0;
    stopping_ = true;
    Settle();  // for good: no direct write starts from now on
    work_.notify_all();
    change_.notify_all();
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
  if (close_own) {
    // Our own end of the pipe would keep its reader from ever seeing the
    // end once the owner closes the shared descriptor. Nobody writes
    // through it once the direct writers have left and no caller is in
    // the middle of an idle write (stopping, later ones write to fd_).
    AwaitDirect();
    std::unique_lock<std::mutex> lock(mu_);
    change_.wait(lock, [&] { return !busy_; });
    ::close(direct_fd_);
  }
}

void ConsoleStream::WriteJoined(const std::vector<std::string>& batch) {
  // Records that follow each other go out together, as many as one write
  // keeps whole: PIPE_BUF bytes on a pipe (a write of at most that much is
  // never split, even against other writers of the same pipe), more on
  // anything else. Every record stays inside one write; a larger record
  // goes alone. One system call for a run of short records instead of one
  // each, and one wake-up of the reader.
  const size_t limit = pipe_like_ ? PIPE_BUF : kJoinedBytes;
  joined_.clear();
  for (const std::string& record : batch) {
    if (!joined_.empty() && joined_.size() + record.size() > limit) {
      WriteWhole(fd_, joined_);
      joined_.clear();
    }
    if (record.size() > limit) {
      WriteWhole(fd_, record);
    } else {
      joined_.append(record);
    }
  }
  if (!joined_.empty()) WriteWhole(fd_, joined_);
  if (joined_.capacity() > 2 * kJoinedBytes) std::string().swap(joined_);
}

void ConsoleStream::Run() {
  std::vector<std::string> batch;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return (!busy_ && !queue_.empty()) || (stopping_ && queue_.empty()); });
    if (queue_.empty()) break;  // stopping, and everything is written
    // Everything queued at once.
    batch.clear();
    while (!queue_.empty()) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    busy_ = true;
    Settle();
    change_.notify_all();  // room in the queue
    lock.unlock();
    AwaitDirect();
    WriteJoined(batch);
    lock.lock();
    busy_ = false;
    written_ += batch.size();
    Settle();
    change_.notify_all();
  }
}

}  // namespace platform::log
