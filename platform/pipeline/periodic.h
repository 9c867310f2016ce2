// A job run at a fixed period on a thread of its own, for the per-minute
// records of the request statistics and the shedding statistic.
//
// The object that holds a Periodic owns the job: destroying it (or Stop)
// ends the thread, waiting for a run under way to finish, so the job may use
// its owner's members. The period counts from the start, so runs do not drift
// by the time the job takes.
//
// Thread-safety: Stop may be called from any thread except the job's own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace platform::pipeline {

class Periodic {
 public:
  // Starts the thread; the first run comes one `every` after now.
  Periodic(std::chrono::nanoseconds every, std::function<void()> job);
  ~Periodic();
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

  // Ends the thread; later calls do nothing.
  void Stop();

 private:
  void Run();

  const std::chrono::nanoseconds every_;
  std::function<void()> job_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace platform::pipeline
