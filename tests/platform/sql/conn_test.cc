// The pooled connection against a real MariaDB server started for this binary.
#include "platform/sql/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/deadline.h"
#include "platform/http/testing/async.h"
#include "tests/support/console_capture.h"
#include "tests/platform/sql/shared_db.h"
#include "tests/support/mariadb.h"
#include "tests/support/mariadb_gtest.h"

namespace platform::sql {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace asio = boost::asio;
using platform::http::testing::RunAsync;

// Initialised before main, so the environment is registered by the time the tests run. GoogleTest
// takes ownership of the object, which is why nothing here deletes it.
const ::testing::Environment* const kSharedServer =
    ::testing::AddGlobalTestEnvironment(new testsupport::SharedMariaDbEnvironment);

using testdb::Db;
using testdb::Settings;
using testdb::Text;

// Runs `sql` through the shared database's own Admin and not through the SqlConn a test examines,
// so setup and checks stay independent of it. Each string returned is one row, its columns joined
// by tabs and NULL spelled out. A failure is recorded with EXPECT, so the caller carries on,
// possibly with no rows.
std::vector<std::string> Admin(const std::string& sql) {
  std::vector<std::string> rows;
  std::string error;
  EXPECT_TRUE(Db().Admin(sql, &rows, &error)) << error;
  return rows;
}

// Takes rows whose name or owner may be NULL: such a field arrives with Valid false and an empty
// String.
struct Item {
  std::string Id;
  NullableText Name;
  NullableText Owner;
};
// Pairs column names with members, so the order of a select list does not matter. The table is
// static: it is built on first use and then handed out by reference.
const Columns<Item>& ItemColumns() {
  static const Columns<Item> c = {
      {"id", &Item::Id}, {"name", &Item::Name}, {"owner", &Item::Owner}};
  return c;
}
// Reads the same table with name as plain text, so a NULL there has no representation and must be
// reported as an error.
struct Strict {
  std::string Id;
  std::string Name;
};
const Columns<Strict>& StrictColumns() {
  static const Columns<Strict> c = {{"id", &Strict::Id}, {"name", &Strict::Name}};
  return c;
}

TEST(SqlConn, ExecAndQueryByColumnName) {
  // The table is shared with other tests, so this one keeps to ids starting with rw- and clears
  // them first; a repeated run would otherwise meet its own rows as duplicates.
  Admin("DELETE FROM action.item WHERE id LIKE 'rw-%'");
  SqlConn conn(Text("rw"), Settings());
  auto ins = RunAsync([&] {
    return conn.ExecCtx(Context::Background(),
                        "insert into item (id, name, owner) values (?, ?, ?)",
                        {"rw-1"s, NullableText{"O'Brien\n", true}, NullableText{}});
  });
  ASSERT_TRUE(ins.ok()) << ins.error().Text();
  EXPECT_EQ(ins->RowsAffected, 1);
  // The quote and the newline must be stored unchanged: the expected row is the name with its real
  // newline, the tab between columns, then NULL for the owner.
  EXPECT_EQ(Admin("SELECT name, owner FROM action.item WHERE id = 'rw-1'"),
            std::vector<std::string>{"O'Brien\n\tNULL"});

  // Matched rows count, not changed ones: the same values again count 1.
  auto upd = RunAsync([&] {
    return conn.ExecCtx(Context::Background(), "update item set name = ? where id = ?",
                        {NullableText{"O'Brien\n", true}, "rw-1"s});
  });
  ASSERT_TRUE(upd.ok()) << upd.error().Text();
  EXPECT_EQ(upd->RowsAffected, 1);

  Item got;
  Error err = RunAsync([&] {
    // The select list goes owner, id, name while ItemColumns goes id, name, owner. Matching by
    // position would put the NULL owner into Id.
    return conn.QueryRowCtx(Context::Background(), got, ItemColumns(),
                            "select owner, id, name from item where id = ? limit 1", {"rw-1"s});
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got.Id, "rw-1");
  EXPECT_EQ(got.Name, (NullableText{"O'Brien\n", true}));
  EXPECT_EQ(got.Owner, (NullableText{"", false}));

  err = RunAsync([&] {
    return conn.QueryRowCtx(Context::Background(), got, ItemColumns(),
                            "select id, name, owner from item where id = ?", {"rw-none"s});
  });
  EXPECT_TRUE(IsNotFound(err));
  EXPECT_EQ(err.Text(), "sql: no rows in result set");

  // A long value is read whole.
  std::string big(5000, 'z');
  ASSERT_TRUE(RunAsync([&] {
                return conn.ExecCtx(Context::Background(),
                                    "insert into item (id, name) values (?, ?)", {"rw-2"s, big});
              }).ok());
  std::vector<Item> rows;
  err = RunAsync([&] {
    // The column `dropped` has no entry in ItemColumns and must be ignored without an error.
    // Ordering by id puts rw-1 first, so rows[1] is the long rw-2.
    return conn.QueryRowsCtx(Context::Background(), rows, ItemColumns(),
                             "select id, name, owner, 'extra' as dropped from item where id like "
                             "? order by id",
                             {"rw-%"s});
  });
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].Name.String, big);

