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
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/sql/conn.h"
#include "platform/sql/datasource.h"

namespace platform::sql::internal {

// A result handed over once, from any thread, to one awaiting coroutine,
// which always resumes on its own executor (never on the thread that
// completes it). The first Complete wins; later ones return false. The
// result may come before the coroutine waits: Wait then resumes at once.
//
// Waiting is a plain member call returning the awaitable, so callers never
// pass a closure into a coroutine (some compilers destroy such temporaries
// twice).
template <class T>
class OneShot : public std::enable_shared_from_this<OneShot<T>> {
 public:
  bool Complete(T value) {
    std::function<void()> fire;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (value_) return false;
      value_.emplace(std::move(value));
      fire = std::move(fire_);
    }
    if (fire) fire();
    return true;
  }
  bool done() {
    std::lock_guard<std::mutex> lock(mu_);
    return value_.has_value();
  }

  // Suspends until Complete (at most once per object).
  boost::asio::awaitable<T> Wait() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(T)>(
        Initiation{this->shared_from_this()}, boost::asio::use_awaitable);
  }

 private:
  struct Initiation {
    std::shared_ptr<OneShot> self;
    template <class Handler>
    void operator()(Handler handler) const {
      self->Attach(std::move(handler));
    }
  };

  template <class Handler>
  void Attach(Handler handler) {
    auto ex = boost::asio::get_associated_executor(handler);
    auto h = std::make_shared<Handler>(std::move(handler));
    std::function<void()> fire = [self = this->shared_from_this(), h, ex] {
      boost::asio::post(ex, [self, h] { (*h)(self->Take()); });
    };
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!value_) {
        fire_ = std::move(fire);
        return;
      }
    }
    fire();
  }
  T Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(*value_);
  }

  std::mutex mu_;
  std::optional<T> value_;
  std::function<void()> fire_;
};

// Rows handed from a connection's thread to the coroutine that reads them, a
// batch at a time. The thread reads the next batch from the server while the
// reader works on the last one, then waits until the reader asks for it, so a
// result of any size holds at most two batches in memory.
class RowFeed {
 public:
  explicit RowFeed(size_t batch_rows) : batch_rows_(batch_rows == 0 ? 1 : batch_rows) {}
  size_t batch_rows() const { return batch_rows_; }

  // The reader: the next batch into `out` (true), the end of the rows
  // (false), or why they ended early (the statement's error, or the reason
  // given to Stop).
  boost::asio::awaitable<Result<bool>> Next(RawRows& out);
  // Anyone: no more batches are wanted. A reader waiting gets `why`; the
  // thread's Put returns false. Later calls change nothing.
  void Stop(Error why);
  // A batch has gone to the reader.
  bool delivered();

  // The thread: hands `batch` over once the reader asks for it; false when
  // the reader stopped instead.
  bool Put(RawRows batch);
  // The thread: the rows ended, with `error` when they ended early, else
  // with `last`, the rows since the last batch, handed over together with
  // the end (a result smaller than a batch costs the reader one wake-up).
  void End(Error error, RawRows last = RawRows());

 private:
  using Shot = OneShot<Result<bool>>;
  const size_t batch_rows_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Shot> asked_;  // the reader's wait for the next batch
  RawRows slot_;
  bool delivered_ = false;
  bool stopped_ = false;
  Error stop_reason_;
  bool ended_ = false;
  Error end_error_;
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
  // The connection turned out dead (the server closed it, or restarted):
  // before anything ran (`lost_unsent`: the statement could not even be
  // prepared), or while it ran, when its fate is unknown (`lost_running`).
  bool lost_unsent = false;
  bool lost_running = false;
  // Set for a query whose rows go to the reader in batches instead of `rows`.
  std::shared_ptr<RowFeed> feed;
};

// True for the client's errors that say the connection is gone.
bool ConnectionLost(unsigned error_number);

// Opens one connection with the settings; blocking.
Result<MYSQL*> Connect(const DataSource& ds);

