#include "platform/log/console.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/core/loop_round.h"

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
  if (!wait && record.size() <= JoinLimit() && platform::LoopRound::Here() &&
      !weak_from_this().expired()) {
    Gather(std::move(record));
    return;
  }
  std::unique_lock<std::mutex> lock(mu_);
  bool tried_now = false;
  for (;;) {
    if (stopping_) {
      // No writer thread to hand it to: write in turn, after what is queued.
      WriteQueueInTurn(lock);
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
      if (!WakeWriter()) WriteQueueInTurn(lock);
      change_.wait(lock);
      continue;
    }
    queued_bytes_ += record.size();
    queue_.push_back(std::move(record));
    uint64_t seq = ++queued_;
    if (!WakeWriter()) {
      // No thread to be had: write in turn, this record included.
      WriteQueueInTurn(lock);
      return;
    }
    if (wait) change_.wait(lock, [&] { return written_ >= seq; });
    return;
  }
}

void ConsoleStream::Gather(std::string record) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (stopping_) {
      WriteQueueInTurn(lock);
      WriteInTurn(lock, record);
      return;
    }
    // What is queued makes a write's worth, or fills the queue: out now
    // rather than at the round's end.
    if (!busy_ && !queue_.empty() &&
        (queued_bytes_ + record.size() > JoinLimit() || queue_.size() >= capacity_)) {
      DrainNow(lock);
    }
    if (queue_.size() < capacity_) break;
    // Still full: the reader is behind, and the writer thread makes room.
    if (!WakeWriter()) WriteQueueInTurn(lock);
    change_.wait(lock);
  }
  queued_bytes_ += record.size();
  queue_.push_back(std::move(record));
  ++queued_;
  if (round_pending_) return;
  round_pending_ = true;
  lock.unlock();
  // A loop that stops before its round ends drops the call unrun; the
  // token then hands what is queued to the writer thread, so that the next
  // round is put off anew and nothing waits for a round that never ends.
  struct Token {
    std::shared_ptr<ConsoleStream> stream;
    bool ran = false;
    ~Token() {
      if (!ran) stream->EndOfRound(/*ran=*/false);
    }
  };
  auto token = std::make_shared<Token>();
  token->stream = shared_from_this();
  platform::LoopRound::DeferToEnd([token] {
    token->ran = true;
    token->stream->EndOfRound(/*ran=*/true);
  });
}

void ConsoleStream::EndOfRound(bool ran) {
  std::unique_lock<std::mutex> lock(mu_);
  round_pending_ = false;
  if (queue_.empty()) return;
  if (stopping_) {
    WriteQueueInTurn(lock);
    return;
  }
  if (ran && !busy_) {
    DrainNow(lock);
    return;
  }
  // Someone is writing, or the loop is gone: the writer thread takes what
  // is queued.
  if (!WakeWriter()) WriteQueueInTurn(lock);
}

size_t ConsoleStream::WriteTaken(std::unique_lock<std::mutex>& lock, bool only_now) {
  batch_.clear();
  while (!queue_.empty()) {
    batch_.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  queued_bytes_ = 0;
  busy_ = true;
  change_.notify_all();  // room in the queue
  lock.unlock();
  size_t done = WriteJoined(batch_, only_now);
  lock.lock();
  busy_ = false;
  written_ += done;
  return done;
}

void ConsoleStream::DrainNow(std::unique_lock<std::mutex>& lock) {
  size_t done = WriteTaken(lock, /*only_now=*/true);
  // What the descriptor did not take goes back in front of what was queued
  // meanwhile, for the writer thread. Records gathered meanwhile wait for
  // their round's end, unless that has passed during the write.
  bool behind = done < batch_.size();
  for (size_t i = batch_.size(); i > done; --i) {
    queued_bytes_ += batch_[i - 1].size();
    queue_.push_front(std::move(batch_[i - 1]));
  }
  batch_.clear();
  if ((behind || (!queue_.empty() && !round_pending_)) && !WakeWriter()) WriteQueueInTurn(lock);
  change_.notify_all();
}

bool ConsoleStream::WakeWriter() {
  if (stopping_) return false;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  work_.notify_one();
  return true;
}

void ConsoleStream::WriteQueueInTurn(std::unique_lock<std::mutex>& lock) {
  change_.wait(lock, [&] { return !busy_; });
  if (queue_.empty()) return;
  WriteTaken(lock, /*only_now=*/false);
  batch_.clear();
  change_.notify_all();
}

void ConsoleStream::Flush() {
  std::unique_lock<std::mutex> lock(mu_);
  uint64_t target = queued_;
  // Gathered records may wait for a round's end that never comes.
  if (written_ < target && !WakeWriter()) WriteQueueInTurn(lock);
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
  // Gathered records the writer thread never saw.
  std::unique_lock<std::mutex> lock(mu_);
  WriteQueueInTurn(lock);
}

size_t ConsoleStream::JoinLimit() const { return pipe_like_ ? PIPE_BUF : kJoinedBytes; }

size_t ConsoleStream::WriteJoined(const std::vector<std::string>& batch, bool only_now) {
  // Records that follow each other go out together, as many as one write
  // keeps whole: PIPE_BUF bytes on a pipe (a write of at most that much is
  // never split, even against other writers of the same pipe), more on
  // anything else. Every record stays inside one write; a larger record
  // goes alone. One system call for a run of short records instead of one
  // each, and one wake-up of the reader.
  const size_t limit = JoinLimit();
  size_t done = 0;     // records written
  size_t pending = 0;  // records in joined_
  auto write = [&](std::string_view text, size_t records) {
    if (only_now && !TakesNow(text.size())) return false;
    WriteWhole(fd_, text);
    done += records;
    return true;
  };
  joined_.clear();
  bool stopped = false;
  for (const std::string& record : batch) {
    if (!joined_.empty() && joined_.size() + record.size() > limit) {
      if (!write(joined_, pending)) {
        stopped = true;
        break;
      }
      joined_.clear();
      pending = 0;
    }
    if (record.size() > limit) {
      if (!write(record, 1)) {
        stopped = true;
        break;
      }
    } else {
      joined_.append(record);
      ++pending;
    }
  }
  if (!stopped && !joined_.empty()) write(joined_, pending);
  if (joined_.capacity() > 2 * kJoinedBytes) std::string().swap(joined_);
  return done;
}

void ConsoleStream::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return (!busy_ && !queue_.empty()) || (stopping_ && queue_.empty()); });
    if (queue_.empty()) break;  // stopping, and everything is written
    // Everything queued at once.
    WriteTaken(lock, /*only_now=*/false);
    batch_.clear();
    change_.notify_all();
  }
}

}  // namespace platform::log