  // Reading errors: too few columns, NULL into text.
  std::vector<Strict> strict;
  err = RunAsync([&] {
    // Strict maps two columns and the statement returns one, so reading fails although the row
    // exists.
    return conn.QueryRowsCtx(Context::Background(), strict, StrictColumns(),
                             "select id from item where id = ?", {"rw-1"s});
  });
  EXPECT_EQ(err.Text(), "not matching destination to scan");
  err = RunAsync([&] {
    // The owner of rw-1 is NULL and is renamed to `name` here. The index in the message counts
    // from zero along the select list, so the second column is 1.
    return conn.QueryRowsCtx(Context::Background(), strict, StrictColumns(),
                             "select id, owner as name from item where id = ?", {"rw-1"s});
  });
  EXPECT_EQ(err.Text(),
            "sql: Scan error on column index 1, name \"name\": converting NULL to string is "
            "unsupported");
  // None of the outcomes above may count against the breaker, neither the missing row nor the two
  // reading errors, so accepted still equals total.
  EXPECT_EQ(conn.breaker().Counts().accepted, conn.breaker().Counts().total);
}

// Rows are moved out of the result into records: every row gets its own
// values (none left empty by an earlier row, none shared), and a row that
// cannot be read ends the reading with the rows before it whole in `out`.
TEST(SqlConn, RowsMovedIntoRecordsOneByOne) {
  Admin("DELETE FROM action.item WHERE id LIKE 'mv-%'");
  // The names go from 300 characters to 40, to NULL, to a single one, and the owner is NULL only
  // in mv-2. Text or a Valid flag left over from the row before would show in the comparison.
  Admin(
      "INSERT INTO action.item (id, name, owner) VALUES "
      "('mv-1', REPEAT('a', 300), 'o1'), ('mv-2', REPEAT('b', 40), NULL), "
      "('mv-3', NULL, 'o3'), ('mv-4', 'd', 'o4')");
  SqlConn conn(Text("move"), Settings());
  std::vector<Item> items;
  Error err = RunAsync([&] {
    // `name` is selected twice, first and last, so two columns feed one field. The value must come
    // out whole even though reading moves values out of the result.
    return conn.QueryRowsCtx(Context::Background(), items, ItemColumns(),
                             "select name, owner, id, name as name from item where id like ? "
                             "order by id",
                             {"mv-%"s});
  });
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(items.size(), 4u);
  const Item want[] = {{"mv-1", {std::string(300, 'a'), true}, {"o1", true}},
                       {"mv-2", {std::string(40, 'b'), true}, {"", false}},
                       {"mv-3", {"", false}, {"o3", true}},
                       {"mv-4", {"d", true}, {"o4", true}}};
  for (size_t r = 0; r < 4; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(items[r].Id, want[r].Id);
    EXPECT_EQ(items[r].Name, want[r].Name);
    EXPECT_EQ(items[r].Owner, want[r].Owner);
  }

  // NULL in the third row's text field: the two rows before it stay, the
  // third is not half-filled, and rows already in `out` are kept.
  std::vector<Strict> strict{{"kept", "kept"}};
  err = RunAsync([&] {
    // mv-3 holds the NULL name. The entry already in `strict` plus mv-1 and mv-2 make the three
    // expected below; mv-4 lies behind the error and is not read.
    return conn.QueryRowsCtx(Context::Background(), strict, StrictColumns(),
                             "select id, name from item where id like ? order by id", {"mv-%"s});
  });
  EXPECT_EQ(err.Text(),
            "sql: Scan error on column index 1, name \"name\": converting NULL to string is "
            "unsupported");
  ASSERT_EQ(strict.size(), 3u);
  EXPECT_EQ(strict[0].Id, "kept");
  EXPECT_EQ(strict[1].Name, std::string(300, 'a'));
  EXPECT_EQ(strict[2].Id, "mv-2");
  EXPECT_EQ(strict[2].Name, std::string(40, 'b'));
}

