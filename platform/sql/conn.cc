/*
 * Runs the statements of SqlConn and turns their outcomes into errors, log records, metrics, a
 * span status and a breaker verdict. The public calls copy query and values into a shared Job,
 * which passes through Exec, Query or Batches to Guarded. That asks the breaker, opens the span
 * and awaits RunStatement, which gets the pool, checks the placeholders and runs the job on a
 * pooled connection. The Job carries the input out and the results back.
 */
#include "platform/sql/conn.h"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <random>

#include "platform/binding/bind.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/sql/internal/pool.h"
#include "platform/trace/trace.h"

namespace platform::sql {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSlowThreshold = std::chrono::milliseconds(500);

class NotFoundError final : public ErrorNode {
 public:
  std::string Text() const override { return "sql: no rows in result set"; }
};

// The error of a reader of batches (the answer it writes could not go out,
// say): the breaker accepts it, it says nothing of the database.
class ReaderError final : public ErrorNode {
 public:
  // Text() repeats the cause unchanged, so callers see the reader's own message; the extra node
  // lets Accepted recognise where it came from.
  explicit ReaderError(Error cause) : cause_(std::move(cause)) {}
  std::string Text() const override { return cause_.Text(); }
  Error Cause() const override { return cause_; }

 private:
  Error cause_;
};

// Errors raised while reading rows into records: the breaker accepts them.
class ScanError final : public ErrorNode {
 public:
  ScanError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  Error Cause() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

struct Metrics {
  std::shared_ptr<metrics::HistogramVec> duration;
  std::shared_ptr<metrics::CounterVec> errors;
};

const Metrics& SqlMetrics() {
  static const Metrics m = [] {
    Metrics out;
    auto h = metrics::HistogramVec::New({"sql_client",
                                         "requests",
                                         "duration_ms",
                                         "mysql client requests duration(ms).",
                                         {"command"},
                                         {5, 10, 25, 50, 100, 250, 500, 1000, 2500}});
    auto c = metrics::CounterVec::New({"sql_client",
                                       "requests",
                                       "error_total",
                                       "mysql client requests error count.",
                                       {"command", "error"}});
    out.duration = *h;
    out.errors = *c;
    // A name taken already (another registry user) leaves these unexposed,
    // never the statement failing.
    (void)metrics::DefaultRegistry().Register(out.duration);
    (void)metrics::DefaultRegistry().Register(out.errors);
    return out;
  }();
  return m;
}

std::string RandomName() {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::mt19937 gen(rd());
  // Both bounds are inclusive and sizeof counts the closing NUL: 62 characters give a sizeof of 63
  // and indexes 0 to 61.
  std::uniform_int_distribution<int> pick(0, sizeof(kLetters) - 2);
  std::string s(8, ' ');
  for (char& c : s) c = kLetters[pick(gen)];
  return s;
}

// Tells whether an outcome counts as a success for the breaker: errors caused by the caller or the
// data do not speak against the database. The finished transaction is recognised by its exact
// text, so rewording that error where it is made would turn it into a failure. Deadlines are not
// listed; Guarded judges them.
bool Accepted(const Error& e) {
  if (!e) return true;
  return IsNotFound(e) ||
         e.Text() == "sql: transaction has already been committed or rolled back" ||
         IsCanceled(e) || IsPlaceholderMismatch(e) || MysqlErrorNumber(e) == kErDupEntry ||
         e.As<ScanError>() != nullptr || e.As<ReaderError>() != nullptr;
}

}  // namespace

const Error& ErrNotFound() {
  static const Error e = Error::Make<NotFoundError>();
  return e;
}
// Compares the node, not the text: another error that merely reads the same does not match.
bool IsNotFound(const Error& e) { return e.node() == ErrNotFound().node(); }

MysqlError::MysqlError(unsigned number, std::string sqlstate, std::string message)
    : number_(number), sqlstate_(std::move(sqlstate)), message_(std::move(message)) {}

std::string MysqlError::Text() const {
  if (number_ >= 2000 && number_ < 3000) return message_;  // the client's own errors
  return fmt::format("Error {} ({}): {}", number_, sqlstate_, message_);
}

unsigned MysqlErrorNumber(const Error& e) {
  const MysqlError* m = e.Find<MysqlError>();
  return m ? m->number() : 0;
}

std::string_view AfterLastAt(std::string_view text) {
  size_t at = text.rfind('@');
  // Searching from the end means "a@b@c" gives "c". A trailing "@" would leave nothing, so "a@"
  // comes back whole.
  if (at == std::string_view::npos || at + 1 >= text.size()) return text;
  return text.substr(at + 1);
}

Error RowScanner::NotMatching() {
  return Error::Make<ScanError>("not matching destination to scan", Error());
}

Error RowScanner::NullError(const RawRows& rows, int column) {
  return Error::Make<ScanError>(
      fmt::format("sql: Scan error on column index {}, name {}: converting NULL to string is "
                  "unsupported",
                  column, binding::Quote(rows.columns[column])),
      Error::New("converting NULL to string is unsupported"));
}

// Nothing is checked or opened here: an error held in `settings` surfaces when a statement runs.
// The breaker belongs to this object alone, even where others share the pool through the same
// text.
SqlConn::SqlConn(std::string text, Result<DataSource> settings, SqlConnOptions options)
    : text_(std::move(text)),
      settings_(std::move(settings)),
      options_(options),
      breaker_(std::make_unique<resilience::Breaker>(RandomName())) {}

SqlConn::~SqlConn() = default;

namespace {

struct Outcome {
  Error error;
  bool scan_error = false;
};

}  // namespace

// One statement inside the breaker and its span.
static boost::asio::awaitable<Error> RunStatement(const Context& ctx, const std::string& text,
                                                  const Result<DataSource>& settings,
                                                  const SqlConnOptions& options,
                                                  std::shared_ptr<internal::Job> job,
                                                  const SqlConn::ReadRows* read,
                                                  const SqlConn::EachRawBatch* each) {
  log::Logger logger(ctx);
  // 1. The pool.
  std::shared_ptr<internal::Pool> pool;
  {
    // A parser error skips GetPool and then shares the path of a failed opening: logged and
    // returned before any duration metric or statement record.
    Error err = settings.error();
    if (!err) {
      auto got = co_await internal::GetPool(ctx, text, *settings);
      if (got.ok()) {
        pool = *got;
      } else {
        err = got.error();
      }
    }
    if (err) {
      logger.Errorf("Error on getting sql instance of {}: {}", AfterLastAt(text), err.Text());
      co_return err;
    }
  }
  // 2. The placeholders against the values; a statement that fails them is
  // not sent. Its log text is built below only for a record to be written.
  if (Error e = CheckStatement(job->query, job->args)) co_return e;
  const char* word = job->is_query ? "query" : "exec";

  // 3. Run it on a pooled connection. A connection the server closed (idle
  // past its wait_timeout, or from before a restart) shows only when used:
  // a statement that certainly never ran there, or a read, runs once more
  // on a fresh connection; a write whose fate is unknown never does.
  const auto start = Clock::now();
  Error err;
  bool acquired = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto worker = co_await pool->Acquire(ctx);
    acquired = worker.ok();
    if (!acquired) {
      err = worker.error();
      break;
    }
    err = co_await (*worker)->Run(ctx, job, each);
    // Once rows went to the reader they cannot be taken back; the job may
    // also still be running then (its reader gave up), so nothing of it is
    // read here.
    const bool again = err && attempt == 0 && !ctx.Done() &&
                       !(job->feed && job->feed->delivered()) &&
                       (job->lost_unsent || (job->is_query && job->lost_running));
    if (!again) break;
    // The same Job runs again, so results and flags of the first run must not show through into
    // the second.
    job->error = Error();
    job->rows = RawRows();
    job->exec = ExecResult();
    job->lost_unsent = job->lost_running = false;
    // Only the batch size carries over; a new feed keeps the second run apart from the state the
    // first one left behind.
    if (job->feed) job->feed = std::make_shared<internal::RowFeed>(job->feed->batch_rows());
  }
  const bool abandoned = err && (IsCanceled(err) || IsDeadlineExceeded(err));
  // After a cancel or deadline the worker may still be busy with the job, and without a connection
  // nothing ran, so the clock is read instead of job->executed. The start lies before Acquire: the
  // duration includes the wait for a connection and a failed first attempt.
  const auto end = abandoned || !acquired ? Clock::now() : job->executed;
  const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);

  // 4. The statement record, 5. the error record.
  SqlMetrics().duration->Observe({word},
                                 std::chrono::duration<double, std::milli>(duration).count());
  const bool slow = duration > kSlowThreshold;
  const bool failed = err && !IsNotFound(err);
  if (log::Enabled(slow ? log::Kind::kSlow : log::Kind::kInfo) ||
      (failed && log::Enabled(log::Kind::kError))) {
    // Checked above, so the text cannot fail here.
    auto text =
        options.max_recorded_value_bytes > 0
            ? FormatStatement(job->query, CutForRecord(job->args, options.max_recorded_value_bytes))
            : FormatStatement(job->query, job->args);
    const std::string logText = text.ok() ? std::move(*text) : std::string();
    if (slow) {
      logger.WithDuration(duration).Slowf("[SQL] {}: slowcall - {}", word, logText);
    } else {
      logger.WithDuration(duration).Infof("sql {}: {}", word, logText);
    }
    if (failed) log::Logger(ctx).Errorf("stmt: {}, error: {}", logText, err.Text());
  }
  // Rows are read after the records above are written, so an error from `read`, ErrNotFound
  // included, reaches Guarded but not the error record.
  if (err) co_return err;

  // 6. The rows.
  if (read) co_return (*read)(std::move(job->rows));
  // Reached by exec, whose result is taken from the job, and by batches, whose rows already went
  // out through `each`.
  co_return Error();
}