// How many prepared statements one connection may keep: a quarter of the
// server's max_prepared_stmt_count (shared by every client of the server)
// spread over a full pool, between 8 and 256. With the server's default of
// 16,382 that is 63 a connection, at most 4,032 for one process.
size_t StatementBudget(unsigned long long server_limit);
// Makes the error of the last call on `m`.
Error LastError(MYSQL* m);

class Pool;

// What the thread running one job and that job's cancellation share. Not
// part of the Worker: a cancellation may come after the worker has quit.
struct JobControl {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;       // the statement has been (or is being) sent
  bool abandoned = false;     // its caller has gone; do not send it
  bool kill_pending = false;  // a KILL QUERY for it has not been answered yet
};

// One pooled connection and its thread.
class Worker {
 public:
  Worker(Pool* pool, MYSQL* mysql);
  ~Worker();
  // Runs `job` on this connection. Resumes with the job's error (or none) or,
  // when `ctx` ends first, with the context's error at once; a statement
  // already sent is then killed on the server, and this connection goes back
  // to the pool only after that statement has returned and the kill has been
  // answered, so a late kill can never reach the next statement.
  //
  // A job with a feed hands its rows to `each`, batch after batch, while it
  // runs; an error of `each` stops the rows and is the result.
  boost::asio::awaitable<Error> Run(Context ctx, std::shared_ptr<Job> job,
                                    const SqlConn::EachRawBatch* each = nullptr);
  void Quit();  // ends the thread and closes the connection
  bool Expired(std::chrono::steady_clock::time_point now) const;
  bool broken() const { return broken_; }
  unsigned long thread_id() const { return thread_id_; }

 private:
  void Loop();
  // Hands `job` to the thread. The caller keeps the registration of the
  // cancellation while it waits; `abandon` gives the job up for a reason of
  // the caller's own, as a cancellation does.
  struct Started {
    std::shared_ptr<void> registration;
    std::function<void(Error)> abandon;
  };
  Started Start(const std::shared_ptr<OneShot<Error>>& shot, const std::shared_ptr<Job>& job,
                const Context& ctx);
  void Execute(Job& job);
  Result<MYSQL_STMT*> Prepare(const std::string& query);

  Pool* pool_;
  MYSQL* mysql_;
  const unsigned long thread_id_;
  const std::chrono::steady_clock::time_point born_;
  // How many prepared statements this connection keeps (StatementBudget).
  const size_t max_statements_;
  bool broken_ = false;  // touched by the worker thread while it owns a job
  std::unordered_map<std::string, MYSQL_STMT*> statements_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> task_;
  bool quit_ = false;
  std::thread thread_;
};

class Pool {
 public:
  static constexpr int kMaxOpen = 64;
  static constexpr auto kLifetime = std::chrono::minutes(1);

  // `first` is the connection the opening pinged.
  Pool(DataSource ds, MYSQL* first);

  // A connection for one statement, or the context's error / a connect error.
  // A waiter that gives up leaves the queue at once.
  boost::asio::awaitable<Result<Worker*>> Acquire(Context ctx);
  // Called by a worker's thread once its statement (and any kill) is over.
  void Release(Worker* w);
  // Runs "KILL QUERY id" on another connection, then `done`.
  void Kill(unsigned long id, std::function<void()> done);

 private:
  using Waiter = OneShot<Result<Worker*>>;
  // An idle connection for `waiter`, or a place in the queue; returns the
  // registration of the cancellation.
  std::shared_ptr<void> Enqueue(const std::shared_ptr<Waiter>& waiter, const Context& ctx);
  Worker* TakeIdle();  // an idle, unexpired connection or nullptr
  void Spawn();        // with mu_ held: one more connection, made on its own thread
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
// `text` and `ds` are copied before the first suspension.
boost::asio::awaitable<Result<std::shared_ptr<Pool>>> GetPool(Context ctx, const std::string& text,
                                                              const DataSource& ds);

}  // namespace platform::sql::internal
