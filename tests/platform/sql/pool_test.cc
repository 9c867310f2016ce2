// How statements run on the pooled connections: on the caller's own loop
// without blocking it, from several loop threads at once, through the
// statement cache's turnover and the client's read time-out. Against a real
// MariaDB server started for this binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/testing/async.h"
#include "platform/sql/conn.h"
#include "tests/platform/sql/shared_db.h"
#include "tests/support/mariadb.h"
#include "tests/support/mariadb_gtest.h"
#include "tests/support/process.h"

namespace platform::sql {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace asio = boost::asio;
using platform::http::testing::RunAsync;

const ::testing::Environment* const kSharedServer =
    ::testing::AddGlobalTestEnvironment(new testsupport::SharedMariaDbEnvironment);

using testdb::Db;
using testdb::Settings;
using testdb::Text;

struct Row {
  std::string Id;
  std::string Name;
};
const Columns<Row>& RowColumns() {
  static const Columns<Row> c = {{"id", &Row::Id}, {"name", &Row::Name}};
  return c;
}

// Prepared statements the server holds, over all connections.
int PreparedOnServer() {
  std::vector<std::string> rows;
  std::string error;
  EXPECT_TRUE(Db().Admin("SHOW GLOBAL STATUS LIKE 'Prepared_stmt_count'", &rows, &error)) << error;
  return rows.empty() ? -1 : std::stoi(rows[0].substr(rows[0].find('\t') + 1));
}

// A statement waiting for the server leaves its loop free: a timer on the
// same single-threaded loop keeps firing while the server sleeps.
TEST(SqlPool, StatementWaitsWithoutBlockingItsLoop) {
  SqlConn conn(Text("free"), Settings());
  asio::io_context ioc;  // one thread: the statement's and the ticker's
  bool done = false;
  int ticks_while_waiting = 0;
  Error err;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto r = co_await conn.ExecCtx(Context::Background(), "do sleep(?)", "0.6");
        if (!r.ok()) err = r.error();
        done = true;
      },
      asio::detached);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (!done) {
          t.expires_after(10ms);
          co_await t.async_wait(asio::use_awaitable);
          if (!done) ++ticks_while_waiting;
        }
      },
      asio::detached);
  ioc.run();
  ASSERT_FALSE(err) << err.Text();
  // 60 ticks fit in the sleep; a loop blocked by the statement sees none.
  EXPECT_GE(ticks_while_waiting, 10);
}

