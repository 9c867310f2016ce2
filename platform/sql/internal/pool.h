// The pool behind SqlConn: one per data source text, its connections each
// served by a thread of their own, and the awaiting of their results.
#pragma once

#include <mysql.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/sql/conn.h"
#include "platform/sql/datasource.h"

namespace platform::sql::internal {

// A result handed over once, from any thread, to one awaiting coroutine on
// its own executor. The first Complete wins; later ones return false.
template <class T>
class OneShot {
 public:
  bool Complete(T value) {
    std::function<void(T)> fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (done_) return false;
      done_ = true;
      fn = std::move(fn_);
    }
    fn(std::move(value));
    return true;
  }
  bool done() {
    std::lock_guard<std::mutex> lock(mu_);
    return done_;
  }

  // Suspends until Complete; `start` runs once the coroutine can be resumed,
  // and may complete at once.
  template <class Start>
  static boost::asio::awaitable<T> Await(std::shared_ptr<OneShot> shot, Start start) {
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(T)>(
        [shot, &start](auto handler) {
          auto ex = boost::asio::get_associated_executor(handler);
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          {
            std::lock_guard<std::mutex> lock(shot->mu_);
            shot->fn_ = [h, ex](T v) {
              boost::asio::post(ex, [h, v = std::move(v)]() mutable { (*h)(std::move(v)); });
            };
          }
          start();
        },
        boost::asio::use_awaitable);
  }

 private:
  std::mutex mu_;
  bool done_ = false;
  std::function<void(T)> fn_;
};

// What one statement asks for and what it gave.
struct Job {
  std::string query;
  std::vector<Arg> args;
  bool is_query = false;

  Error error;
  ExecResult exec;
  RawRows rows;
  std::chrono::steady_clock::time_point executed;  // the server answered (before rows)
};

// Opens one connection with the settings; blocking.
Result<MYSQL*> Connect(const DataSource& ds);
// Makes the error of the last call on `m`.
Error LastError(MYSQL* m);

class Pool;

// One pooled connection and its thread.
class Worker {
 public:
  Worker(Pool* pool, MYSQL* mysql);
  ~Worker();
  // Runs `job` on this connection. Resumes with the job's error (or none) or,
  // when `ctx` ends first, with the context's error at once; the statement
  // is then killed on the server and this connection is released only after
  // it has returned.
  boost::asio::awaitable<Error> Run(const Context& ctx, std::shared_ptr<Job> job);
  void Quit();  // ends the thread and closes the connection
  bool Expired(std::chrono::steady_clock::time_point now) const;
  bool broken() const { return broken_; }
  unsigned long thread_id() const { return thread_id_; }

 private:
  void Loop();
  void Start(const std::shared_ptr<OneShot<Error>>& shot, const std::shared_ptr<Job>& job,
             const Context& ctx, std::shared_ptr<void>* registration);
  void Execute(Job& job);
  Result<MYSQL_STMT*> Prepare(const std::string& query);

  Pool* pool_;
  MYSQL* mysql_;
  const unsigned long thread_id_;
  const std::chrono::steady_clock::time_point born_;
  bool broken_ = false;  // touched by the worker thread while it owns a job
  std::unordered_map<std::string, MYSQL_STMT*> statements_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> task_;
  bool quit_ = false;
  bool kill_pending_ = false;
  std::thread thread_;
};

class Pool {
 public:
  static constexpr int kMaxOpen = 64;
  static constexpr auto kLifetime = std::chrono::minutes(1);

  // `first` is the connection the opening pinged.
  Pool(DataSource ds, MYSQL* first);

  // A connection for one statement, or the context's error / a connect error.
  boost::asio::awaitable<Result<Worker*>> Acquire(const Context& ctx);
  // Called by a worker's thread once its statement (and any kill) is over.
  void Release(Worker* w);
  // Runs "KILL QUERY id" on another connection, then `done`.
  void Kill(unsigned long id, std::function<void()> done);

 private:
  using Waiter = OneShot<Result<Worker*>>;
  void Spawn();  // with mu_ held: one more connection, made on its own thread
  void KillLoop();

  const DataSource ds_;
  std::mutex mu_;
  std::vector<Worker*> idle_;
  int open_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;

  std::mutex kill_mu_;
  std::condition_variable kill_cv_;
  std::deque<std::pair<unsigned long, std::function<void()>>> kills_;
  bool killer_started_ = false;
};

// The process-wide pool of a data source text, opened on first use by one
// attempt shared by concurrent callers (each bounded by its own context).
boost::asio::awaitable<Result<std::shared_ptr<Pool>>> GetPool(const Context& ctx,
                                                              const std::string& text,
                                                              const DataSource& ds);

}  // namespace platform::sql::internal
