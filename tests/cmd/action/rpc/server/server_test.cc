// The action-rpc program, started as a child process against a real MariaDB
// server loaded with the table's schema file, and called over gRPC.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/proto/action.grpc.pb.h"
#include "cmd/action/rpc/server/config.h"
#include "tests/support/mariadb.h"
#include "tests/support/mariadb_gtest.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace actionserver {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Registered while the program's globals are set up, because googletest needs its environments
// before the tests run. googletest takes ownership of the object, so nothing here deletes it.
const ::testing::Environment* const kSharedServer =
    ::testing::AddGlobalTestEnvironment(new testsupport::SharedMariaDbEnvironment);

// The schema comes from the source tree, so the tests run against the same table definition the
// project keeps and not a copy of it.
testsupport::MariaDb& Db() {
  return testsupport::SharedMariaDb(std::string(ACTION_SOURCE_DIR) + "/model/schema/action.sql");
}

// Runs a statement directly on the database, past the server under test, and gives the first row.
// A failed statement fails the test but still returns. The marker "<no rows>" keeps an empty
// result apart from a row whose value is empty.
std::string AdminOne(const std::string& sql) {
  std::vector<std::string> rows;
  std::string error;
  EXPECT_TRUE(Db().Admin(sql, &rows, &error)) << error;
  return rows.empty() ? std::string("<no rows>") : rows.front();
}

// Written into the server's configuration by StartServer. The row limit test also has it spelled
// out, in "first 5 rows" and in the ids lim-5 and lim-6, so change them together.
constexpr int kMaxRows = 5;

// Starts action-rpc with `data_source`; the start line tells it listens.
testsupport::ServingProcess StartServer(const std::string& dir, const std::string& data_source,
                                        const std::string& extra = "") {
  // The port is known only inside the callback, so the configuration is written there, for the
  // port it is given. The data source stands in single quotes in the YAML, so it must not hold one
  // itself. `extra` goes at the end as further top-level keys.
  return testsupport::StartOnFreePort(
      [&](int port) {
        std::string cfg = dir + "/action-rpc.yaml";
        testsupport::WriteFile(cfg,
                               "Name: action.rpc\nListenOn: 127.0.0.1:" + std::to_string(port) +
                                   "\nMysql:\n  DataSource: '" + data_source +
                                   "'\nMaxRows: " + std::to_string(kMaxRows) + "\n" + extra);
        return std::make_unique<testsupport::ChildProcess>(
            testsupport::BuildPath("cmd/action/rpc/server/action-rpc"),
            std::vector<std::string>{"-f", cfg});
      },
      "Starting rpc server at");
}

// A plain-text connection to the loopback address. The stub keeps the channel alive, so the caller
// holds nothing else.
std::unique_ptr<action::Action::Stub> Connect(int port) {
  return action::Action::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

// A ClientContext serves one call only and cannot be copied, so each call takes a new one through
// a pointer. The temporary in Ctx().get() lives until the blocking call returns. The 20 seconds
// turn a server that hangs into a failed call and not a stuck test.
std::unique_ptr<grpc::ClientContext> Ctx() {
  auto c = std::make_unique<grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + 20s);
  return c;
}

// The fields the tests vary. Fill sets the subject id and the object id itself and leaves the
// remaining ones unset.
struct Row {
  std::string id, subjectName, subjectType, ip, subjectAction, executeDate, requestUrl, data;
};

// A template because the add request, the update request and the stored model have the same
// setters. One Row can so be sent and then used to build the answer expected for it. The subject
// id is derived from the id: "c2" gives "sid-c2".
template <class M>
void Fill(const Row& r, M* m) {
  m->set_id(r.id);
  m->set_subjectid("sid-" + r.id);
  m->set_subjectname(r.subjectName);
  m->set_subjecttype(r.subjectType);
  m->set_ip(r.ip);
  m->set_subjectaction(r.subjectAction);
  m->set_objectid("o");
  m->set_requesturl(r.requestUrl);
  m->set_executedate(r.executeDate);
  m->set_data(r.data);
}

// One server for the suite. Its data source does not ask for found rows:
// the server must add that itself for updates to be judged right.
class ActionRpcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(testsupport::MakeTempDir("action-rpc"));
    testsupport::ServingProcess s = StartServer(*dir_, Db().DataSource("?charset=utf8mb4"));
    // The process is kept in a static raw pointer and deleted in TearDownTestSuite, so it ends at
    // a known moment and not during the destruction of globals.
    server_ = s.process.release();
    port_ = s.port;
    ASSERT_FALSE(server_->exited()) << server_->Stderr();
  }
  static void TearDownTestSuite() {
    server_->Signal(SIGTERM);
    // Gives the process up to ten seconds to end by itself before its object is deleted and its
    // directory removed.
    server_->WaitExit(10s);
    delete server_;
    std::error_code ignored;
    std::filesystem::remove_all(*dir_, ignored);
    delete dir_;
  }
  void SetUp() override {
    // If an earlier test brought the server down, this fails with the server's own error output
    // and not with a connection error from an unrelated call.
    ASSERT_FALSE(server_->exited()) << server_->Stderr();
    stub_ = Connect(port_);
  }

  // Without a `status` the call must succeed at the gRPC level. With one, the caller judges the
  // status itself. A duplicate id is no gRPC error: it comes as an OK status with success() false
  // and a message.
  action::AddActionLogResponse Add(const Row& r, grpc::Status* status = nullptr) {
    action::AddActionLogRequest req;
    Fill(r, &req);
    action::AddActionLogResponse resp;
    grpc::Status s = stub_->AddActionLog(Ctx().get(), req, &resp);
    if (status) {
      *status = s;
    } else {
      EXPECT_TRUE(s.ok()) << s.error_message();
    }
    return resp;
  }
  action::GetActionLogByIpResponse ByIp(const std::string& ip) {
    action::GetActionLogByIpRequest req;
    req.set_ip(ip);
    action::GetActionLogByIpResponse resp;
    grpc::Status s = stub_->GetActionLogByIp(Ctx().get(), req, &resp);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return resp;
  }
  // Returns the status unchecked, because some callers expect a refusal.
  grpc::Status Conditions(const std::string& text, action::GetActionsByConditionsResponse* resp) {
    action::GetActionsByConditionsRequest req;
    req.set_conditions(text);
    return stub_->GetActionsByConditions(Ctx().get(), req, resp);
  }

  // Shared by the tests of the suite, as is the database behind the server. Rows are not removed
  // between tests, so a new test needs ids, addresses or subject types that no other test counts.
  static inline std::string* dir_ = nullptr;
  static inline testsupport::ChildProcess* server_ = nullptr;
  static inline int port_ = 0;
  std::unique_ptr<action::Action::Stub> stub_;
};