// Callers write statements inside coroutines with literals and temporaries
// in the same expression as co_await; long values live on the heap, so a
// temporary destroyed twice would be caught.
TEST(SqlConn, LiteralsAndTemporariesInsideACoroutine) {
  Admin("DELETE FROM action.item WHERE id LIKE 'lit-%'");
  SqlConn conn(Text("literal"), Settings());
  asio::io_context ioc;
  // Failures are collected and checked after run(), because the ASSERT macros contain a plain
  // return, which a coroutine does not allow.
  std::vector<std::string> failures;
  Item got;
  std::vector<Item> rows;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto ins = co_await conn.ExecCtx(
            Context::Background(), "insert into item (id, name, owner) values (?, ?, ?)",
            "lit-a-rather-long-identifier-on-the-heap",
            NullableText{"a name long enough to need the heap", true}, NullableText{});
        if (!ins.ok()) failures.push_back("insert: " + ins.error().Text());
        Error e =
            co_await conn.QueryRowCtx(Context::Background(), got, ItemColumns(),
                                      "select id, name, owner from item where id = ?",
                                      std::string("lit-a-rather-long-identifier-on-the-heap"));
        if (e) failures.push_back("row: " + e.Text());
        // The second value is an integer. `? = 7` holds only if it arrives as seven and in second
        // place; with the two values swapped no row would match.
        e = co_await conn.QueryRowsCtx(Context::Background(), rows, ItemColumns(),
                                       "select id, name, owner from item where id like ? and ? = 7",
                                       "lit-%", 7);
        if (e) failures.push_back("rows: " + e.Text());
        auto none = co_await conn.ExecCtx(Context::Background(), "do 1", {});
        if (!none.ok()) failures.push_back("no values: " + none.error().Text());
      },
      asio::detached);
  ioc.run();
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(got.Id, "lit-a-rather-long-identifier-on-the-heap");
  EXPECT_EQ(got.Name, (NullableText{"a name long enough to need the heap", true}));
  EXPECT_FALSE(got.Owner.Valid);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Id, got.Id);
}