// `read` and `each` are alternatives: queries pass the first, batches the second, exec neither.
// Both are plain pointers, so their targets must live until this coroutine ends. `exec` only picks
// the command label for a refused statement.
static boost::asio::awaitable<Error> Guarded(resilience::Breaker& breaker,
                                             const SqlConnOptions& options, const Context& ctx,
                                             const char* method, bool exec, const std::string& text,
                                             const Result<DataSource>& settings,
                                             std::shared_ptr<internal::Job> job,
                                             const SqlConn::ReadRows* read,
                                             const SqlConn::EachRawBatch* each = nullptr) {
  trace::Span span = trace::StartSpan(ctx, "sql", trace::SpanKind::kClient);
  span.SetAttribute({"sql.method", method});
  // A refusal touches neither the pool nor the duration metric and marks no outcome; once Allow
  // has agreed, one MarkSuccess or MarkFailure follows below.
  if (!breaker.Allow()) {
    SqlMetrics().errors->Inc({exec ? "Exec" : "queryRows", "breaker"});
    log::Alert(breaker.AlertMessage(program_invocation_short_name, getpid()));
    const Error& e = resilience::BreakerOpenError();
    span.SetStatus(trace::StatusCode::kError, e.Text());
    span.RecordError(e.Text());
    co_return e;
  }
  // Earlier than the start in RunStatement: this one also covers opening the pool.
  const auto start = Clock::now();
  Error err = co_await RunStatement(ctx, text, settings, options, std::move(job), read, each);
  // The caller's own short deadline says nothing of the database, unless the
  // statement was slow by then anyway.
  const bool callers_deadline = !options.caller_deadline_is_failure && IsDeadlineExceeded(err) &&
                                Clock::now() - start <= kSlowThreshold;
  // With caller_deadline_is_failure false, a deadline hit after 80 ms is marked a success and one
  // after 600 ms a failure; with it true, both are failures.
  if (Accepted(err) || callers_deadline) {
    breaker.MarkSuccess();
  } else {
    breaker.MarkFailure(err.Text());
  }
  // Stricter than the breaker: a duplicate key or a cancelled call is a success there, yet marks
  // the span as an error.
  if (!err || IsNotFound(err)) {
    span.SetStatus(trace::StatusCode::kOk);
  } else {
    span.SetStatus(trace::StatusCode::kError, err.Text());
    span.RecordError(err.Text());
  }
  co_return err;
}