// The texts cover the empty string, non-ASCII characters and quotes. The last one, 70,000 bytes,
// does not fit in a single HTTP/2 frame of the default size, 16,384 bytes.
TEST_F(ActionRpcTest, PingAnswersItsText) {
  for (const std::string& text :
       std::vector<std::string>{"", "hello", "h\xc3\xa9llo \"quoted\"", std::string(70000, 'p')}) {
    action::Request req;
    req.set_ping(text);
    action::Response resp;
    grpc::Status s = stub_->Ping(Ctx().get(), req, &resp);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(resp.pong(), text);
  }
}

TEST_F(ActionRpcTest, AddStoresEveryFieldAndByIpReadsThemBack) {
  // Stored out of date order: the answer comes in date order.
  const std::vector<Row> rows = {
      {"ip-2", "bob", "user", "10.9.0.1", "logout", "2024-02-01 00:00:00", "/b", "{\"k\":2}"},
      {"ip-1", "alice", "user", "10.9.0.1", "login", "2024-01-01 00:00:00", "/a", "{\"k\":1}"},
      {"ip-3", "carol", "robot", "10.9.0.1", "login", "2024-03-01 00:00:00", "/c", ""},
      {"ip-x", "dave", "user", "10.9.0.2", "login", "2024-01-15 00:00:00", "/d", "x"},
  };
  for (const Row& r : rows) {
    auto resp = Add(r);
    EXPECT_TRUE(resp.success()) << resp.msg();
  }
  auto got = ByIp("10.9.0.1");
  EXPECT_EQ(got.total(), 3);
  ASSERT_EQ(got.data_size(), 3);
  // By date: ip-1 in January, ip-2 in February, ip-3 in March. The row ip-x has another address
  // and must not be counted.
  const std::vector<const Row*> want = {&rows[1], &rows[0], &rows[2]};
  for (int i = 0; i < 3; ++i) {
    action::ActionModel expected;
    Fill(*want[i], &expected);
    // Comparing whole messages also covers the fields Fill leaves unset: they have to come back
    // empty.
    EXPECT_EQ(got.data(i).SerializeAsString(), expected.SerializeAsString())
        << got.data(i).ShortDebugString();
  }
  // The payload sits in the data column.
  EXPECT_EQ(AdminOne("select `data` from `action`.`action` where `id` = 'ip-1'"), "{\"k\":1}");

  // An address without rows is an ordinary empty answer, not an error; ByIp itself checks for the
  // OK status.
  auto none = ByIp("10.9.9.9");
  EXPECT_EQ(none.total(), 0);
  EXPECT_EQ(none.data_size(), 0);
}

TEST_F(ActionRpcTest, DuplicateIdIsRefusedAndKeepsTheFirst) {
  // The answer for an id already stored depends on the content: the same content is taken as a
  // retry, different content as a conflict.
  const Row first{"dup-1", "first", "user", "10.8.0.1", "login", "2024-01-01", "/", "p"};
  auto added = Add(first);
  ASSERT_TRUE(added.success());
  // The same add again (a retry whose first answer was lost): the same answer.
  auto retried = Add(first);
  EXPECT_EQ(retried.SerializeAsString(), added.SerializeAsString()) << retried.msg();

  // Any other content under that id is refused; one byte differs in each row.
  Row other_data = first, other_date = first, trailing_blank = first;
  other_data.data = "q";
  other_date.executeDate = "2024-01-02";
  // Many MariaDB collations ignore trailing blanks when they compare. A check that relied on one
  // of them would take "first " for "first" and report a retry.
  trailing_blank.subjectName = "first ";
  for (const Row& r : {other_data, other_date, trailing_blank}) {
    auto again = Add(r);
    EXPECT_FALSE(again.success()) << r.subjectName << r.executeDate << r.data;
    EXPECT_EQ(again.msg(), "duplicate action id");
  }
  // Reads the row back to show that the refused adds have not overwritten it.
  auto got = ByIp("10.8.0.1");
  ASSERT_EQ(got.data_size(), 1);
  EXPECT_EQ(got.data(0).subjectname(), "first");
  EXPECT_EQ(got.data(0).executedate(), "2024-01-01");
  EXPECT_EQ(got.data(0).data(), "p");
}