TEST(SqlConn, ValuesAreNeverInterpolated) {
  SqlConn conn(Text("inj"), Settings());
  Item got;
  Error err = RunAsync([&] {
    // The statement selects its own values back, so no table is involved. The s suffix keeps all
    // three bytes of "a\0b"; built from a plain char pointer, the string would end at the zero
    // byte and hold just "a".
    return conn.QueryRowCtx(Context::Background(), got, ItemColumns(),
                            "select ? as id, ? as name, ? as owner",
                            {"x' or '1'='1"s, NullableText{"a\0b"s, true}, NullableText{}});
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got.Id, "x' or '1'='1");
  EXPECT_EQ(got.Name.String, "a\0b"s);
  EXPECT_FALSE(got.Owner.Valid);
}

// Failed logins the server has counted. The server counts one after the
// client has its answer, so a count that is expected to grow is polled for.
int AbortedConnects() {
  auto rows = Admin("SHOW GLOBAL STATUS LIKE 'Aborted_connects'");
  // A row is the variable's name, a tab and its value: "Aborted_connects\t12" gives 12. Without a
  // row the result is -1.
  return rows.empty() ? -1 : std::stoi(rows[0].substr(rows[0].find('\t') + 1));
}

TEST(SqlConn, WrongPasswordShowsOnlyTheAddressAndRetries) {
  const std::string text = Text("badpw", "wrong-secret");
  // One object per attempt, both on the same pool: each has its own breaker,
  // which could otherwise refuse the second attempt after the first failure.
  SqlConn first(text, Settings("wrong-secret"));
  SqlConn second(text, Settings("wrong-secret"));
  const int before = AbortedConnects();
  std::vector<Result<ExecResult>> results;
  std::string records;
  // The address as the log should show it. The search below expects it right after "instance of ",
  // so a user name or password printed in front of it would fail the test.
  const std::string addr = "tcp(127.0.0.1:" + std::to_string(Db().port()) + ")/action?tag=badpw";
  bool logged = false;
  {
    testsupport::ConsoleCapture out;
    for (SqlConn* conn : {&first, &second}) {
      results.push_back(RunAsync([&] { return conn->ExecCtx(Context::Background(), "select 1"); }));
    }
    logged = out.WaitFor("Error on getting sql instance of " + addr + ": ");
    records = out.Text();
  }
  for (const auto& r : results) {
    ASSERT_FALSE(r.ok());
    // 1045 is the server's access-denied error: each attempt got as far as the login and was not
    // turned away earlier by a breaker.
    EXPECT_EQ(MysqlErrorNumber(r.error()), 1045u) << r.error().Text();
  }
  EXPECT_TRUE(logged) << records;
  EXPECT_EQ(records.find("wrong-secret"), std::string::npos) << records;
  EXPECT_TRUE(testsupport::WaitUntil([&] { return AbortedConnects() - before >= 2; }, 10s));
  // The wait above stops at two or more; this check for exactly two also catches an extra login
  // attempt counted by then.
  EXPECT_EQ(AbortedConnects() - before, 2) << "each statement makes its own attempt";
}

// Eight coroutines ask for a connection before one exists. They are to share a single login
// attempt, so all eight statements fail while the server's count grows by one.
TEST(SqlConn, ConcurrentFirstStatementsShareOneOpening) {
  SqlConn conn(Text("shared", "also-wrong"), Settings("also-wrong"));
  const int before = AbortedConnects();
  asio::io_context ioc;
  int failed = 0;
  for (int i = 0; i < 8; ++i) {
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto r = co_await conn.ExecCtx(Context::Background(), "select 1");
          // No lock is needed for the counter: run() is called on this thread only, so the
          // coroutines take turns.
          if (!r.ok()) ++failed;
        },
        asio::detached);
  }
  ioc.run();
  EXPECT_EQ(failed, 8);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return AbortedConnects() - before >= 1; }, 10s));
  EXPECT_EQ(AbortedConnects() - before, 1);
}

