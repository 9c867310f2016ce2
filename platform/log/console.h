// A console stream (standard output or error) shared by every thread that
// logs.
//
// Each record is written whole: inside one write(2), continued only when the
// kernel takes part of it, and never two writes of this stream at once. Nobody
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
// A thread that runs an event loop with a platform::LoopRound gathers its
// short records instead: they are queued, and the loop thread that ends the
// round writes everything queued, joined the same way, while the descriptor
// takes it without waiting (the writer thread takes what is left). A round's
// records, of every loop thread, then cost one write and one wake-up of the
// reader instead of one each. A write's worth (PIPE_BUF bytes on a pipe) is
// written at once rather than at the round's end. Flush, Stop and records
// that must be waited for write what is gathered, so a loop that stops
// before its round ends loses nothing. This needs the stream to be owned by
// a std::shared_ptr (a round's work keeps it alive); otherwise records are
// written one by one.
//
// Thread-safety: every member function may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform::log {

class ConsoleStream : public std::enable_shared_from_this<ConsoleStream> {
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
  // keep each record whole; with `only_now`, stops before a write that
  // would wait for a reader. Returns how many records are written. Only
  // the thread that set busy_.
  size_t WriteJoined(const std::vector<std::string>& batch, bool only_now);
  // The most bytes one joined write carries.
  size_t JoinLimit() const;
  // Queues a short record of a loop thread for the end of its round.
  void Gather(std::string record);
  // The end of a round: writes what is queued, if nobody else is writing.
  // `ran` is false when the loop dropped the call unrun (it stopped).
  void EndOfRound(bool ran);
  // Takes the whole queue and writes what the descriptor takes now; the
  // rest goes back to the front of the queue for the writer thread. `lock`
  // is held on entry and on return; the stream is idle on entry.
  void DrainNow(std::unique_lock<std::mutex>& lock);
  // Takes the whole queue into batch_ and writes it (with `only_now`, what
  // the descriptor takes without waiting); records not written stay in
  // batch_, in order. `lock` is held on entry and on return; the stream is
  // idle on entry. Returns how many records are written.
  size_t WriteTaken(std::unique_lock<std::mutex>& lock, bool only_now);
  // Starts the writer thread if there is none and wakes it. False when no
  // thread can be had (or the stream is stopping): the caller writes.
  bool WakeWriter();
  // Waits until the stream is idle and writes everything queued, in turn.
  void WriteQueueInTurn(std::unique_lock<std::mutex>& lock);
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
  size_t queued_bytes_ = 0;  // in queue_
  bool busy_ = false;  // a write(2) to fd_ is under way
  bool round_pending_ = false;  // an EndOfRound is put off to a round's end
  bool stopping_ = false;
  uint64_t queued_ = 0;   // records ever queued
  uint64_t written_ = 0;  // of those, how many are written
  std::thread thread_;
  // Owned by the thread that set busy_.
  std::vector<std::string> batch_;
  std::string joined_;

  static constexpr size_t kJoinedBytes = 64 * 1024;
};

}  // namespace platform::log