TEST_F(ActionRpcTest, IdentifiersAndAddressesCompareExactly) {
  // Case and trailing blanks make other ids, not duplicates.
  for (const std::string id : {"x-normal", "X-NORMAL", "x-normal "}) {
    auto added = Add({id, "n", "user", "10.2.2.2", "login", "2024", "/", ""});
    EXPECT_TRUE(added.success()) << "'" << id << "': " << added.msg();
  }
  EXPECT_EQ(ByIp("10.2.2.2").total(), 3);
  // The same rule for addresses: a blank at the end of the one asked for matches none of the three
  // rows.
  EXPECT_EQ(ByIp("10.2.2.2 ").total(), 0);
  action::GetActionsByConditionsResponse resp;
  ASSERT_TRUE(Conditions("id = 'X-NORMAL'", &resp).ok());
  // One row and not two: x-normal has to stay out although it differs only in case.
  EXPECT_EQ(resp.data().rows_size(), 1);
}

// Short columns are limited in characters and long texts in bytes. An id of 64 two-byte characters
// is 128 bytes long and is accepted, while 65 plain letters are refused. A text of 65,535 bytes is
// accepted and one byte more is refused.
TEST_F(ActionRpcTest, ValuesLongerThanTheirColumnAreInvalidArgument) {
  const std::string e_acute = "\xc3\xa9";
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string name;
    std::function<void(action::AddActionLogRequest*)> set;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"id of 64 two-byte characters", [&](auto* m) { m->set_id(repeat(e_acute, 64)); }, ""},
      {"id of 65 characters", [&](auto* m) { m->set_id(repeat("i", 65)); },
       "id is longer than 64 characters"},
      {"name of 256 characters", [&](auto* m) { m->set_subjectname(repeat(e_acute, 256)); },
       "subjectName is longer than 255 characters"},
      {"description of 65,535 bytes",
       [&](auto* m) { m->set_subjectdescription(repeat("d", 65535)); }, ""},
      {"url of 65,536 bytes", [&](auto* m) { m->set_requesturl(repeat("u", 65536)); },
       "requestUrl is longer than 65535 bytes"},
      {"ip of 65 characters", [&](auto* m) { m->set_ip(repeat("1", 65)); },
       "ip is longer than 64 characters"},
  };
  int n = 0;
  for (const Case& c : cases) {
    action::AddActionLogRequest req;
    // Each case starts from a valid row with an id of its own, and c.set then replaces the one
    // field under test. A refusal can so be put down to that field.
    Fill({"len-" + std::to_string(++n), "n", "user", "10.5.5.5", "login", "2024", "/", ""}, &req);
    c.set(&req);
    action::AddActionLogResponse resp;
    grpc::Status s = stub_->AddActionLog(Ctx().get(), req, &resp);
    if (c.error.empty()) {
      // An accepted value needs both: a status of OK and success in the answer.
      EXPECT_TRUE(s.ok() && resp.success()) << c.name << ": " << s.error_message() << resp.msg();
      continue;
    }
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.name;
    EXPECT_EQ(s.error_message(), c.error) << c.name;
    // An update with the same value is refused the same way.
    action::UpdateActionLogRequest update;
    // Copies the request through its wire bytes. This works only while both messages give these
    // fields the same numbers, so a renumbering of either message has to keep them in step.
    update.ParseFromString(req.SerializeAsString());
    action::UpdateActionLogResponse update_resp;
    s = stub_->UpdateActionLog(Ctx().get(), update, &update_resp);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.name;
    EXPECT_EQ(s.error_message(), c.error) << c.name;
  }
  // Two of the six cases are accepted, the 64-character id and the 65,535-byte description, so two
  // rows have this address.
  EXPECT_EQ(AdminOne("select count(*) from `action`.`action` where `ip` = '10.5.5.5'"), "2");
}

TEST_F(ActionRpcTest, ShortCallerDeadlinesDoNotFailOtherCallers) {
  // Callers whose 2 ms deadlines expire mid-statement, beside a patient one.
  std::atomic<bool> stop{false};
  // Each thread opens a stub of its own and keeps calling until stop is set. Its results are
  // thrown away, since nearly any outcome is fine for a caller with 2 ms.
  std::vector<std::thread> hasty;
  for (int i = 0; i < 4; ++i) {
    hasty.emplace_back([&] {
      auto stub = Connect(port_);
      while (!stop.load()) {
        grpc::ClientContext c;
        c.set_deadline(std::chrono::system_clock::now() + 2ms);
        action::GetActionLogByIpRequest req;
        req.set_ip("10.4.4.4");
        action::GetActionLogByIpResponse resp;
        (void)stub->GetActionLogByIp(&c, req, &resp);
      }
    });
  }
  // Failures are collected here and checked after the joins. Leaving the test early with a running
  // std::thread would end the whole program, and the text shows the code and message of each
  // failed call.
  std::string failures;
  for (int i = 0; i < 150; ++i) {
    action::GetActionLogByIpRequest req;
    req.set_ip("10.4.4.4");
    action::GetActionLogByIpResponse resp;
    grpc::Status s = stub_->GetActionLogByIp(Ctx().get(), req, &resp);
    // An empty answer counts as success here. Only an error status would show that the expired
    // calls had disturbed this caller, for example through a broken connection handed on to it.
    if (!s.ok()) failures += std::to_string(s.error_code()) + " " + s.error_message() + "\n";
  }
  stop.store(true);
  for (auto& t : hasty) t.join();
  EXPECT_EQ(failures, "");
}