// The awaitable starts only when awaited, so the query text is copied into the job before that,
// and Exec takes its Context by value. The SqlConn itself must still outlive the awaitable.
boost::asio::awaitable<Result<ExecResult>> SqlConn::ExecCtx(const Context& ctx,
                                                            std::string_view query,
                                                            std::vector<Arg> args) {
  auto job = std::make_shared<internal::Job>();
  job->query = std::string(query);
  job->args = std::move(args);
  // Besides choosing the "exec" label, false rules out a second run when the connection is lost
  // mid-statement, as the write may have taken effect.
  job->is_query = false;
  return Exec(ctx, std::move(job));
}

boost::asio::awaitable<Result<ExecResult>> SqlConn::Exec(Context ctx,
                                                         std::shared_ptr<internal::Job> job) {
  Error err =
      co_await Guarded(*breaker_, options_, ctx, "Exec", true, text_, settings_, job, nullptr);
  if (err) co_return err;
  // Guarded was given a copy of the pointer, because the result is read from the job here.
  co_return job->exec;
}

boost::asio::awaitable<Error> SqlConn::QueryRaw(const Context& ctx, bool one_row,
                                                std::string_view query, std::vector<Arg> args,
                                                ReadRows read) {
  auto job = std::make_shared<internal::Job>();
  job->query = std::string(query);
  job->args = std::move(args);
  job->is_query = true;
  return Query(ctx, std::move(job), one_row, std::move(read));
}