TEST(SqlConn, SlowStatementWritesTheSlowRecordOnly) {
  SqlConn conn(Text("slow"), Settings());
  std::optional<Result<ExecResult>> slow, fast;
  bool slow_seen = false, fast_seen = false;
  std::string records;
  {
    testsupport::ConsoleCapture out;
    // The value is bound as text, so the record shows it in quotes: `?` with 0.6 reads '0.6'. The
    // SQL comment goes into the record too and tells this statement's records from those of the
    // fast one.
    slow.emplace(RunAsync(
        [&] { return conn.ExecCtx(Context::Background(), "do sleep(?) /*slowmark*/", "0.6"); }));
    slow_seen = out.WaitFor("[SQL] exec: slowcall - do sleep('0.6') /*slowmark*/");
    fast.emplace(
        RunAsync([&] { return conn.ExecCtx(Context::Background(), "do ? /*fastmark*/", "1"); }));
    fast_seen = out.WaitFor("sql exec: do '1' /*fastmark*/");
    records = out.Text();
  }
  ASSERT_TRUE(slow->ok()) << slow->error().Text();
  ASSERT_TRUE(fast->ok()) << fast->error().Text();
  EXPECT_TRUE(slow_seen) << records;
  EXPECT_TRUE(fast_seen) << records;
  // A slow statement gets the slowcall record in place of the ordinary one, not in addition, and
  // the fast statement must not get a slowcall record.
  EXPECT_EQ(records.find("sql exec: do sleep('0.6') /*slowmark*/"), std::string::npos) << records;
  EXPECT_NE(records.find("\"duration\""), std::string::npos) << records;
  EXPECT_EQ(records.find("slowcall - do '1' /*fastmark*/"), std::string::npos) << records;
}

TEST(SqlConn, DuplicateInsertIsAcceptedByTheBreaker) {
  Admin("DELETE FROM action.item WHERE id = 'dup-1'");
  SqlConn conn(Text("dup"), Settings());
  // Round 0 inserts the row and the other 19 fail on its key. Such an error is an answer from a
  // working server, so all 20 must count as accepted; counted as failures, they could make the
  // breaker refuse calls, and those would no longer carry error 1062.
  for (int i = 0; i < 20; ++i) {
    auto r = RunAsync([&] {
      return conn.ExecCtx(Context::Background(), "insert into item (id) values (?)", {"dup-1"s});
    });
    if (i == 0) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(MysqlErrorNumber(r.error()), kErDupEntry);
      EXPECT_NE(r.error().Text().find("Error 1062 (23000): Duplicate entry"), std::string::npos);
    }
  }
  EXPECT_EQ(conn.breaker().Counts().total, 20);
  EXPECT_EQ(conn.breaker().Counts().accepted, 20);
  // A syntax error, by contrast, counts against it.
  auto bad = RunAsync([&] { return conn.ExecCtx(Context::Background(), "selec 1", {}); });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(conn.breaker().Counts().accepted, 20);
  EXPECT_EQ(conn.breaker().Counts().total, 21);
}

// The server threads running `marker`, seen from another connection.
int Running(const std::string& marker) {
  // The counting query contains the marker in its own text, so the NOT LIKE clause keeps it from
  // counting itself. The marker is pasted into the SQL as it stands and must be a plain word. A
  // query without rows gives -1, which satisfies neither a wait for 0 nor one for a positive
  // count.
  auto rows = Admin("SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE '%" +
                    marker + "%' AND info NOT LIKE '%processlist%'");
  return rows.empty() ? -1 : std::stoi(rows[0]);
}

