// The SQL connection the store runs its statements through.
//
// A SqlConn is made from a data source text and its parsed settings and
// contacts nothing until its first statement. Every SqlConn made from the
// same data source text shares one process-wide pool of connections, opened
// on the first statement by one attempt that concurrent first statements
// share: up to 64 open (and idle) connections, each used for a minute at
// most, a ping when the pool opens. A failed opening is not remembered: the
// next statement tries again.
//
// Each pooled connection is served by a thread of its own, so a statement
// never blocks the event loop; the coroutine awaits the result. Statements
// are prepared on the server once per connection and reused by their text;
// values are bound apart from the text, never written into it.
//
// Cancellation: when the caller's Context is cancelled or expires, the
// coroutine resumes at once with the context's error, the statement is
// stopped on the server by "KILL QUERY" from another connection, and the
// connection only returns to the pool once the killed statement has ended.
// The wait for a free connection ends with the context too.
//
// Every statement runs inside the connection's statement breaker, writes the
// "sql"/slow and error records, the metrics and an "sql" span.
//
// Errors: server errors are MysqlError nodes ("Error 1062 (23000): ...");
// ErrNotFound() for a missing row; the context's errors; the breaker's
// refusal ("circuit breaker is open"); the statement text and row reading
// errors.
//
// Thread-safety: every member may be called concurrently from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/resilience/breaker.h"
#include "platform/sql/datasource.h"
#include "platform/sql/statement.h"
#include "platform/sql/types.h"

namespace platform::sql {

// "sql: no rows in result set"; compare with IsNotFound.
const Error& ErrNotFound();
bool IsNotFound(const Error& e);

// An error the server (or the client library) reported.
class MysqlError final : public ErrorNode {
 public:
  MysqlError(unsigned number, std::string sqlstate, std::string message);
  std::string Text() const override;
  unsigned number() const { return number_; }
  const std::string& sqlstate() const { return sqlstate_; }
  const std::string& message() const { return message_; }

 private:
  unsigned number_;
  std::string sqlstate_;
  std::string message_;
};
// The server error number along the chain of causes, 0 when there is none.
unsigned MysqlErrorNumber(const Error& e);
inline constexpr unsigned kErDupEntry = 1062;

struct ExecResult {
  int64_t RowsAffected = 0;
  int64_t LastInsertId = 0;
};

// A result set as read from the server: column names and the values, row
// after row (std::nullopt for NULL), every value as its text. Readers receive
// it as an rvalue and move the values out instead of copying them.
struct RawRows {
  std::vector<std::string> columns;
  std::vector<std::optional<std::string>> values;  // rows * columns.size()
  size_t rows() const { return columns.empty() ? 0 : values.size() / columns.size(); }
};

// How a record of type T is filled by column name: one entry per field.
template <class T>
struct Column {
  std::string_view name;
  std::variant<std::string T::*, NullableText T::*> member;
};
template <class T>
using Columns = std::vector<Column<T>>;

// Reading rows into records. Errors: "not matching destination to scan" when
// the result has fewer columns than the record has fields; the scan error
// "sql: Scan error on column index %d, name %q: converting NULL to string is
// unsupported" for NULL in a text field. Result columns that no field names
// are dropped; fields that no column names keep their value.
//
// The plan (which result column fills which field) is made once per result
// and then applied to every row of it.
class RowScanner {
 public:
  static Error NotMatching();
  static Error NullError(const RawRows& rows, int column);
};

// One result column read into one field.
template <class T>
struct ScanTarget {
  size_t column;  // index into the result's columns
  std::variant<std::string T::*, NullableText T::*> member;
};
template <class T>
using ScanPlan = std::vector<ScanTarget<T>>;

// Matches the result's columns to the record's fields by name, in the order of
// the result's columns (the first field of a name wins).
template <class T>
Result<ScanPlan<T>> PlanScan(const RawRows& rows, const Columns<T>& columns) {
  if (rows.columns.size() < columns.size()) return RowScanner::NotMatching();
  ScanPlan<T> plan;
  plan.reserve(columns.size());
  for (size_t c = 0; c < rows.columns.size(); ++c) {
    for (const Column<T>& f : columns) {
      if (f.name == rows.columns[c]) {
        plan.push_back({c, f.member});
        break;
      }
    }
  }
  return plan;
}

// Moves the values of row `row` into `out` by `plan`. The row's values are
// left moved-from; the column names stay for later error texts.
template <class T>
Error ScanRow(RawRows& rows, size_t row, const ScanPlan<T>& plan, T& out) {
  std::optional<std::string>* values = rows.values.data() + row * rows.columns.size();
  for (const ScanTarget<T>& t : plan) {
    std::optional<std::string>& v = values[t.column];
    if (const auto* text = std::get_if<std::string T::*>(&t.member)) {
      if (!v) return RowScanner::NullError(rows, static_cast<int>(t.column));
      out.*(*text) = std::move(*v);
    } else {
      NullableText& n = out.*std::get<NullableText T::*>(t.member);
      n.Valid = v.has_value();
      if (v) {
        n.String = std::move(*v);
      } else {
        n.String.clear();
      }
    }
  }
  return Error();
}

namespace internal {
struct Job;
}

// A value that binds to one "?": texts (string literals too), nullable
// texts and integers.
template <class A>
concept ArgValue = std::is_constructible_v<Arg, const A&>;

// The values of a statement as one list.
template <ArgValue... A>
std::vector<Arg> MakeArgs(const A&... values) {
  std::vector<Arg> out;
  out.reserve(sizeof...(A));
  (out.emplace_back(values), ...);
  return out;
}

// Every statement member comes in two forms: values as separate arguments
// (`ExecCtx(ctx, "... ? ?", "a", 7)`) or as one list. Inside a coroutine,
// give values as separate arguments: a braced list, or an aggregate
// temporary, written in the same expression as co_await is miscompiled by
// some compilers. The members are not coroutines themselves: the query and
// values are copied at the call, so the returned awaitable may outlive them;
// `out` and `columns` must live until it has been awaited.
// How a SqlConn's statement breaker judges outcomes beyond its fixed rules.
struct SqlConnOptions {
  // True: a statement abandoned at the caller's deadline counts as a failure
  // of the database. False: it counts only when the statement had already
  // run past the slow threshold (500 ms), so that callers with short
  // deadlines cannot open the breaker for everybody else.
  bool caller_deadline_is_failure = true;
  // Above 0: statement records show each text value cut to this many bytes
  // (CutForRecord), so that large payloads do not flood the log.
  size_t max_recorded_value_bytes = 0;
};

class SqlConn {
 public:
  // `text` is the data source text (the pool's key, and, cut after its last
  // "@", the name in error records); `settings` its parsed form, or the
  // parser's error, which every statement then reports as an opening
  // failure.
  SqlConn(std::string text, Result<DataSource> settings, SqlConnOptions options = {});
  ~SqlConn();
  SqlConn(const SqlConn&) = delete;
  SqlConn& operator=(const SqlConn&) = delete;

