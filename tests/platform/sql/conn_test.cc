// The pooled connection against a real MariaDB server started for this binary.
#include "platform/sql/conn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/deadline.h"
#include "tests/support/mariadb.h"

namespace platform::sql {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace asio = boost::asio;

testsupport::MariaDb& Db() {
  return testsupport::SharedMariaDb(std::string(ACTION_SQL_TESTDATA) + "/schema.sql");
}

DataSource Settings(const std::string& password = "") {
  DataSource ds;
  ds.user = Db().user();
  ds.password = password.empty() ? Db().password() : password;
  ds.net = "tcp";
  ds.address = "127.0.0.1:" + std::to_string(Db().port());
  ds.database = Db().database();
  ds.charset = "utf8mb4";
  ds.clientFoundRows = true;
  return ds;
}

// Each test its own data source text, so its own pool.
std::string Text(const std::string& tag, const std::string& password = "") {
  return Db().user() + ":" + (password.empty() ? Db().password() : password) +
         "@tcp(127.0.0.1:" + std::to_string(Db().port()) + ")/" + Db().database() + "?tag=" + tag;
}

template <class F>
auto Await(F f) {
  using T = typename decltype(f())::value_type;
  asio::io_context ioc;
  std::optional<T> out;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { out.emplace(co_await f()); }, asio::detached);
  ioc.run();
  return std::move(*out);
}

std::vector<std::string> Admin(const std::string& sql) {
  std::vector<std::string> rows;
  std::string error;
  EXPECT_TRUE(Db().Admin(sql, &rows, &error)) << error;
  return rows;
}

struct Item {
  std::string Id;
  NullableText Name;
  NullableText Owner;
};
const Columns<Item>& ItemColumns() {
  static const Columns<Item> c = {
      {"id", &Item::Id}, {"name", &Item::Name}, {"owner", &Item::Owner}};
  return c;
}
struct Strict {
  std::string Id;
  std::string Name;
};
const Columns<Strict>& StrictColumns() {
  static const Columns<Strict> c = {{"id", &Strict::Id}, {"name", &Strict::Name}};
  return c;
}

// Standard output captured into a file for the records the logger writes.
class Output {
 public:
  Output() {
    path_ = "/tmp/sqltest-out-" + std::to_string(getpid()) + "-" + std::to_string(counter_++);
    fflush(stdout);
    saved_ = dup(1);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
  }
  ~Output() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    unlink(path_.c_str());
  }
  std::string Text() const { return testsupport::ReadFile(path_); }
  bool WaitFor(const std::string& text) const {
    return testsupport::WaitUntil([&] { return Text().find(text) != std::string::npos; }, 10s);
  }

 private:
  static inline int counter_ = 0;
  std::string path_;
  int saved_ = -1;
};