TEST(SqlConn, CancelledStatementStopsOnTheServerAndResumesAtOnce) {
  for (bool expire : {false, true}) {
    SCOPED_TRACE(expire ? "deadline" : "cancel");
    SqlConn conn(Text(expire ? "expire" : "cancel"), Settings());
    const std::string marker = expire ? "sleepexpire" : "sleepcancel";
    auto cancellable = Context::Background().WithCancel();
    Context ctx = cancellable.first;
    auto cancel = cancellable.second;
    asio::io_context ioc;
    std::optional<Error> result;
    std::chrono::steady_clock::time_point cancelled_at, resumed_at;
    // Created inside the coroutine but owned out here. It is declared after `ioc`, so it is
    // destroyed first, while the context whose executor it was given still exists.
    std::unique_ptr<ContextDeadline> deadline;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          Context run = ctx;
          if (expire) {
            // The deadline must leave time for the poll below to see the statement running. A much
            // shorter one could end it first, and the wait for a count of 1 would run out.
            deadline = std::make_unique<ContextDeadline>(ioc.get_executor(), ctx, 1500ms);
            run = deadline->ctx();
          }
          // Left alone, the statement would sleep 30 s, far longer than the 5 s allowed further
          // down for it to vanish from the server, so its disappearance points to the kill and not
          // to a natural end.
          auto r = co_await conn.ExecCtx(run, "do sleep(?) /*" + marker + "*/", 30);
          resumed_at = std::chrono::steady_clock::now();
          result = r.ok() ? Error() : r.error();
        },
        asio::detached);
    // The loop gets its own thread because this one has to poll the server and cancel while the
    // statement is running.
    std::thread loop([&] { ioc.run(); });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Running(marker) == 1; }, 10s));
    if (!expire) {
      cancelled_at = std::chrono::steady_clock::now();
      cancel();
    }
    // Joining first makes the coroutine's writes to `result` and `resumed_at` visible to the
    // checks that follow.
    loop.join();
    ASSERT_TRUE(result.has_value());
    if (expire) {
      EXPECT_TRUE(IsDeadlineExceeded(*result)) << result->Text();
      EXPECT_EQ(result->Text(), "context deadline exceeded");
    } else {
      EXPECT_TRUE(IsCanceled(*result)) << result->Text();
      EXPECT_EQ(result->Text(), "context canceled");
      // The caller must resume at once and not after the sleep. Only the cancel case is timed,
      // since `cancelled_at` is not set when the deadline ends the statement.
      EXPECT_LT(resumed_at - cancelled_at, 2s);
    }
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Running(marker) == 0; }, 5s))
        << "the statement still runs on the server";
    // Cancelling is accepted by the breaker, expiry is not.
    EXPECT_EQ(conn.breaker().Counts().accepted, expire ? 0 : 1);
    // The pool serves the next statement normally (through a second object
    // on the same text, whose breaker has seen no expiry).
    SqlConn again(Text(expire ? "expire" : "cancel"), Settings());
    auto next = RunAsync([&] { return again.ExecCtx(Context::Background(), "do 1", {}); });
    EXPECT_TRUE(next.ok()) << next.error().Text();
  }
}

TEST(SqlConn, WaitForAFreeConnectionEndsWithTheContext) {
  SqlConn conn(Text("busy"), Settings());
  auto cancellable = Context::Background().WithCancel();
  Context ctx = cancellable.first;
  auto cancel = cancellable.second;
  asio::io_context ioc;
  std::atomic<int> ended{0};
  // The test relies on 64 being the most connections the pool hands out: with that many sleeps
  // running, the next statement can only wait.
  for (int i = 0; i < 64; ++i) {
    asio::co_spawn(
        ioc,
        [&, c = ctx]() -> asio::awaitable<void> {
          auto r = co_await conn.ExecCtx(c, "do sleep(?) /*busymark*/", 8);
          ++ended;
        },
        asio::detached);
  }
  std::optional<Error> waited;
  std::thread loop([&] {
    // The guard keeps the loop alive when it has no work left, so that handlers posted later from
    // the test's thread still run. The 60 s limit ends the loop even if stop() is not reached.
    auto guard = asio::make_work_guard(ioc);
    ioc.run_for(60s);
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Running("busymark") == 64; }, 30s));
  auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        // 300 ms against sleeps of 8 s: the wait has to end through its context, not because a
        // connection came free.
        ContextDeadline d(ioc.get_executor(), Context::Background(), 300ms);
        auto r = co_await conn.ExecCtx(d.ctx(), "do 1");
        waited = r.ok() ? Error() : r.error();
      },
      asio::detached);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return waited.has_value(); }, 10s));
  EXPECT_TRUE(IsDeadlineExceeded(*waited)) << waited->Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  cancel();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ended == 64; }, 10s));
  // Sixty-four sleeps killed at once can take the server a second each to
  // wake, so they may run to their end here: the kill itself is checked
  // with one statement above.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Running("busymark") == 0; }, 20s));
  // The guard would hold the loop until its 60 s are over, so it is stopped explicitly. The join
  // must come before the locals used by the coroutines go away.
  ioc.stop();
  loop.join();
}