  // Runs a statement that returns no rows ("exec").
  boost::asio::awaitable<Result<ExecResult>> ExecCtx(const Context& ctx, std::string_view query,
                                                     std::vector<Arg> args = {});
  template <ArgValue... A>
  requires(sizeof...(A) > 0) boost::asio::awaitable<Result<ExecResult>> ExecCtx(
      const Context& ctx, std::string_view query, const A&... values) {
    return ExecCtx(ctx, query, MakeArgs(values...));
  }

  // Runs a query and reads its first row into `out`; ErrNotFound() without one.
  template <class T>
  boost::asio::awaitable<Error> QueryRowCtx(const Context& ctx, T& out, const Columns<T>& columns,
                                            std::string_view query, std::vector<Arg> args = {});
  template <class T, ArgValue... A>
  requires(sizeof...(A) > 0) boost::asio::awaitable<Error> QueryRowCtx(const Context& ctx, T& out,
                                                                       const Columns<T>& columns,
                                                                       std::string_view query,
                                                                       const A&... values) {
    return QueryRowCtx(ctx, out, columns, query, MakeArgs(values...));
  }

  // Runs a query and appends one record per row to `out`.
  template <class T>
  boost::asio::awaitable<Error> QueryRowsCtx(const Context& ctx, std::vector<T>& out,
                                             const Columns<T>& columns, std::string_view query,
                                             std::vector<Arg> args = {});
  template <class T, ArgValue... A>
  requires(sizeof...(A) > 0) boost::asio::awaitable<Error> QueryRowsCtx(const Context& ctx,
                                                                        std::vector<T>& out,
                                                                        const Columns<T>& columns,
                                                                        std::string_view query,
                                                                        const A&... values) {
    return QueryRowsCtx(ctx, out, columns, query, MakeArgs(values...));
  }

  // Runs a query and hands its rows over as they came (the reader owns them
  // and may move values out); the row reading (`read`) runs inside the
  // breaker and the span, its error is accepted by the breaker. `one_row` is
  // for the span's method name only. A reader taking `const RawRows&` fits
  // too.
  using ReadRows = std::function<Error(RawRows&&)>;
  boost::asio::awaitable<Error> QueryRaw(const Context& ctx, bool one_row, std::string_view query,
                                         std::vector<Arg> args, ReadRows read);

