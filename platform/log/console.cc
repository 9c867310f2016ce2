#include "platform/log/console.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

ConsoleStream::ConsoleStream(int fd, size_t capacity)
    : fd_(fd), capacity_(capacity == 0 ? 1 : capacity) {
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    pipe_like_ = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
    may_block_ = pipe_like_ || ::isatty(fd) == 1;
  }
}

ConsoleStream::~ConsoleStream() { Stop(); }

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
  lock.unlock();
  WriteWhole(fd_, record);
  lock.lock();
  busy_ = false;
  if (!queue_.empty() || stopping_) work_.notify_one();
  change_.notify_all();
}

void ConsoleStream::Write(std::string record, bool wait) {
  std::unique_lock<std::mutex> lock(mu_);
  bool tried_now = false;
  for (;;) {
    if (stopping_) {
      // No writer thread to hand it to: write in turn, after what is queued.
      change_.wait(lock, [&] { return !busy_ && queue_.empty(); });
      WriteInTurn(lock, record);
      return;
    }
    if (!busy_ && queue_.empty() && !tried_now) {
      // Idle: the caller writes its own record when that cannot make it
      // wait for a reader (or when it must wait anyway).
      busy_ = true;
      lock.unlock();
      bool now = wait || TakesNow(record.size());
      if (now) WriteWhole(fd_, record);
      lock.lock();
      busy_ = false;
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
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    work_.notify_all();
    change_.notify_all();
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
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
    change_.notify_all();  // room in the queue
    lock.unlock();
    WriteJoined(batch);
    lock.lock();
    busy_ = false;
    written_ += batch.size();
    change_.notify_all();
  }
}

}  // namespace platform::log