// A cancelled statement is killed on the server; the kill never reaches a
// later statement on the same pool, whether it lands while the statement
// still runs (a long sleep) or just after it ended by itself (very short
// sleeps cancelled at varying moments, so that the kill often races the end
// of the statement and the connection's next use).
TEST(SqlConn, KillNeverReachesTheNextStatement) {
  const std::string text = Text("latekill");
  SqlConn conn(text, Settings());
  constexpr int kRounds = 100;
  asio::io_context ioc;
  std::vector<std::string> failures;
  int ok_statements = 0;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int round = 0; round < kRounds; ++round) {
          // Rounds 0 to 3 cancel a sleep of 3 s that is known to be running; the other 96 cancel a
          // sleep of 1 ms near its end.
          const bool long_sleep = round < 4;
          auto [ctx, cancel] = Context::Background().WithCancel();
          // Set by the sleeping coroutine as its last step and awaited at the end of the round, so
          // sleeps of two rounds never overlap.
          auto ended = std::make_shared<bool>(false);
          asio::co_spawn(
              ex,
              [&conn, ctx = ctx, ended, long_sleep, &failures]() -> asio::awaitable<void> {
                struct Row {
                  std::string Slept;
                };
                static const Columns<Row> columns = {{"slept", &Row::Slept}};
                Row row;
                Error e = co_await conn.QueryRowCtx(ctx, row, columns,
                                                    "select sleep(?) as slept /*latekill*/",
                                                    long_sleep ? "3" : "0.001");
                // A short sleep may finish before the cancel reaches it, so success and
                // cancellation are both fine; other errors are failures.
                if (e && !IsCanceled(e)) failures.push_back("sleep: " + e.Text());
                *ended = true;
              },
              asio::detached);
          if (long_sleep) {
            // Running blocks the only thread of the loop. The timer wait between polls is what
            // lets the sleeping coroutine get on; without it the count could never become 1.
            while (Running("latekill") != 1) {
              asio::steady_timer t(ex, 5ms);
              co_await t.async_wait(asio::use_awaitable);
            }
          } else if (round % 10 != 0) {
            // The pause grows with the round's last digit: round 4 waits 600 microseconds, round 7
            // waits 1050 and round 9 waits 1350, on both sides of the 1000 the statement sleeps.
            // Rounds ending in 0 cancel without a pause.
            asio::steady_timer t(ex, std::chrono::microseconds(150 * (round % 10)));
            co_await t.async_wait(asio::use_awaitable);
          }
          cancel();
          // These start without waiting for the cancelled statement to end, so one of them may get
          // the connection it has just released. A kill arriving late would show up here as an
          // error.
          for (int i = 0; i < 5; ++i) {
            Item got;
            Error e = co_await conn.QueryRowCtx(Context::Background(), got, ItemColumns(),
                                                "select ? as id, 'n' as name, null as owner", i);
            if (e) {
              failures.push_back("round " + std::to_string(round) + ": " + e.Text());
            } else {
              ++ok_statements;
            }
          }
          while (!*ended) {
            asio::steady_timer t(ex, 1ms);
            co_await t.async_wait(asio::use_awaitable);
          }
        }
      },
      asio::detached);
  ioc.run();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
  // 100 rounds of 5 make 500. The count also proves that the loop reached its last round, which an
  // empty failure list alone would not.
  EXPECT_EQ(ok_statements, kRounds * 5);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Running("latekill") == 0; }, 10s));
}

}  // namespace
}  // namespace platform::sql
