// A call whose client gives up stops its statement: the service, in this
// process, against a real MariaDB whose `action` table another connection
// holds locked, so that every statement on it waits. The client's deadline
// and its cancellation must each answer at once and kill the waiting
// statement on the server, not leave it queued behind the lock.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <mysql.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/proto/action.grpc.pb.h"
#include "cmd/action/rpc/server/service.h"
#include "platform/log/log.h"
#include "tests/support/mariadb.h"
#include "tests/support/mariadb_gtest.h"
#include "tests/support/process.h"

namespace actionserver {
namespace {

using namespace std::chrono_literals;

const ::testing::Environment* const kSharedServer =
    ::testing::AddGlobalTestEnvironment(new testsupport::SharedMariaDbEnvironment);

testsupport::MariaDb& Db() {
  return testsupport::SharedMariaDb(std::string(ACTION_SOURCE_DIR) + "/model/schema/action.sql");
}

// Statements of the service's user still on the server (waiting for the lock).
int Waiting() {
  std::vector<std::string> rows;
  std::string error;
  EXPECT_TRUE(Db().Admin("select count(*) from information_schema.processlist where user = '" +
                             Db().user() + "' and info like '%`action`%'",
                         &rows, &error))
      << error;
  return rows.empty() ? -1 : std::stoi(rows.front());
}

// Holds `action` locked for writing while alive.
class TableLock {
 public:
  TableLock() {
    db_ = mysql_init(nullptr);
    const auto& m = Db();
    ok_ = mysql_real_connect(db_, "127.0.0.1", m.user().c_str(), m.password().c_str(),
                             m.database().c_str(), m.port(), nullptr, 0) &&
          mysql_query(db_, "lock tables `action` write") == 0;
  }
  ~TableLock() { mysql_close(db_); }
  bool ok() const { return ok_; }
  std::string error() { return mysql_error(db_); }

 private:
  MYSQL* db_ = nullptr;
  bool ok_ = false;
};

class StopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::log::LogConf log;
    log.Mode = "console";
    log.Level = "severe";  // the killed statements' error records are expected
    ASSERT_FALSE(platform::log::SetUp(log));
    RpcServerConf conf;
    conf.ListenOn = "127.0.0.1:0";
    conf.Mysql.DataSource = Db().DataSource("?charset=utf8mb4");
    conf.MaxRows = 10;
    auto s = Server::Start(conf, 2);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(s).value();
    stub_ = action::Action::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server_->port()), grpc::InsecureChannelCredentials()));
    // The pool is open before the table is locked: opening is not what waits.
    ASSERT_TRUE(ReadOk());
  }
  bool ReadOk() {
    grpc::ClientContext ctx;
    action::GetActionLogByIpRequest req;
    req.set_ip("192.0.2.1");
    action::GetActionLogByIpResponse resp;
    return stub_->GetActionLogByIp(&ctx, req, &resp).ok();
  }
  void TearDown() override {
    if (server_) server_->Shutdown(0ms);
  }

  std::unique_ptr<Server> server_;
  std::unique_ptr<action::Action::Stub> stub_;
};

TEST_F(StopTest, ClientDeadlineAndCancellationStopTheWaitingStatement) {
  struct Case {
    const char* name;
    bool cancel;  // else the deadline ends the call
    grpc::StatusCode want;
  };
  for (const Case& c : {Case{"deadline", false, grpc::StatusCode::DEADLINE_EXCEEDED},
                        Case{"cancel", true, grpc::StatusCode::CANCELLED}}) {
    SCOPED_TRACE(c.name);
    // The database's breaker judges the recent ratio of failed calls: the
    // deadlines of the case before would otherwise make it drop this case's
    // calls now and then ("database error" at once), before any statement
    // waits. Successful calls first keep the ratio low.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(ReadOk());
    TableLock lock;
    ASSERT_TRUE(lock.ok()) << lock.error();
    for (bool read : {false, true}) {
      SCOPED_TRACE(read ? "by ip" : "add");
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + (c.cancel ? 30s : 300ms));
      std::thread canceller;
      if (c.cancel) {
        // Cancelled once the statement waits on the server.
        canceller = std::thread([&] {
          testsupport::WaitUntil([] { return Waiting() > 0; }, 10s);
          ctx.TryCancel();
        });
      }
      const auto start = std::chrono::steady_clock::now();
      grpc::Status status;
      if (read) {
        action::GetActionLogByIpRequest req;
        req.set_ip("192.0.2.1");
        action::GetActionLogByIpResponse resp;
        status = stub_->GetActionLogByIp(&ctx, req, &resp);
      } else {
        action::AddActionLogRequest req;
        req.set_id(std::string("stop-") + c.name);
        req.set_ip("192.0.2.1");
        action::AddActionLogResponse resp;
        status = stub_->AddActionLog(&ctx, req, &resp);
      }
      if (canceller.joinable()) canceller.join();
      EXPECT_EQ(status.error_code(), c.want) << status.error_message();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
      // Killed on the server while the lock is still held.
      EXPECT_TRUE(testsupport::WaitUntil([] { return Waiting() == 0; }, 10s))
          << Waiting() << " statements still wait";
    }
  }
  // With the lock gone the service answers as before, and the add that was
  // stopped did not happen behind the caller's back.
  grpc::ClientContext ctx;
  action::GetActionLogByIpRequest req;
  req.set_ip("192.0.2.1");
  action::GetActionLogByIpResponse resp;
  ASSERT_TRUE(stub_->GetActionLogByIp(&ctx, req, &resp).ok());
  EXPECT_EQ(resp.total(), 0);
}

}  // namespace
}  // namespace actionserver