// Coroutines on a loop run by several threads share the pool; each gets
// its own values back, short and long (read again at full length).
TEST(SqlPool, ManyCallersOnSeveralLoopThreads) {
  SqlConn conn(Text("threads"), Settings());
  asio::io_context ioc;
  constexpr int kCallers = 24;
  constexpr int kEach = 20;
  std::mutex mu;
  std::vector<std::string> failures;
  std::atomic<int> ok{0};
  for (int c = 0; c < kCallers; ++c) {
    asio::co_spawn(
        ioc,
        [&, c]() -> asio::awaitable<void> {
          for (int i = 0; i < kEach; ++i) {
            const std::string id = "c" + std::to_string(c) + "-" + std::to_string(i);
            const std::string name =
                (i % 3 == 0) ? std::string(300 + c, static_cast<char>('a' + c % 26)) : id;
            std::vector<Row> rows;
            Error e = co_await conn.QueryRowsCtx(Context::Background(), rows, RowColumns(),
                                                 "select ? as id, ? as name union all "
                                                 "select concat(?, '+'), 'second'",
                                                 id, name, id);
            std::lock_guard<std::mutex> lock(mu);
            if (e) {
              failures.push_back(id + ": " + e.Text());
            } else if (rows.size() != 2 || rows[0].Id != id || rows[0].Name != name ||
                       rows[1].Id != id + "+" || rows[1].Name != "second") {
              failures.push_back(id + ": wrong rows");
            } else {
              ++ok;
            }
          }
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) threads.emplace_back([&] { ioc.run(); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
  EXPECT_EQ(ok, kCallers * kEach);
}

// More distinct statements than one connection keeps prepared: the oldest
// are closed on the server and every statement still answers right.
TEST(SqlPool, StatementCacheTurnsOver) {
  const int before = PreparedOnServer();
  SqlConn conn(Text("cache"), Settings());
  std::vector<std::string> failures;
  asio::io_context ioc;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (int round = 0; round < 2; ++round) {
          for (int i = 0; i < 300; ++i) {
            Row row;
            const std::string sql =
                "select ? as id, '" + std::to_string(i) + "' as name /*distinct*/";
            Error e = co_await conn.QueryRowCtx(Context::Background(), row, RowColumns(), sql,
                                                std::to_string(round));
            if (e) {
              failures.push_back(std::to_string(i) + ": " + e.Text());
            } else if (row.Id != std::to_string(round) || row.Name != std::to_string(i)) {
              failures.push_back(std::to_string(i) + ": wrong row");
            }
          }
        }
      },
      asio::detached);
  ioc.run();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
  // One connection ran them all, one after the other: the server holds at
  // most what one connection keeps (a quarter of the server's default limit
  // of 16,382 over 64 connections: 63), not all 300 texts.
  const int held = PreparedOnServer() - before;
  EXPECT_GT(held, 0);
  EXPECT_LE(held, 63);
}

// The server's limit on prepared statements is shared by every client of
// it: many distinct statements from many connections at once stay well
// within it, and every one of them answers.
TEST(SqlPool, PreparedStatementsStayWithinTheServersLimit) {
  std::string error;
  ASSERT_TRUE(Db().Admin("SET GLOBAL max_prepared_stmt_count = 400", nullptr, &error)) << error;
  const int before = PreparedOnServer();  // other pools of this process
  SqlConn conn(Text("budget"), Settings());
  asio::io_context ioc;
  constexpr int kCallers = 16;
  constexpr int kEach = 100;
  std::mutex mu;
  std::vector<std::string> failures;
  int most_held = 0;
  for (int c = 0; c < kCallers; ++c) {
    asio::co_spawn(
        ioc,
        [&, c]() -> asio::awaitable<void> {
          for (int i = 0; i < kEach; ++i) {
            Row row;
            const std::string sql = "select ? as id, 'x' as name /* " + std::to_string(c) + "-" +
                                    std::to_string(i) + " */";
            Error e = co_await conn.QueryRowCtx(Context::Background(), row, RowColumns(), sql,
                                                std::to_string(i));
            std::lock_guard<std::mutex> lock(mu);
            if (e) failures.push_back(sql + ": " + e.Text());
            if (i % 25 == 0) most_held = std::max(most_held, PreparedOnServer());
          }
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) threads.emplace_back([&] { ioc.run(); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(Db().Admin("SET GLOBAL max_prepared_stmt_count = 16382", nullptr, &error)) << error;
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
  // At this limit a connection keeps 8 (the floor); without a budget each
  // would keep 256 and the server would refuse to prepare more.
  EXPECT_LE(most_held - before, kCallers * 8);
}

// Closes every connection the test's user holds, as the server does to
// connections idle past its wait_timeout, or by restarting.
void CloseClientConnections() {
  std::vector<std::string> ids;
  std::string error;
  ASSERT_TRUE(
      Db().Admin("SELECT id FROM information_schema.processlist WHERE user = '" + Db().user() + "'",
                 &ids, &error))
      << error;
  for (const std::string& id : ids) Db().Admin("KILL CONNECTION " + id, nullptr, &error);
}

// A connection the server closed shows only when it is used: a read, or a
// statement that never reached the server, runs again on a fresh connection;
// a write that may have run is not repeated.
TEST(SqlPool, ConnectionsTheServerClosedAreReplaced) {
  std::string error;
  ASSERT_TRUE(Db().Admin("USE `" + Db().database() + "`; CREATE TABLE lost_writes (n INT)", nullptr,
                         &error))
      << error;
  SqlConn conn(Text("lost"), Settings());
  const std::string read = "select ? as id, 'r' as name";
  const std::string write = "insert into lost_writes values (?)";
  auto run = [&](const std::string& sql, const std::string& value) {
    asio::io_context ioc;
    Error out;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          if (sql == read) {
            Row row;
            out = co_await conn.QueryRowCtx(Context::Background(), row, RowColumns(), sql, value);
          } else {
            auto r = co_await conn.ExecCtx(Context::Background(), sql, value);
            if (!r.ok()) out = r.error();
          }
        },
        asio::detached);
    ioc.run();
    return out;
  };
  ASSERT_FALSE(run(read, "1"));
  ASSERT_FALSE(run(write, "1"));  // both now prepared on the one connection

  const struct {
    const char* what;
    std::string sql, value;
    bool ok;
  } steps[] = {
      {"a read on a closed connection is read again", read, "2", true},
      {"a write not prepared there never reached it", write, "2", true},
      {"a write prepared there may have run: not repeated", write, "3", false},
  };
  for (const auto& step : steps) {
    CloseClientConnections();
    Error err = run(step.sql, step.value);
    EXPECT_EQ(!err, step.ok) << step.what << ": " << err.Text();
  }
  EXPECT_FALSE(run(write, "4")) << "the next statement has a fresh connection";
  std::vector<std::string> rows;
  ASSERT_TRUE(
      Db().Admin("SELECT n FROM `" + Db().database() + "`.lost_writes ORDER BY n", &rows, &error))
      << error;
  EXPECT_EQ(rows, (std::vector<std::string>{"1", "2", "4"}));
}

// The data source's read time-out ends a statement whose answer is late:
// the caller hears a client error, the connection is dropped, and the pool
// serves the next statement.
TEST(SqlPool, ReadTimeoutEndsALateStatement) {
  DataSource ds = Settings();
  ds.readTimeout = 1000;
  const std::string text = Text("readtimeout");
  SqlConn conn(text, ds);
  const auto start = std::chrono::steady_clock::now();
  auto r = RunAsync([&] { return conn.ExecCtx(Context::Background(), "do sleep(?)", 8); });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  const unsigned n = MysqlErrorNumber(r.error());
  EXPECT_TRUE(n >= 2000 && n < 3000) << r.error().Text();
  EXPECT_LT(took, 6s) << "the time-out did not end the wait";
  SqlConn again(text, ds);
  auto next = RunAsync([&] { return again.ExecCtx(Context::Background(), "do 1", {}); });
  EXPECT_TRUE(next.ok()) << next.error().Text();
}


// Rows numbered from 1 up to the first value (at most ten million), made by
// the server's sequence engine; the row the second value names has a NULL
// name (none when 0).
const std::string kNumbered =
    "SELECT seq AS id, IF(seq = ?, NULL, CONCAT('name-', seq)) AS name FROM seq_1_to_10000000 "
    "WHERE seq <= ?";

// What a reader of batches saw.
struct Batches {
  std::vector<size_t> sizes;
  std::vector<std::string> ids;  // in arrival order
};

// Rows come in batches of the asked size, in the server's order, every row
// once; a row that cannot be read ends them after the rows before it.
TEST(SqlPool, BatchesHandTheRowsOverInOrder) {
  SqlConn conn(Text("batches"), Settings());
  struct Case {
    int count, null_at;
    size_t batch;
    std::vector<size_t> sizes;
    std::string error;
  };
  const std::vector<Case> cases{
      {1000, 0, 100, std::vector<size_t>(10, 100), ""},
      {250, 0, 100, {100, 100, 50}, ""},
      {1, 0, 100, {1}, ""},
      {150, 150, 100, {100, 49},
       "sql: Scan error on column index 1, name \"name\": converting NULL to string is "
       "unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " rows, NULL at " + std::to_string(c.null_at));
    Batches seen;
    SqlConn::EachBatch<Row> each = [&seen](std::vector<Row>& rows) -> asio::awaitable<Error> {
      seen.sizes.push_back(rows.size());
      for (Row& r : rows) seen.ids.push_back(r.Id);
      co_return Error();
    };
    Error err = RunAsync([&] {
      return conn.QueryBatchesCtx(Context::Background(), RowColumns(), kNumbered,
                                  MakeArgs(int64_t{c.null_at}, int64_t{c.count}), c.batch, each);
    });
    EXPECT_EQ(err ? err.Text() : "", c.error);
    EXPECT_EQ(seen.sizes, c.sizes);
    std::vector<std::string> want;
    for (int i = 1; i <= c.count && i != c.null_at; ++i) want.push_back(std::to_string(i));
    EXPECT_EQ(seen.ids, want);
  }
}

// A reader that gives up (its own error, or its context ends) after the
// first batch stops the statement on the server: the call ends with that
// reason without the rest of the rows being read, and the connection serves
// the next statements.
TEST(SqlPool, ReaderGivingUpStopsTheStatement) {
  SqlConn conn(Text("giveup"), Settings());
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "context cancelled" : "reader error");
    auto [ctx, stop] = Context::Background().WithCancel();
    int batches = 0;
    SqlConn::EachBatch<Row> each = [&](std::vector<Row>&) -> asio::awaitable<Error> {
      ++batches;
      if (cancel) {
        stop();
        co_return Error();
      }
      co_return Error::New("the client went away");
    };
    const auto start = std::chrono::steady_clock::now();
    // Ten million rows: reading them all would take far longer than the
    // limit below.
    Error err = RunAsync([&] {
      return conn.QueryBatchesCtx(ctx, RowColumns(), kNumbered,
                                  MakeArgs(int64_t{0}, int64_t{10'000'000}), 100, each);
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), cancel ? std::string(kContextCanceled) : "the client went away");
    EXPECT_LE(batches, 2);
    for (int i = 0; i < 3; ++i) {
      Row row;
      Error next = RunAsync([&] {
        return conn.QueryRowCtx(Context::Background(), row, RowColumns(),
                                "select ? as id, 'x' as name", std::to_string(i));
      });
      EXPECT_FALSE(next) << next.Text();
      EXPECT_EQ(row.Id, std::to_string(i));
    }
    // Nothing of it still runs on the server.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          std::vector<std::string> running;
          std::string error;
          Db().Admin("SELECT id FROM information_schema.processlist WHERE info LIKE "
                     "'%seq_1_to_10000000%' AND info NOT LIKE '%processlist%'",
                     &running, &error);
          return running.empty();
        },
        5s));
  }
}

}  // namespace
}  // namespace platform::sql