TEST(SqlConn, ExecAndQueryByColumnName) {
  Admin("DELETE FROM action.item WHERE id LIKE 'rw-%'");
  SqlConn conn(Text("rw"), Settings());
  auto ins = Await([&] {
    return conn.ExecCtx(Context::Background(),
                        "insert into item (id, name, owner) values (?, ?, ?)",
                        {"rw-1"s, NullableText{"O'Brien\n", true}, NullableText{}});
  });
  ASSERT_TRUE(ins.ok()) << ins.error().Text();
  EXPECT_EQ(ins->RowsAffected, 1);
  EXPECT_EQ(Admin("SELECT name, owner FROM action.item WHERE id = 'rw-1'"),
            std::vector<std::string>{"O'Brien\n\tNULL"});

  // Matched rows count, not changed ones: the same values again count 1.
  auto upd = Await([&] {
    return conn.ExecCtx(Context::Background(), "update item set name = ? where id = ?",
                        {NullableText{"O'Brien\n", true}, "rw-1"s});
  });
  ASSERT_TRUE(upd.ok()) << upd.error().Text();
  EXPECT_EQ(upd->RowsAffected, 1);

  Item got;
  Error err = Await([&] {
    return conn.QueryRowCtx(Context::Background(), got, ItemColumns(),
                            "select owner, id, name from item where id = ? limit 1", {"rw-1"s});
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got.Id, "rw-1");
  EXPECT_EQ(got.Name, (NullableText{"O'Brien\n", true}));
  EXPECT_EQ(got.Owner, (NullableText{"", false}));

  err = Await([&] {
    return conn.QueryRowCtx(Context::Background(), got, ItemColumns(),
                            "select id, name, owner from item where id = ?", {"rw-none"s});
  });
  EXPECT_TRUE(IsNotFound(err));
  EXPECT_EQ(err.Text(), "sql: no rows in result set");

  // A long value is read whole.
  std::string big(5000, 'z');
  ASSERT_TRUE(Await([&] {
                return conn.ExecCtx(Context::Background(),
                                    "insert into item (id, name) values (?, ?)", {"rw-2"s, big});
              }).ok());
  std::vector<Item> rows;
  err = Await([&] {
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
  err = Await([&] {
    return conn.QueryRowsCtx(Context::Background(), strict, StrictColumns(),
                             "select id from item where id = ?", {"rw-1"s});
  });
  EXPECT_EQ(err.Text(), "not matching destination to scan");
  err = Await([&] {
    return conn.QueryRowsCtx(Context::Background(), strict, StrictColumns(),
                             "select id, owner as name from item where id = ?", {"rw-1"s});
  });
  EXPECT_EQ(err.Text(),
            "sql: Scan error on column index 1, name \"name\": converting NULL to string is "
            "unsupported");
  EXPECT_EQ(conn.breaker().Counts().accepted, conn.breaker().Counts().total);
}

TEST(SqlConn, ValuesAreNeverInterpolated) {
  SqlConn conn(Text("inj"), Settings());
  Item got;
  Error err = Await([&] {
    return conn.QueryRowCtx(Context::Background(), got, ItemColumns(),
                            "select ? as id, ? as name, ? as owner",
                            {"x' or '1'='1"s, NullableText{"a\0b"s, true}, NullableText{}});
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got.Id, "x' or '1'='1");
  EXPECT_EQ(got.Name.String, "a\0b"s);
  EXPECT_FALSE(got.Owner.Valid);
}

TEST(SqlConn, WrongPasswordShowsOnlyTheAddressAndRetries) {
  const std::string text = Text("badpw", "wrong-secret");
  SqlConn conn(text, Settings("wrong-secret"));
  auto before = Admin("SHOW GLOBAL STATUS LIKE 'Aborted_connects'");
  Output out;
  for (int i = 0; i < 2; ++i) {
    auto r = Await([&] { return conn.ExecCtx(Context::Background(), "select 1", {}); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(MysqlErrorNumber(r.error()), 1045u) << r.error().Text();
  }
  const std::string addr = "tcp(127.0.0.1:" + std::to_string(Db().port()) + ")/action?tag=badpw";
  ASSERT_TRUE(out.WaitFor("Error on getting sql instance of " + addr + ": "));
  EXPECT_EQ(out.Text().find("wrong-secret"), std::string::npos);
  auto after = Admin("SHOW GLOBAL STATUS LIKE 'Aborted_connects'");
  auto count = [](const std::vector<std::string>& r) {
    return std::stoi(r.at(0).substr(r.at(0).find('\t') + 1));
  };
  EXPECT_EQ(count(after) - count(before), 2) << "each statement makes its own attempt";
}

TEST(SqlConn, ConcurrentFirstStatementsShareOneOpening) {
  SqlConn conn(Text("shared", "also-wrong"), Settings("also-wrong"));
  auto before = Admin("SHOW GLOBAL STATUS LIKE 'Aborted_connects'");
  asio::io_context ioc;
  int failed = 0;
  for (int i = 0; i < 8; ++i) {
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          std::string q = "select 1";
          auto r = co_await conn.ExecCtx(Context::Background(), std::move(q), {});
          if (!r.ok()) ++failed;
        },
        asio::detached);
  }
  ioc.run();
  EXPECT_EQ(failed, 8);
  auto after = Admin("SHOW GLOBAL STATUS LIKE 'Aborted_connects'");
  auto count = [](const std::vector<std::string>& r) {
    return std::stoi(r.at(0).substr(r.at(0).find('\t') + 1));
  };
  EXPECT_EQ(count(after) - count(before), 1);
}

TEST(SqlConn, SlowStatementWritesTheSlowRecordOnly) {
  SqlConn conn(Text("slow"), Settings());
  Output out;
  auto r = Await(
      [&] { return conn.ExecCtx(Context::Background(), "do sleep(?) /*slowmark*/", {"0.6"s}); });
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_TRUE(out.WaitFor("[SQL] exec: slowcall - do sleep('0.6') /*slowmark*/"));
  EXPECT_EQ(out.Text().find("sql exec: do sleep('0.6') /*slowmark*/"), std::string::npos);
  EXPECT_NE(out.Text().find("\"duration\""), std::string::npos) << out.Text();

  auto fast =
      Await([&] { return conn.ExecCtx(Context::Background(), "do ? /*fastmark*/", {"1"s}); });
  ASSERT_TRUE(fast.ok());
  ASSERT_TRUE(out.WaitFor("sql exec: do '1' /*fastmark*/"));
  EXPECT_EQ(out.Text().find("slowcall - do '1' /*fastmark*/"), std::string::npos);
}

TEST(SqlConn, DuplicateInsertIsAcceptedByTheBreaker) {
  Admin("DELETE FROM action.item WHERE id = 'dup-1'");
  SqlConn conn(Text("dup"), Settings());
  for (int i = 0; i < 20; ++i) {
    auto r = Await([&] {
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
  auto bad = Await([&] { return conn.ExecCtx(Context::Background(), "selec 1", {}); });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(conn.breaker().Counts().accepted, 20);
  EXPECT_EQ(conn.breaker().Counts().total, 21);
}

// The server threads running `marker`, seen from another connection.
int Running(const std::string& marker) {
  auto rows = Admin("SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE '%" +
                    marker + "%' AND info NOT LIKE '%processlist%'");
  return rows.empty() ? -1 : std::stoi(rows[0]);
}

TEST(SqlConn, DISABLED_CancelledStatementStopsOnTheServerAndResumesAtOnce) {
  for (bool expire : {false, true}) {
    SCOPED_TRACE(expire ? "deadline" : "cancel");
    SqlConn conn(Text(expire ? "expire" : "cancel"), Settings());
    const std::string marker = expire ? "sleepexpire" : "sleepcancel";
    auto cancellable = Context::Background().WithCancel();
    Context ctx = cancellable.first;
    auto cancel = cancellable.second;
    asio::io_context ioc;
    std::optional<Error> result;
    std::atomic<bool> seen{false};
    std::chrono::steady_clock::time_point cancelled_at, resumed_at;
    std::unique_ptr<ContextDeadline> deadline;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          Context run = ctx;
          if (expire) {
            deadline = std::make_unique<ContextDeadline>(ioc.get_executor(), ctx, 1500ms);
            run = deadline->ctx();
          }
          std::string q = "do sleep(?) /*" + marker + "*/";
          std::vector<Arg> args{"30"s};
          auto r = co_await conn.ExecCtx(run, std::move(q), std::move(args));
          resumed_at = std::chrono::steady_clock::now();
          result = r.ok() ? Error() : r.error();
        },
        asio::detached);
    std::thread loop([&] { ioc.run(); });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Running(marker) == 1; }, 10s));
    if (!expire) {
      cancelled_at = std::chrono::steady_clock::now();
      cancel();
    }
    loop.join();
    ASSERT_TRUE(result.has_value());
    if (expire) {
      EXPECT_TRUE(IsDeadlineExceeded(*result)) << result->Text();
      EXPECT_EQ(result->Text(), "context deadline exceeded");
    } else {
      EXPECT_TRUE(IsCanceled(*result)) << result->Text();
      EXPECT_EQ(result->Text(), "context canceled");
      EXPECT_LT(resumed_at - cancelled_at, 2s);
    }
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Running(marker) == 0; }, 5s))
        << "the statement still runs on the server";
    // Cancelling is accepted by the breaker, expiry is not.
    EXPECT_EQ(conn.breaker().Counts().accepted, expire ? 0 : 1);
    // The pool serves the next statement normally (through a second object
    // on the same text, whose breaker has seen no expiry).
    SqlConn again(Text(expire ? "expire" : "cancel"), Settings());
    auto next = Await([&] { return again.ExecCtx(Context::Background(), "do 1", {}); });
    EXPECT_TRUE(next.ok()) << next.error().Text();
  }
}