boost::asio::awaitable<Error> SqlConn::Query(Context ctx, std::shared_ptr<internal::Job> job,
                                             bool one_row, ReadRows read) {
  // `read` is passed by address; awaiting here, not returning Guarded's awaitable, keeps it alive
  // in this frame until the rows are read.
  co_return co_await Guarded(*breaker_, options_, ctx, one_row ? "QueryRow" : "QueryRows", false,
                             text_, settings_, job, &read);
}

boost::asio::awaitable<Error> SqlConn::QueryBatchesRaw(const Context& ctx, std::string_view query,
                                                       std::vector<Arg> args, size_t batch_rows,
                                                       EachRawBatch each) {
  auto job = std::make_shared<internal::Job>();
  job->query = std::string(query);
  job->args = std::move(args);
  job->is_query = true;
  // With a feed set, RunStatement can see whether rows were already delivered and then refuses a
  // second run, which would hand them over twice.
  job->feed = std::make_shared<internal::RowFeed>(batch_rows);
  return Batches(ctx, std::move(job), std::move(each));
}

boost::asio::awaitable<Error> SqlConn::Batches(Context ctx, std::shared_ptr<internal::Job> job,
                                               EachRawBatch each) {
  // The reader's own failures are told apart from the statement's.
  EachRawBatch wrapped = [&each](RawRows rows) -> boost::asio::awaitable<Error> {
    Error e = co_await each(std::move(rows));
    // A ScanError already passes Accepted, so it stays as it is; other reader errors are wrapped,
    // or a failed write of the answer could open the breaker.
    if (e && !e.As<ScanError>()) co_return Error::Make<ReaderError>(std::move(e));
    co_return e;
  };
  // `wrapped` refers to `each`, and both live in this frame, so it has to wait for Guarded to
  // finish.
  co_return co_await Guarded(*breaker_, options_, ctx, "QueryRows", false, text_, settings_, job,
                             nullptr, &wrapped);
}

}  // namespace platform::sql
