// A console stream (standard output or error) shared by every thread that
// logs.
//
// Each record is written whole and never cut into by another record of this
// stream: one write(2), continued only when the kernel takes part of it.
// Nobody holds a lock during a write(2), and a slow reader stalls at most
// the writer thread (started on first need) and, once its queue of 100
// records is full, the callers that find it full: the same back-pressure as
// the log files. The writer thread takes the whole queue at a time, so at
// most twice that many records are held, and writes consecutive records
// together in as few writes as keep each one whole (at most PIPE_BUF bytes
// per write on a pipe). Records of one thread keep their order; nothing
// queued is dropped.
//
// On a pipe the stream opens a second descriptor of the same pipe
// (/proc/self/fd/N) that is non-blocking for this stream alone; the shared
// descriptor keeps its flags. While nothing of the stream is queued or being
// written by the writer thread, a caller writes a record of at most
// PIPE_BUF bytes through it at once, without a lock or a check beforehand:
// the kernel takes such a write whole or, when the pipe is full, not at all,
// and then the record is queued. Two callers may write this way at the same
// time; each write is whole by itself. Anything else (a larger record, a full
// pipe, something already queued, a descriptor that is not a pipe) takes the
// locked path: the caller writes its own record when the stream is idle and
// the descriptor takes it without waiting for a reader, otherwise the record
// is queued for the writer thread.
//
// Thread-safety: every member function may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform::log {

class ConsoleStream {
 public:
  explicit ConsoleStream(int fd, size_t capacity = 100);
  ~ConsoleStream();
  ConsoleStream(const ConsoleStream&) = delete;
  ConsoleStream& operator=(const ConsoleStream&) = delete;

  // Writes or queues one record. With `wait`, returns only once the record
  // is written: for lines that must be out before the process may end.
  void Write(std::string record, bool wait = false);
  // Returns once every record queued before the call is written.
  void Flush();
  // Writes what is queued and stops the writer thread. Later records are
  // written by their callers, in turn, before Write returns. Idempotent.
  void Stop();

  int fd() const { return fd_; }
  // Whether short records are written through the stream's own non-blocking
  // descriptor of a pipe, without the lock.
  bool writes_directly() const { return direct_fd_ >= 0; }

 private:
  void Run();
  // Writes the records of `batch` in order, joined into as few writes as
  // keep each record whole. Writer thread only.
  void WriteJoined(const std::vector<std::string>& batch);
  // Writes `record` on the caller's thread; `lock` is held on entry and on
  // return, and released during the write.
  void WriteInTurn(std::unique_lock<std::mutex>& lock, std::string_view record);
  // Whether the descriptor takes `size` bytes without making the caller wait.
  bool TakesNow(size_t size) const;
  enum class Direct { kWritten, kFull, kNotNow };
  // Writes `record` through direct_fd_ when nothing of the stream is queued
  // or being written on the locked path. Lock-free.
  Direct TryDirect(std::string_view record);
  // One non-blocking write of a record of at most PIPE_BUF bytes to
  // direct_fd_: whether the pipe took it (whole), or was full.
  bool WriteDirect(std::string_view record);
  // Sets or clears kLocked in state_ from busy_, queue_ and stopping_.
  // With mu_ held, after every change of those.
  void Settle();
  // Returns once no caller is writing through direct_fd_. kLocked must be
  // set, so that none starts.
  void AwaitDirect();

  const int fd_;
  const size_t capacity_;
  bool may_block_ = true;  // a pipe, socket or terminal: a reader sets the pace
  bool pipe_like_ = true;  // a pipe or socket: only PIPE_BUF bytes go in at once
  // The stream's own non-blocking descriptor of the pipe fd_ refers to, or
  // -1. Set once by the constructor, closed by the first Stop.
  int direct_fd_ = -1;

  // The lock-free path's gate: kLocked while the locked path owns the
  // stream (busy_, something queued, or stopping), and below it the number
  // of callers writing through direct_fd_ now. A caller enters only while
  // kLocked is clear; whoever sets it waits for that number to reach 0
  // before writing, so a direct write never meets another write of the
  // stream except another direct one.
  std::atomic<uint32_t> state_{0};
  static constexpr uint32_t kLocked = 1u << 31;
  static constexpr uint32_t kWriters = kLocked - 1;

  std::mutex mu_;
  std::condition_variable work_;    // the writer thread: a record to write, or stop
  std::condition_variable change_;  // callers: room, a record written, the stream idle
  std::deque<std::string> queue_;
  bool busy_ = false;  // a write(2) on the locked path is under way
  bool stopping_ = false;
  uint64_t queued_ = 0;   // records ever queued
  uint64_t written_ = 0;  // of those, how many are written
  std::thread thread_;
  std::string joined_;  // the writer thread's buffer for WriteJoined

  static constexpr size_t kJoinedBytes = 64 * 1024;
};

}  // namespace platform::log