  // Runs a query and hands its rows over as they arrive from the server, in
  // batches of up to `batch_rows`: each batch is awaited by `each` before the
  // next is handed over (the connection reads the next one meanwhile), so
  // memory holds two batches whatever the row count. An error of `each`
  // stops the statement and is the result (the breaker accepts it); the
  // statement's own error may come after some batches went out. A statement
  // whose connection turns out dead runs again on a fresh one only when no
  // batch had been handed over.
  using EachRawBatch = std::function<boost::asio::awaitable<Error>(RawRows)>;
  boost::asio::awaitable<Error> QueryBatchesRaw(const Context& ctx, std::string_view query,
                                                std::vector<Arg> args, size_t batch_rows,
                                                EachRawBatch each);
  // The same with the rows read into records (the scan errors of
  // QueryRowsCtx; the records of a batch read whole before a failing row are
  // handed over first).
  template <class T>
  using EachBatch = std::function<boost::asio::awaitable<Error>(std::vector<T>&)>;
  template <class T>
  boost::asio::awaitable<Error> QueryBatchesCtx(const Context& ctx, const Columns<T>& columns,
                                                std::string_view query, std::vector<Arg> args,
                                                size_t batch_rows, EachBatch<T> each);

  resilience::Breaker& breaker() { return *breaker_; }

 private:
  boost::asio::awaitable<Result<ExecResult>> Exec(Context ctx, std::shared_ptr<internal::Job> job);
  boost::asio::awaitable<Error> Query(Context ctx, std::shared_ptr<internal::Job> job, bool one_row,
                                      ReadRows read);
  boost::asio::awaitable<Error> Batches(Context ctx, std::shared_ptr<internal::Job> job,
                                        EachRawBatch each);

  std::string text_;
  Result<DataSource> settings_;
  SqlConnOptions options_;
  std::unique_ptr<resilience::Breaker> breaker_;
};

template <class T>
boost::asio::awaitable<Error> SqlConn::QueryRowCtx(const Context& ctx, T& out,
                                                   const Columns<T>& columns,
                                                   std::string_view query, std::vector<Arg> args) {
  ReadRows read = [&out, &columns](RawRows&& rows) -> Error {
    if (rows.rows() == 0) return ErrNotFound();
    auto plan = PlanScan(rows, columns);
    if (!plan.ok()) return plan.error();
    return ScanRow(rows, 0, *plan, out);
  };
  return QueryRaw(ctx, true, query, std::move(args), std::move(read));
}

template <class T>
boost::asio::awaitable<Error> SqlConn::QueryRowsCtx(const Context& ctx, std::vector<T>& out,
                                                    const Columns<T>& columns,
                                                    std::string_view query, std::vector<Arg> args) {
  ReadRows read = [&out, &columns](RawRows&& rows) -> Error {
    auto plan = PlanScan(rows, columns);
    if (!plan.ok()) return plan.error();
    const size_t n = rows.rows();
    out.reserve(out.size() + n);
    for (size_t r = 0; r < n; ++r) {
      // Filled in place; a row that fails is taken back out, so `out` holds
      // only the rows read whole.
      T& record = out.emplace_back();
      if (Error e = ScanRow(rows, r, *plan, record)) {
        out.pop_back();
        return e;
      }
    }
    return Error();
  };
  return QueryRaw(ctx, false, query, std::move(args), std::move(read));
}

template <class T>
boost::asio::awaitable<Error> SqlConn::QueryBatchesCtx(const Context& ctx,
                                                       const Columns<T>& columns,
                                                       std::string_view query,
                                                       std::vector<Arg> args, size_t batch_rows,
                                                       EachBatch<T> each) {
  // Made from the first batch, applied to all: every batch has the same
  // columns. Lives in the reader, which the statement keeps until its end.
  struct Reader {
    const Columns<T>& columns;
    EachBatch<T> each;
    std::optional<ScanPlan<T>> plan;
    std::vector<T> records;

    boost::asio::awaitable<Error> operator()(RawRows rows) {
      if (!plan) {
        auto made = PlanScan(rows, columns);
        if (!made.ok()) co_return made.error();
        plan = std::move(*made);
      }
      records.clear();
      records.reserve(rows.rows());
      Error scan;
      for (size_t r = 0; r < rows.rows() && !scan; ++r) {
        if ((scan = ScanRow(rows, r, *plan, records.emplace_back()))) records.pop_back();
      }
      if (!records.empty()) {
        if (Error e = co_await each(records)) co_return e;
      }
      co_return scan;
    }
  };
  auto reader = std::make_shared<Reader>(Reader{columns, std::move(each), std::nullopt, {}});
  EachRawBatch raw = [reader](RawRows rows) { return (*reader)(std::move(rows)); };
  return QueryBatchesRaw(ctx, query, std::move(args), batch_rows, std::move(raw));
}

// The part of a data source text after its last "@" (the whole text when
// there is no "@" or nothing follows it).
std::string_view AfterLastAt(std::string_view text);

}  // namespace platform::sql