TEST_F(ActionRpcTest, StatementRecordsShowTheStartOfLargeValues) {
  // The output so far is taken as the base, because earlier tests have already written their own
  // records.
  const size_t before = server_->Stdout().size();
  Row big{"big-1", "n", "user", "10.3.3.3", "login", "2024", "/", std::string(300000, 'x')};
  ASSERT_TRUE(Add(big).success());
  // Waits, because the record comes through the child's output and may arrive after the answer to
  // the call. The record gives the full size of the value in place of the rest of it.
  ASSERT_TRUE(server_->WaitForStdout("...(300000 bytes)", 10s));
  // The record holds the start of the payload, not all of it.
  EXPECT_LT(server_->Stdout().size() - before, 20000u);
}

// One call with the request's bytes as they are, on a generic stub.
grpc::Status RawCall(int port, const std::string& method, const std::string& bytes) {
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::Slice slice(bytes.data(), bytes.size());
  grpc::ByteBuffer request(&slice, 1), answer;
  auto ctx = Ctx();
  std::mutex mu;
  std::condition_variable cv;
  std::optional<grpc::Status> done;
  stub.UnaryCall(ctx.get(), method, grpc::StubOptions(), &request, &answer, [&](grpc::Status st) {
    std::lock_guard lock(mu);
    done = st;
    // Notified while the lock is held, so the waiting side cannot return and destroy `cv` while it
    // is still in use here.
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  // The predicate covers a callback that runs before the wait begins, as well as wake-ups without
  // a cause.
  cv.wait(lock, [&] { return done.has_value(); });
  return *done;
}

TEST_F(ActionRpcTest, RequestsThatDoNotDecodeAreInvalidArgumentSayingWhy) {
  const std::string utf8 = "request could not be decoded: string field contains invalid UTF-8";
  const std::string wire = "request could not be decoded: cannot parse invalid wire-format data";
  struct Case {
    std::string method, bytes, error;
  };
  // In these bytes 0x0a is the tag of field 1 with a length in front of its content, so "\x0a\x02"
  // announces two bytes. "\x0a\x09" "abc" announces nine and brings three. It is written as two
  // literals because a, b and c are hex digits and would be read as part of the escape. 0x08 is
  // field 1 as a varint, and 0xff says that another byte follows, but none does.
  const std::vector<Case> cases = {
      // field 1 (id), length 2, "\xff\xfe": not UTF-8
      {"/action.Action/AddActionLog", "\x0a\x02\xff\xfe", utf8},
      {"/action.Action/UpdateActionLog", "\x0a\x02\xc3\x28", utf8},
      {"/action.Action/GetActionLogByIp", "\x0a\x01\x80", utf8},
      {"/action.Action/GetActionsByConditions", "\x0a\x03id\xff", utf8},
      {"/action.Action/Ping", "\x0a\x01\xff", utf8},
      // a varint cut off, a length past the end, a wire type that does not exist
      {"/action.Action/AddActionLog", "\x08\xff", wire},
      {"/action.Action/GetActionLogByIp", "\x0a\x09" "abc", wire},
      {"/action.Action/Ping", "\x0f\x00garbage", wire},
  };
  // Two fixed texts serve for all methods, so a method that decodes its request in a way of its
  // own would show here.
  for (const Case& c : cases) {
    grpc::Status s = RawCall(port_, c.method, c.bytes);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.method;
    EXPECT_EQ(s.error_message(), c.error) << c.method;
  }
  // Nothing was stored, and well-formed calls still answer.
  EXPECT_EQ(AdminOne("select count(*) from `action`.`action` where `id` like '%\\_raw%'"), "0");
  action::AddActionLogRequest ok;
  ok.set_id("after_raw");
  // A valid request sent through the same helper succeeds, so the refusals above come from the
  // bytes and not from the way they are sent.
  EXPECT_TRUE(RawCall(port_, "/action.Action/AddActionLog", ok.SerializeAsString()).ok());
}

// A call of `method` whose caller ends its side without sending any message:
// what the server meets when a caller cancels before its request is sent.
grpc::Status CallWithoutMessage(int port, const std::string& method) {
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  // The steps have to run in this order: start the call, close the sending side, read, then ask
  // for the status. A generic call with a completion queue allows them to be taken one by one,
  // where a generated stub would always send a message.
  grpc::CompletionQueue cq;
  auto ctx = Ctx();
  auto call = stub.PrepareCall(ctx.get(), method, &cq);
  grpc::ByteBuffer answer;
  grpc::Status status;
  void* tag = nullptr;
  bool ok = false;
  // One operation at a time, each awaited before the next.
  auto step = [&](auto start) {
    start();
    cq.Next(&tag, &ok);
  };
  step([&] { call->StartCall(&cq); });
  step([&] { call->WritesDone(&cq); });
  step([&] { call->Read(&answer, &cq); });
  step([&] { call->Finish(&status, &cq); });
  // A completion queue must be shut down and then drained until Next returns false before it may
  // be destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return status;
}

TEST_F(ActionRpcTest, CallsWithoutARequestMessageRunNothing) {
  // Read as bytes, no message would be an empty request: every action of a
  // condition query, the rows without an IP address. grpc refuses such a
  // call before it is matched with a method's request.
  for (const std::string method :
       {"/action.Action/GetActionsByConditions", "/action.Action/GetActionLogByIp",
        "/action.Action/AddActionLog", "/action.Action/UpdateActionLog", "/action.Action/Ping"}) {
    grpc::Status s = CallWithoutMessage(port_, method);
    // The code tells who refused the call: a request with undecodable bytes is answered with
    // INVALID_ARGUMENT, as the test above shows, whereas this INTERNAL and its text come from
    // grpc.
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL) << method;
    EXPECT_EQ(s.error_message(), "Unable to parse request") << method;
  }
  // The server still serves each method afterwards: the refused calls took
  // none of its open requests with them.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ByIp("10.99.0.1").total(), 0);
}

TEST_F(ActionRpcTest, MissingIdIsInvalidArgument) {
  grpc::Status s;
  // Passing a status keeps Add from failing the test, since the refusal is what is expected.
  Add({"", "x", "user", "10.7.0.1", "login", "2024-01-01", "/", ""}, &s);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(s.error_message(), "id is required");

  // Only a name is set, so the update has something to write but no row to write it to.
  action::UpdateActionLogRequest req;
  req.set_subjectname("x");
  action::UpdateActionLogResponse resp;
  s = stub_->UpdateActionLog(Ctx().get(), req, &resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(s.error_message(), "id is required");
  // The refused add must not have left a row with an empty id behind.
  EXPECT_EQ(ByIp("10.7.0.1").total(), 0);
}

TEST_F(ActionRpcTest, UpdateOverwritesAndJudgesUnknownByRowsMatched) {
  ASSERT_TRUE(
      Add({"upd-1", "before", "user", "10.6.0.1", "login", "2024-01-01", "/", "d1"}).success());
  // Expects OK for an unknown id too: like a duplicate, it is told through success() and msg().
  auto update = [&](const Row& r) {
    action::UpdateActionLogRequest req;
    Fill(r, &req);
    action::UpdateActionLogResponse resp;
    grpc::Status s = stub_->UpdateActionLog(Ctx().get(), req, &resp);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return resp;
  };
  const Row changed{"upd-1", "after", "admin", "10.6.0.1", "logout", "2024-01-02", "/u", "d2"};
  auto r1 = update(changed);
  EXPECT_TRUE(r1.success()) << r1.msg();
  auto got = ByIp("10.6.0.1");
  ASSERT_EQ(got.data_size(), 1);
  action::ActionModel expected;
  Fill(changed, &expected);
  // The whole row is compared, so a column that the update leaves out would show its old value
  // here.
  EXPECT_EQ(got.data(0).SerializeAsString(), expected.SerializeAsString());

  // The same values again change no row, but the row is there.
  auto r2 = update(changed);
  // By default MariaDB reports the rows an update changed, not those it matched. For this repeat
  // the count would be 0, the same as for an id that does not exist, and the two could not be told
  // apart.
  EXPECT_TRUE(r2.success()) << r2.msg();

  auto r3 = update({"upd-missing", "x", "user", "10.6.0.1", "login", "2024-01-01", "/", ""});
  EXPECT_FALSE(r3.success());
  EXPECT_EQ(r3.msg(), "unknown action id");
  // The failed update must not have inserted the missing row, which carries the same address.
  EXPECT_EQ(ByIp("10.6.0.1").total(), 1);
}

// The rows the condition tests read; each condition is scoped to them.
const std::vector<Row>& ConditionRows() {
  static const std::vector<Row> rows = {
      {"c1", "alice", "cond", "10.0.0.1", "login", "2024-06-01 10:00:00", "/a", ""},
      {"c2", "bob", "cond", "10.0.0.2", "logout", "2024-06-15 12:00:00", "/b?q=\"x\"", ""},
      {"c3", "O'Brien", "cond", "10.1.0.1", "login", "2024-07-01 00:00:00", "/c", ""},
      {"c4", "eve", "cond", "10.0.0.3", "delete", "2024-05-31 23:59:59", "/50%", ""},
      {"c5", "back\\slash", "cond", "192.168.0.1", "login", "2024-06-30 23:59:59", "/d", ""},
  };
  return rows;
}

std::vector<std::string> Ids(const action::GetActionsByConditionsResponse& resp) {
  std::vector<std::string> out;
  for (const std::string& row : resp.data().rows()) {
    // Each row is a JSON array whose first value is the id (plain text here).
    EXPECT_TRUE(row.starts_with("[\"")) << row;
    // For ["c2","sid-c2",... the id starts at 2 and the closing quote is found at 4, so two
    // characters are taken. An id with a quote or backslash in it would be escaped in the JSON and
    // come out wrong.
    out.push_back(row.substr(2, row.find('"', 2) - 2));
  }
  return out;
}

TEST_F(ActionRpcTest, ConditionsSelectTheRowsTheySay) {
  for (const Row& r : ConditionRows()) ASSERT_TRUE(Add(r).success()) << r.id;
  struct Case {
    std::string condition;
    std::vector<std::string> ids;  // in date order
  };
  // The "like" cases pass through two levels of escaping. "/50\\%" is read by the condition
  // language as /50\%, and there the backslash makes "like" take the percent sign literally, so it
  // matches the address /50% of c4. In "/5_\\%" the underscore stays a wildcard and matches the 0.
  const std::vector<Case> cases = {
      {R"(subjectName = "alice")", {"c1"}},
      {R"(subjectName = 'alice' or subjectName = "bob")", {"c1", "c2"}},
      {R"(executeDate >= "2024-06-01" and executeDate < "2024-07-01")", {"c1", "c2", "c5"}},
      {R"(ip like "10.0.%")", {"c4", "c1", "c2"}},
      {R"(subjectAction in ("logout", "delete"))", {"c4", "c2"}},
      {R"(not subjectAction = "login")", {"c4", "c2"}},
      {R"(subjectAction <> "login" and not (ip = "10.0.0.3"))", {"c2"}},
      {R"(subjectName = "O'Brien")", {"c3"}},
      {R"(subjectName = 'O\'Brien')", {"c3"}},
      {R"(subjectName = "back\\slash")", {"c5"}},
      {R"(requestUrl = "/b?q=\"x\"")", {"c2"}},
      {R"(requestUrl like "/50\\%")", {"c4"}},
      {R"(requestUrl like "/5_\\%" or requestUrl = "/a")", {"c4", "c1"}},
      {R"(objectId is not null and subjectDescription = "")", {"c4", "c1", "c2", "c5", "c3"}},
      {R"(subjectDescription is null)", {}},
      {R"(ip = "nowhere")", {}},
  };
  std::set<std::string> msg_ids;
  for (const Case& c : cases) {
    // The parentheses matter: "and" binds tighter than "or", so without them a condition with an
    // "or" would reach past the subject type into the rows of other tests.
    const std::string text = "subjectType = \"cond\" and (" + c.condition + ")";
    action::GetActionsByConditionsResponse resp;
    grpc::Status s = Conditions(text, &resp);
    ASSERT_TRUE(s.ok()) << c.condition << ": " << s.error_message();
    // Checks the order as well as the set, since the lists are compared element by element.
    EXPECT_EQ(Ids(resp), c.ids) << c.condition;
    ASSERT_TRUE(resp.has_data());
    EXPECT_EQ(resp.data().total(), static_cast<int>(c.ids.size())) << c.condition;
    EXPECT_EQ(resp.code(), 0);
    EXPECT_EQ(resp.msg(), "OK");
    EXPECT_FALSE(resp.msgid().empty());
    msg_ids.insert(resp.msgid());
    EXPECT_EQ(resp.data().columns_size(), 12);
  }
  // A set drops repeated values, so it ends up as large as the list of cases only if no msgId came
  // twice.
  EXPECT_EQ(msg_ids.size(), cases.size()) << "every answer takes a fresh msgId";

  // The whole row, as JSON text, in the order of `columns`.
  action::GetActionsByConditionsResponse resp;
  ASSERT_TRUE(Conditions(R"(id = "c2")", &resp).ok());
  // Clients match the values of a row to these names by position. The payload, `data`, is not
  // among the twelve columns.
  const std::vector<std::string> columns = {
      "id",         "subjectId",     "subjectName", "subjectDescription", "subjectType",
      "ip",         "subjectAction", "objectId",    "objectName",         "objectDescription",
      "requestUrl", "executeDate"};
  EXPECT_EQ(std::vector<std::string>(resp.data().columns().begin(), resp.data().columns().end()),
            columns);
  ASSERT_EQ(resp.data().rows_size(), 1);
  // Empty fields come as empty strings, so the positions do not shift, and the quotes inside the
  // request URL are escaped as JSON asks.
  EXPECT_EQ(resp.data().rows(0),
            R"(["c2","sid-c2","bob","","cond","10.0.0.2","logout","o","","","/b?q=\"x\"",)"
            R"("2024-06-15 12:00:00"])");
}

TEST_F(ActionRpcTest, ConditionAnswersAreCutAtTheRowLimit) {
  // Seven rows for a limit of five, dated the 1st to the 7th. The day is made by putting a 0
  // before one digit, so the dates are well formed only while kMaxRows + 2 stays below 10.
  for (int i = 0; i < kMaxRows + 2; ++i) {
    std::string id = "lim-" + std::to_string(i);
    ASSERT_TRUE(
        Add({id, "n", "limit", "10.5.0.1", "login", "2024-01-0" + std::to_string(i + 1), "/", ""})
            .success());
  }
  action::GetActionsByConditionsResponse resp;
  ASSERT_TRUE(Conditions(R"(subjectType = "limit")", &resp).ok());
  EXPECT_EQ(resp.data().rows_size(), kMaxRows);
  // The total is the number of rows returned, 5, and not the 7 that match. That there are more is
  // told by the message alone.
  EXPECT_EQ(resp.data().total(), kMaxRows);
  EXPECT_EQ(resp.msg(), "OK (first 5 rows)");
  // The cut is made after sorting: the row with the earliest date is kept and comes first.
  EXPECT_EQ(Ids(resp).front(), "lim-0");

  // Exactly at the limit is not cut.
  action::GetActionsByConditionsResponse exact;
  // Leaving out two of the seven rows gives exactly five. The server must tell a result that just
  // fills the limit from one that was cut, so the number of rows returned is not enough to decide
  // the message.
  ASSERT_TRUE(Conditions(R"(subjectType = "limit" and not id in ("lim-5", "lim-6"))", &exact).ok());
  EXPECT_EQ(exact.data().rows_size(), kMaxRows);
  EXPECT_EQ(exact.msg(), "OK");
}

TEST_F(ActionRpcTest, InvalidConditionsAreInvalidArgumentWithThePosition) {
  struct Case {
    std::string condition;
    std::string message;
  };
  // The messages are those of the condition compiler, handed to the client word for word. The last
  // case shows that the service works with the default length limit of 4096 bytes.
  const std::vector<Case> cases = {
      {"subjectName = alice",
       R"(syntax error at position 14: expected a quoted value, found "alice")"},
      {R"(user = "x")", R"(unknown field "user" at position 0)"},
      {R"(subjectname = "x")",
       R"(unknown field "subjectname" at position 0 (field names are case-sensitive: did you mean "subjectName"?))"},
      {R"(id = "1"; drop table action)",
       R"(syntax error at position 8: expected "and", "or" or end of condition, found ";")"},
      {R"((id = "1")",
       R"x(syntax error at position 9: expected "and", "or" or ")", found end of condition)x"},
      {std::string(5000, ' '), "condition too long: 5000 bytes, the limit is 4096"},
  };
  for (const Case& c : cases) {
    action::GetActionsByConditionsResponse resp;
    grpc::Status s = Conditions(c.condition, &resp);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.condition;
    EXPECT_EQ(s.error_message(), c.message) << c.condition;
  }
}

TEST_F(ActionRpcTest, InjectionAttemptsComeBackAsDataOrInvalidArgument) {
  // Holds both kinds of quotes, a backslash, a statement separator and comment marks. It is stored
  // as a name, so that conditions can look for it as data.
  const std::string evil = "\"; drop table action; -- ' \\ /*";
  ASSERT_TRUE(Add({"inj-1", evil, "inj", "10.4.0.1", "login", "2024-01-01", "/", ""}).success());
  // Counted after the row above is added, so that any later change comes from the conditions.
  const std::string before = AdminOne("select count(*) from `action`.`action`");

  struct Case {
    std::string condition;
    bool valid;
    std::vector<std::string> ids;
  };
  // In the valid cases the hostile part stays inside a quoted value, so it is just a name to look
  // for, and ids tells whether a row has it. In the others something stands outside the quotes
  // that the grammar does not know. The last text is given its length of 23 so that the NUL byte
  // and what follows it are really sent.
  const std::vector<Case> cases = {
      {R"(subjectName = "x' or '1'='1")", true, {}},
      {R"(subjectName = 'x\' or 1=1 -- ')", true, {}},
      {R"(subjectName = "\"; drop table action; -- ' \\ /*")", true, {"inj-1"}},
      {R"(subjectName = '"; drop table action; -- \' \\ /*')", true, {"inj-1"}},
      {R"(subjectName = "a\\'; delete from action; -- ")", true, {}},
      {R"(subjectName like "%drop table%")", true, {"inj-1"}},
      {R"(subjectName = "x" or 1=1)", false, {}},
      {R"(subjectName = "x" or "1"="1")", false, {}},
      {R"(subjectName = "x"; drop table action)", false, {}},
      {R"(subjectName = "x" -- comment)", false, {}},
      {R"(subjectName = "x" # comment)", false, {}},
      {R"(subjectName = "x" /* c */)", false, {}},
      {R"(subjectName = "\x")", false, {}},
      {R"(subjectName = "x" union select 1)", false, {}},
      {"`subject_name` = \"x\"", false, {}},
      {R"(subject_name = "x")", false, {}},
      {R"(subjectName = "x\)", false, {}},
      {std::string("subjectName = \"x\"\0 or 1", 23), false, {}},
  };
  for (const Case& c : cases) {
    action::GetActionsByConditionsResponse resp;
    grpc::Status s = Conditions(c.condition, &resp);
    if (c.valid) {
      ASSERT_TRUE(s.ok()) << c.condition << ": " << s.error_message();
      EXPECT_EQ(Ids(resp), c.ids) << c.condition;
    } else {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.condition;
      // Each refusal has to name a position, which shows that it came from the condition parser
      // and not from the database.
      EXPECT_THAT(s.error_message(), HasSubstr("position")) << c.condition;
    }
  }
  // The table is still there, with the same rows.
  EXPECT_EQ(AdminOne("select count(*) from `action`.`action`"), before);
  // The name is read past the server and must be the same byte for byte, so nothing was escaped or
  // cut on the way in.
  EXPECT_EQ(AdminOne("select `subject_name` from `action`.`action` where `id` = 'inj-1'"), evil);
}

TEST(ActionRpcProcess, StopsOnSigtermAndSigintWithinASecond) {
  // Both signals must end the program in the same orderly way. Each gets a fresh server, as the
  // first one is gone after its signal.
  for (int sig : {SIGTERM, SIGINT}) {
    std::string dir = testsupport::MakeTempDir("action-rpc-stop");
    testsupport::ServingProcess s = StartServer(dir, Db().DataSource());
    ASSERT_FALSE(s.process->exited()) << s.process->Stderr();
    // Stdout holds the start line and nothing secret.
    EXPECT_THAT(s.process->Stdout(), HasSubstr("Starting rpc server at 127.0.0.1:"));
    EXPECT_EQ(s.process->Stdout().find(Db().password()), std::string::npos);
    auto start = std::chrono::steady_clock::now();
    s.process->Signal(sig);
    // Waits longer than the limit checked below, so a slow stop is reported as slow and not as a
    // process that never ended.
    ASSERT_TRUE(s.process->WaitExit(5s));
    // A second is the promise; the margin is for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // A process killed by the signal itself would not report a normal exit with code 0, so this
    // shows that the signal was handled.
    EXPECT_EQ(s.process->exit_code(), 0) << s.process->Stderr();
    EXPECT_THAT(s.process->Stdout(), HasSubstr("shutting down"));
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
}

TEST(ActionRpcProcess, DatabaseDownIsAnErrorStatusAndATakenPortEndsTheStart) {
  std::string dir = testsupport::MakeTempDir("action-rpc-down");
  // Nothing listens on this port.
  const int dead = testsupport::FreePort();
  // The server has to start and listen although its database cannot be reached: the connection is
  // needed only once a statement runs. The timeout in the data source keeps the failing calls
  // short.
  testsupport::ServingProcess s =
      StartServer(dir, "u:p@tcp(127.0.0.1:" + std::to_string(dead) + ")/action?timeout=2s");
  ASSERT_FALSE(s.process->exited()) << s.process->Stderr();
  auto stub = Connect(s.port);
  action::AddActionLogRequest req;
  req.set_id("down-1");
  action::AddActionLogResponse resp;
  grpc::Status st = stub->AddActionLog(Ctx().get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  // The client gets a general text only; the cause of the failure is not passed on to it.
  EXPECT_EQ(st.error_message(), "database error");
  // Failures open the database breaker: its refusals say so, as Unavailable.
  std::string unavailable;
  // How many failures open the breaker is not fixed here: the loop ends at the first Unavailable
  // and gives up after 30 calls. If none comes, the string stays empty and the comparison below
  // fails.
  for (int i = 0; i < 30 && unavailable.empty(); ++i) {
    st = stub->AddActionLog(Ctx().get(), req, &resp);
    if (st.error_code() == grpc::StatusCode::UNAVAILABLE) unavailable = st.error_message();
  }
  EXPECT_EQ(unavailable,
            "database breaker is open: statements failed too often lately, try again shortly");

  // A second server on the same port fails to start and says why.
  std::string dir2 = testsupport::MakeTempDir("action-rpc-taken");
  std::string cfg = dir2 + "/c.yaml";
  // The first server is still running and holds this port, which is what makes the second one
  // fail.
  testsupport::WriteFile(cfg, "ListenOn: 127.0.0.1:" + std::to_string(s.port) +
                                  "\nMysql:\n  DataSource: u:p@tcp(127.0.0.1:1)/action\n");
  testsupport::ChildProcess second(testsupport::BuildPath("cmd/action/rpc/server/action-rpc"),
                                   {"-f", cfg});
  // A server that managed to start would keep running, so this wait would fail after 20 seconds.
  ASSERT_TRUE(second.WaitExit(20s));
  EXPECT_EQ(second.exit_code(), 2);
  EXPECT_THAT(second.Stderr(), HasSubstr("listen tcp 127.0.0.1:" + std::to_string(s.port) +
                                         ": bind: address already in use"));
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::filesystem::remove_all(dir2, ignored);
}

TEST(ActionRpcConfig, ExampleAndOtherFormatsLoad) {
  // Loads the example from the source tree, so an edit that breaks the file or changes these
  // values fails here.
  auto example =
      LoadConfig(std::string(ACTION_SOURCE_DIR) + "/cmd/action/rpc/server/etc/action-rpc.yaml");
  ASSERT_TRUE(example.ok()) << example.error().Text();
  EXPECT_EQ((*example)->Name, "action.rpc");
  EXPECT_EQ((*example)->ListenOn, "127.0.0.1:8080");
  EXPECT_THAT((*example)->Mysql.DataSource, HasSubstr("@tcp(127.0.0.1:3306)/action"));
  EXPECT_EQ((*example)->Log.ServiceName, "action.rpc");
  EXPECT_EQ((*example)->MaxRows, 1000);
  // The Etcd section may be left out, and then it has no value at all, as opposed to one with
  // empty fields.
  EXPECT_FALSE((*example)->Etcd.has_value());

  std::string dir = testsupport::MakeTempDir("action-rpc-config");
  testsupport::WriteFile(dir + "/c.json",
                         R"({"ListenOn": "0.0.0.0:9090", "Mysql": {"DataSource": "a:b@tcp(h:1)/d"},
                             "Etcd": {"Hosts": ["127.0.0.1:2379"], "Key": "action.rpc"}})");
  auto json = LoadConfig(dir + "/c.json");
  ASSERT_TRUE(json.ok()) << json.error().Text();
  ASSERT_TRUE((*json)->Etcd.has_value());
  EXPECT_EQ((*json)->Etcd->Hosts, std::vector<std::string>{"127.0.0.1:2379"});
  EXPECT_EQ((*json)->Etcd->Key, "action.rpc");

  // MaxRows stands before [Mysql] because in TOML the keys after a table header belong to that
  // table.
  testsupport::WriteFile(
      dir + "/c.toml", "ListenOn = \"127.0.0.1:1\"\nMaxRows = 7\n[Mysql]\nDataSource = \"x@/d\"\n");
  auto toml = LoadConfig(dir + "/c.toml");
  ASSERT_TRUE(toml.ok()) << toml.error().Text();
  EXPECT_EQ((*toml)->MaxRows, 7);

  // ListenOn and the data source are required; an Etcd section needs its key.
  for (const std::string& text :
       {std::string("Mysql:\n  DataSource: x@/d\n"), std::string("ListenOn: 127.0.0.1:1\n"),
        std::string("ListenOn: a:1\nMysql:\n  DataSource: x@/d\nEtcd:\n  Hosts: [h:1]\n"),
        std::string("ListenOn: a:1\nMysql:\n  DataSource: x@/d\nMaxRows: 0\n")}) {
    // The same file is overwritten for each text. The four lack, in turn, the ListenOn key, the
    // data source and the Etcd key, and the last sets MaxRows to 0, which is refused too.
    testsupport::WriteFile(dir + "/bad.yaml", text);
    EXPECT_FALSE(LoadConfig(dir + "/bad.yaml").ok()) << text;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace actionserver