TEST(SqlConn, DISABLED_WaitForAFreeConnectionEndsWithTheContext) {
  SqlConn conn(Text("busy"), Settings());
  auto cancellable = Context::Background().WithCancel();
  Context ctx = cancellable.first;
  auto cancel = cancellable.second;
  asio::io_context ioc;
  std::atomic<int> ended{0};
  for (int i = 0; i < 64; ++i) {
    asio::co_spawn(
        ioc,
        [&, c = ctx]() -> asio::awaitable<void> {
          std::string q = "do sleep(?) /*busymark*/";
          std::vector<Arg> args{"30"s};
          auto r = co_await conn.ExecCtx(c, std::move(q), std::move(args));
          ++ended;
        },
        asio::detached);
  }
  std::optional<Error> waited;
  std::thread loop([&] {
    auto guard = asio::make_work_guard(ioc);
    ioc.run_for(60s);
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Running("busymark") == 64; }, 30s));
  auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        ContextDeadline d(ioc.get_executor(), Context::Background(), 300ms);
        std::string q = "do 1";
        auto r = co_await conn.ExecCtx(d.ctx(), std::move(q), {});
        waited = r.ok() ? Error() : r.error();
      },
      asio::detached);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return waited.has_value(); }, 10s));
  EXPECT_TRUE(IsDeadlineExceeded(*waited)) << waited->Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  cancel();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ended == 64; }, 10s));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Running("busymark") == 0; }, 10s));
  ioc.stop();
  loop.join();
}

}  // namespace
}  // namespace platform::sql
