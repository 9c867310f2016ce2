// A console stream (standard output or error) shared by every thread that
// logs.
//
// Each record is written whole: one write(2), continued only when the kernel
// takes part of it, and never two records of this stream at once. Nobody
// holds a lock during a write(2): when the stream is idle and the descriptor
// can take data now, the caller writes its own record; otherwise the record
// is queued for the stream's writer thread (started on first need) and the
// caller goes on. A slow reader therefore stalls at most the writer thread
// and, once the queue of 100 records is full, the callers that find it full:
// the same back-pressure as the log files. The writer thread takes the whole
// queue at a time, so at most twice that many records are held, and writes
// consecutive records together in as few writes as keep each one whole (at
// most PIPE_BUF bytes per write on a pipe). Records of one thread keep their
// order; nothing queued is dropped.
//
// Thread-safety: every member function may be called from any thread.
#pragma once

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

  const int fd_;
  const size_t capacity_;
  bool may_block_ = true;  // a pipe, socket or terminal: a reader sets the pace
  bool pipe_like_ = true;  // a pipe or socket: only PIPE_BUF bytes go in at once

  std::mutex mu_;
  std::condition_variable work_;    // the writer thread: a record to write, or stop
  std::condition_variable change_;  // callers: room, a record written, the stream idle
  std::deque<std::string> queue_;
  bool busy_ = false;  // a write(2) to fd_ is under way
  bool stopping_ = false;
  uint64_t queued_ = 0;   // records ever queued
  uint64_t written_ = 0;  // of those, how many are written
  std::thread thread_;
  std::string joined_;  // the writer thread's buffer for WriteJoined

  static constexpr size_t kJoinedBytes = 64 * 1024;
};

}  // namespace platform::log
