// The whole system through real processes: a MariaDB server from the
// launcher with the schema file, the action service action-rpc and the API
// action-api, each on a free loopback port with a generated configuration.
// One database and one pair of services serve every test of this binary,
// which runs as one process; each test uses its own identifiers.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/escape.h"
#include "platform/json/reader.h"
#include "tests/support/http_client.h"
#include "tests/support/mariadb.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using platform::json::Value;
using testsupport::ChildProcess;

// ACTION_SOURCE_DIR has to come from the build as a string literal. The path of the schema file is
// put together from it.
const std::string kSource = ACTION_SOURCE_DIR;
// Used just in "not equal" checks, which show that a refusal carries a message of its own. It has
// to match the services' text byte for byte, or those checks would pass whatever the answer was.
const std::string kFallback = "服务器开小差啦，稍后再来试一试";
// Compared with the whole body of an add or update, so member order and spacing count too.
const std::string kOkEmpty = "{\"success\":true,\"code\":200,\"msg\":\"OK\",\"data\":{}}";

// Sample fills this by position and every member is a string, so a member added or moved here
// without the same change there would shift the values without a compile error.
struct Action {
  std::string id, subjectId, subjectName, subjectDescription, subjectType, subjectAction, objectId,
      objectName, objectDescription, ip, requestUrl, executeDate, data;
};

// The members in the order the API writes them.
std::vector<std::pair<std::string, std::string>> Members(const Action& a) {
  return {{"id", a.id},
          {"subjectId", a.subjectId},
          {"subjectName", a.subjectName},
          {"subjectDescription", a.subjectDescription},
          {"subjectType", a.subjectType},
          {"subjectAction", a.subjectAction},
          {"objectId", a.objectId},
          {"objectName", a.objectName},
          {"objectDescription", a.objectDescription},
          {"ip", a.ip},
          {"requestUrl", a.requestUrl},
          {"executeDate", a.executeDate},
          {"data", a.data}};
}

// Serves both sides of a test: it is the request body of Add and Update, and the expected element
// in Listed, which is compared as text. A change in member order or escaping therefore shows up in
// the listing checks.
std::string Json(const Action& a) {
  std::string out = "{";
  for (const auto& [key, value] : Members(a)) {
    // The size passes 1 once a member follows the opening brace, so a comma precedes every member
    // but the first.
    if (out.size() > 1) out += ',';
    platform::json::AppendQuoted(out, key);
    out += ':';
    platform::json::AppendQuoted(out, value);
  }
  return out + "}";
}

// An action whose texts carry quotes, a backslash, SQL comment marks and
// Chinese, so that every hop must keep them as data.
Action Sample(const std::string& id, const std::string& ip = "10.1.0.1") {
  // The identifier is worked into other fields: "add-1" gives "subject-add-1", "object-add-1" and
  // a payload starting with "payload-add-1". The "%d" in the payload would come out changed if a
  // service used the payload as a format string when printing it.
  return {id,
          "subject-" + id,
          "O'Brien \"ob\"",
          "desc; -- not a comment /* nor this */",
          "user",
          "login",
          "object-" + id,
          "控制台",
          "back\\slash",
          ip,
          "/login?next=%2F",
          "2024-06-30 10:00:00",
          "payload-" + id + " %d {\"k\":1}"};
}

// Also quotes the data source in the YAML files. A JSON string is valid as a double-quoted YAML
// scalar, so the punctuation in the data source cannot be read as YAML syntax.
std::string Quote(const std::string& s) {
  std::string out;
  platform::json::AppendQuoted(out, s);
  return out;
}

// A text that does not parse fails the test without ending it, and a default Value comes back. A
// caller that has to stop there needs its own ASSERT on the kind of value.
Value Parse(const std::string& text) {
  auto v = platform::json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Value();
}

// Takes the result of Find directly, null pointer included. A missing member, a null, a boolean,
// an object and an array all give "". A number gives its text, so 200 and "200" look the same to
// these checks.
std::string Text(const Value* v) {
  return v && (v->is_string() || v->is_number()) ? v->text() : "";
}

// The state is static because the suite is set up once for all its tests. The start order is
// database, action service, API, since each later configuration holds the address of an earlier
// part. AddWhileTheActionServiceIsDown replaces rpc_ in the middle of the run, so tests should
// read it afresh and not keep a copy.
class EndToEndTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves this function at once. The pointers not yet set stay null, which
  // TearDownTestSuite allows for.
  static void SetUpTestSuite() {
    dir_ = new std::string(testsupport::MakeTempDir("e2e"));
    std::string error;
    testsupport::MariaDbOptions o;
    o.schema_file = kSource + "/model/schema/action.sql";
    db_ = testsupport::MariaDb::Start(o, &error).release();
    ASSERT_NE(db_, nullptr) << error;
    dsn_ = new std::string(db_->DataSource("?charset=utf8mb4&parseTime=true"));

    // Has to come before the API: StartRpc sets rpc_port_, which the API's configuration names as
    // its endpoint.
    rpc_ = StartRpc(0).release();
    ASSERT_NE(rpc_, nullptr);

    testsupport::ServingProcess api = testsupport::StartOnFreePort(
        [](int port) {
          // The file is written for the port handed in, and before the process that reads it is
          // created.
          std::string cfg = *dir_ + "/action-api.yaml";
          testsupport::WriteFile(
              cfg, "Name: action-api\nHost: 127.0.0.1\nPort: " + std::to_string(port) +
                       "\nMode: dev\nTimeout: 3000\nLog:\n  Mode: console\n"
                       "Mysql:\n  DataSource: " +
                       Quote(*dsn_) +
                       "\nCacheRedis: []\n"
                       "Auth:\n  AccessSecret: s\n  AccessExpire: 1\n  VornTokenExpire: 1\n"
                       "ActionRpc:\n  Endpoints:\n    - 127.0.0.1:" +
                       std::to_string(rpc_port_) + "\n  Timeout: 2000\n");
          return std::make_unique<ChildProcess>(testsupport::BuildPath("cmd/action/api/action-api"),
                                                std::vector<std::string>{"-f", cfg});
        },
        "Starting server at");
    api_port_ = api.port;
    // The process is handed to api_ before the checks below, so that a failed ASSERT still leaves
    // it to TearDownTestSuite to stop.
    api_ = api.process.release();
    ASSERT_FALSE(api_->exited()) << api_->Stdout() << api_->Stderr();
    ASSERT_TRUE(testsupport::ListensOn(api_->pid(), api_port_)) << api_->Stderr();
  }

  static void TearDownTestSuite() {
    // The API goes first, as the caller of the action service, and the database last, once neither
    // service uses it. rpc_ is null here if the restart in AddWhileTheActionServiceIsDown failed.
    for (ChildProcess* p : {api_, rpc_}) {
      if (!p) continue;
      p->Signal(SIGTERM);
      p->WaitExit(10s);
      delete p;
    }
    api_ = rpc_ = nullptr;
    delete db_;
    db_ = nullptr;
    std::error_code ignored;
    // The overload with an error code does not throw for a file system error, so a directory that
    // cannot be removed does not fail the run.
    if (dir_) std::filesystem::remove_all(*dir_, ignored);
    delete dir_;
    delete dsn_;
  }

  // Starts action-rpc on `port`, or on a free one when 0; nullptr (with a
  // test failure) when it does not listen.
  static std::unique_ptr<ChildProcess> StartRpc(int port) {
    // Needs no capture, because dir_ and dsn_ are static. A restart writes the same file again
    // with the port it is given.
    auto start = [](int p) {
      std::string cfg = *dir_ + "/action-rpc.yaml";
      testsupport::WriteFile(cfg, "Name: action-rpc\nListenOn: 127.0.0.1:" + std::to_string(p) +
                                      "\nMysql:\n  DataSource: " + Quote(*dsn_) +
                                      "\nLog:\n  Mode: console\n");
      return std::make_unique<ChildProcess>(
          testsupport::BuildPath("cmd/action/rpc/server/action-rpc"),
          std::vector<std::string>{"-f", cfg});
    };
    std::unique_ptr<ChildProcess> p;
    // A fixed port is for a restart: the running API knows the action service by the port in its
    // configuration and would not find it on another.
    if (port) {
      p = start(port);
    } else {
      testsupport::ServingProcess s = testsupport::StartOnFreePort(start, "");
      port = s.port;
      p = std::move(s.process);
    }
    // The wait also ends when the process exits, so a failed start is reported at once and not
    // after the full 20 s.
    bool up = testsupport::WaitUntil(
        [&] { return p->WaitExit(0ms) || testsupport::ListensOn(p->pid(), port); }, 20s);
    // `up` is true for a process that exited as well, so the exit has to be tested separately.
    if (!up || p->exited()) {
      ADD_FAILURE() << "action-rpc did not listen on " << port << ":\n"
                    << p->Stdout() << p->Stderr();
      return nullptr;
    }
    // Set only after a successful start, so a failed restart leaves the last working port in
    // place.
    rpc_port_ = port;
    return p;
  }

  // An empty optional means that no HTTP answer came. A body is sent with any method; the listing
  // queries here are GET requests with a JSON body.
  static std::optional<testsupport::HttpResponse> Call(const std::string& method,
                                                       const std::string& target,
                                                       const std::optional<std::string>& body) {
    std::map<std::string, std::string> headers;
    if (body) headers["Content-Type"] = "application/json";
    return testsupport::Fetch(api_port_, testsupport::BuildRequest(method, target, headers, body));
  }

  // The answer's body; "" (with a test failure) when there is none.
  static std::string Body(const std::string& method, const std::string& target,
                          const std::optional<std::string>& body = std::nullopt) {
    auto r = Call(method, target, body);
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    if (!r) return "";
    // Refusals are expected with HTTP status 200 too: their 201 or 500 is the `code` inside the
    // body. Any other status fails the test, but the body is still returned.
    EXPECT_EQ(r->status, 200) << method << " " << target << ": " << r->body;
    return r->body;
  }

  static std::string Add(const Action& a) { return Body("POST", "/add-actions", Json(a)); }
  static std::string Update(const Action& a) { return Body("POST", "/update-actions", Json(a)); }
  static std::string ListById(const std::string& id) {
    return Body("GET", "/get-actions", "{\"id\":" + Quote(id) + "}");
  }

  static inline std::string* dir_ = nullptr;
  static inline std::string* dsn_ = nullptr;
  static inline testsupport::MariaDb* db_ = nullptr;
  static inline ChildProcess* rpc_ = nullptr;
  static inline ChildProcess* api_ = nullptr;
  static inline int rpc_port_ = 0;
  static inline int api_port_ = 0;
};

// The listing reads the table directly and never shows the payload.
std::string Listed(const std::vector<Action>& actions) {
  // The result is compared as text, so `actions` must be in the order the API lists them; the
  // callers pass one action at most. An empty list gives "actions":[] and "total":0.
  std::string out = "{\"success\":true,\"code\":200,\"msg\":\"OK\",\"data\":{\"actions\":[";
  for (size_t i = 0; i < actions.size(); ++i) {
    Action a = actions[i];
    // Clears the copy only; the caller's action keeps its payload.
    a.data.clear();
    out += (i ? "," : "") + Json(a);
  }
  return out + "],\"total\":" + std::to_string(actions.size()) + "}}";
}

TEST_F(EndToEndTest, AddedActionIsListedFromTheTable) {
  const Action a = Sample("add-1");
  EXPECT_EQ(Add(a), kOkEmpty);
  // The payload is printed as it came, with nothing added.
  EXPECT_TRUE(api_->WaitForStdout(a.data, 5s)) << api_->Stdout();
  EXPECT_EQ(ListById(a.id), Listed({a}));
  // The fields the listing filters on reach the same row.
  EXPECT_EQ(Body("GET", "/get-actions",
                 "{\"subjectId\":" + Quote(a.subjectId) + ",\"objectName\":\"控制台\"}"),
            Listed({a}));
  // An identifier that is not in the table is a success with an empty list, not a refusal.
  EXPECT_EQ(ListById("add-none"), Listed({}));
}

TEST_F(EndToEndTest, ByIpThroughTheActionService) {
  // Sample's default address is shared by other tests' rows, so this test needs one of its own for
  // the total to be exactly 2.
  const std::string ip = "10.2.0.7";
  std::vector<Action> want = {Sample("ip-1", ip), Sample("ip-2", ip)};
  want[1].subjectName = "second";
  // An empty payload has to come back as an empty string.
  want[1].data = "";
  for (const Action& a : want) ASSERT_EQ(Add(a), kOkEmpty);
  // A row with a neighbouring address, which must stay out of the answer.
  ASSERT_EQ(Add(Sample("ip-other", "10.2.0.8")), kOkEmpty);

  Value got = Parse(Body("GET", "/get-actions-by-ip", "{\"ip\":" + Quote(ip) + "}"));
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(Text(got.Find("code")), "200");
  const Value* data = got.Find("data");
  ASSERT_TRUE(data && data->is_object());
  EXPECT_EQ(Text(data->Find("total")), "2");
  const Value* actions = data->Find("actions");
  ASSERT_TRUE(actions && actions->is_array());
  std::vector<Value> rows = actions->array();
  ASSERT_EQ(rows.size(), 2u);
  // Sorted by identifier so that the test does not depend on the order in which the service
  // returns the rows.
  std::sort(rows.begin(), rows.end(),
            [](const Value& x, const Value& y) { return Text(x.Find("id")) < Text(y.Find("id")); });
  // The action service keeps the payload and gives it back.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(rows[i], Parse(Json(want[i]))) << i;

  EXPECT_EQ(Body("GET", "/get-actions-by-ip", "{\"ip\":\"10.2.0.99\"}"),
            "{\"success\":true,\"code\":200,\"msg\":\"OK\",\"data\":{\"actions\":[],\"total\":0}}");
}

TEST_F(EndToEndTest, ConditionQuery) {
  Action early = Sample("cond-1");
  early.subjectName = "carol";
  Action late = Sample("cond-2");
  late.subjectName = "carol";
  late.executeDate = "2024-07-02 00:00:00";
  ASSERT_EQ(Add(early), kOkEmpty);
  ASSERT_EQ(Add(late), kOkEmpty);

  auto query = [](const std::string& conditions) {
    return Parse(
        Body("POST", "/get-actions-by-conditions", "{\"conditions\":" + Quote(conditions) + "}"));
  };
  // Both rows are carol's, but only cond-1, at "2024-06-30 10:00:00", is within the limit; cond-2,
  // at "2024-07-02 00:00:00", is past it. Hence a total of 1.
  Value got = query("subjectName = \"carol\" and executeDate <= \"2024-06-30 23:59:59\"");
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(Text(got.Find("code")), "200");
  // The action service's answer sits inside the API's envelope with a code of its own: 200
  // outside, 0 inside.
  const Value* answer = got.Find("data");
  ASSERT_TRUE(answer && answer->is_object());
  EXPECT_EQ(Text(answer->Find("code")), "0");
  EXPECT_EQ(Text(answer->Find("msg")), "OK");
  const std::string msg_id = Text(answer->Find("msgId"));
  EXPECT_FALSE(msg_id.empty());
  const Value* info = answer->Find("data");
  ASSERT_TRUE(info && info->is_object());
  EXPECT_EQ(Text(info->Find("total")), "1");
  const Value* columns = info->Find("columns");
  const Value* rows = info->Find("rows");
  ASSERT_TRUE(columns && columns->is_array() && rows && rows->is_array());
  ASSERT_EQ(rows->array().size(), 1u);
  // Each row is one JSON array text in the order of `columns`.
  Value row = Parse(Text(&rows->array()[0]));
  ASSERT_TRUE(row.is_array());
  // The loop below pairs values with columns by index, so the lengths must agree first.
  ASSERT_EQ(row.array().size(), columns->array().size());
  // Keyed by column name, so the checks hold for any column order. A missing column reads as ""
  // and fails its check.
  std::map<std::string, std::string> fields;
  for (size_t i = 0; i < row.array().size(); ++i) {
    fields[Text(&columns->array()[i])] = Text(&row.array()[i]);
  }
  EXPECT_EQ(fields["id"], early.id);
  EXPECT_EQ(fields["subjectName"], "carol");
  EXPECT_EQ(fields["executeDate"], early.executeDate);

  // Each answer has its own identifier.
  Value again = query("subjectName = \"carol\"");
  const Value* again_answer = again.Find("data");
  ASSERT_TRUE(again_answer && again_answer->is_object());
  EXPECT_NE(Text(again_answer->Find("msgId")), msg_id);
  EXPECT_EQ(Text(again_answer->Find("data")->Find("total")), "2");

  // Text that would be SQL is only ever a value.
  Value injected = query("subjectName = \"carol' or '1'='1\"");
  const Value* injected_answer = injected.Find("data");
  ASSERT_TRUE(injected_answer && injected_answer->is_object()) << Text(injected.Find("msg"));
  // Had the single quote ended the value, '1'='1' would have matched rows. A total of 0 shows that
  // the whole text was compared as one name.
  EXPECT_EQ(Text(injected_answer->Find("data")->Find("total")), "0");

  // A malformed condition is the service's refusal, not the fallback.
  for (const std::string bad :
       {"subjectName = ", "nosuchfield = \"x\"", "id = \"a\"; drop table action"}) {
    Value refused = query(bad);
    // A missing `success` counts as true, so an answer without it fails as well.
    EXPECT_EQ(refused.Find("success") ? refused.Find("success")->as_bool() : true, false) << bad;
    EXPECT_FALSE(Text(refused.Find("msg")).empty()) << bad;
    EXPECT_NE(Text(refused.Find("msg")), kFallback) << bad;
  }
  // The table and the row are still there after the condition that carried "drop table".
  EXPECT_EQ(ListById(early.id), Listed({early}));
}

TEST_F(EndToEndTest, UpdateOverwritesAndSameValuesAreNotUnknown) {
  Action a = Sample("upd-1");
  ASSERT_EQ(Add(a), kOkEmpty);
  a.subjectName = "renamed";
  a.executeDate = "2024-08-01 08:00:00";
  a.data = "updated-payload";
  EXPECT_EQ(Update(a), kOkEmpty);
  EXPECT_EQ(ListById(a.id), Listed({a}));
  // Writing the same values again changes no row but matches one.
  EXPECT_EQ(Update(a), kOkEmpty);
  EXPECT_EQ(ListById(a.id), Listed({a}));

  // An update of an unknown identifier is refused with code 201, and the empty listing below shows
  // that it did not insert a row either.
  Value unknown = Parse(Update(Sample("upd-none")));
  ASSERT_TRUE(unknown.is_object());
  EXPECT_FALSE(unknown.Find("success")->as_bool());
  EXPECT_EQ(Text(unknown.Find("code")), "201");
  EXPECT_FALSE(Text(unknown.Find("msg")).empty());
  // `data` has to be present and null; leaving it out is not enough.
  EXPECT_TRUE(unknown.Find("data") && unknown.Find("data")->is_null());
  EXPECT_EQ(ListById("upd-none"), Listed({}));
}

TEST_F(EndToEndTest, DuplicateAddIsARefusal) {
  const Action a = Sample("dup-1");
  ASSERT_EQ(Add(a), kOkEmpty);
  Action again = a;
  again.subjectName = "other";
  const std::string body = Add(again);
  const std::string prefix = "{\"success\":false,\"code\":201,\"msg\":\"";
  const std::string suffix = "\",\"data\":null}";
  // Ends the test on a short body, for which the subtraction in the suffix check would wrap around
  // and substr would throw.
  ASSERT_GT(body.size(), prefix.size() + suffix.size()) << body;  // a message is given
  EXPECT_EQ(body.substr(0, prefix.size()), prefix) << body;
  EXPECT_EQ(body.substr(body.size() - suffix.size()), suffix) << body;
  EXPECT_EQ(ListById(a.id), Listed({a}));  // the first one stays
}

// Stops the action service: the add fails with the status's message, the
// error line is printed, and adds work again once the service is back.
TEST_F(EndToEndTest, AddWhileTheActionServiceIsDown) {
  ASSERT_NE(rpc_, nullptr);
  // Kept for the restart, which must use the port named in the API's configuration.
  const int port = rpc_port_;
  rpc_->Signal(SIGTERM);
  ASSERT_TRUE(rpc_->WaitExit(10s)) << "action-rpc did not stop";
  delete rpc_;
  // Cleared because TearDownTestSuite would otherwise signal and delete the same process again if
  // the restart below fails.
  rpc_ = nullptr;

  const Action a = Sample("down-1");
  const std::string body = Add(a);
  Value got = Parse(body);
  ASSERT_TRUE(got.is_object()) << body;
  EXPECT_FALSE(got.Find("success")->as_bool()) << body;
  // A service that cannot be reached gives 500, unlike the 201 of a refusal.
  EXPECT_EQ(Text(got.Find("code")), "500") << body;
  const std::string msg = Text(got.Find("msg"));
  EXPECT_FALSE(msg.empty()) << body;
  EXPECT_NE(msg, kFallback) << body;
  // The status's text and one line feed, as a plain line.
  EXPECT_TRUE(api_->WaitForStdout("rpc error: code = ", 5s)) << api_->Stdout();
  // Ties the printed line to the answer: it must end with the very message the caller received.
  EXPECT_TRUE(api_->WaitForStdout(" desc = " + msg + "\n", 5s)) << api_->Stdout();

  rpc_ = StartRpc(port).release();
  ASSERT_NE(rpc_, nullptr);
  // The client reconnects by itself, after its back-off.
  std::string last;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        // Every try sends the same identifier. If a failed try had stored the row after all, the
        // next would be refused as a duplicate and `last` would never become kOkEmpty, so this
        // also shows that failed adds left nothing behind.
        last = Add(a);
        return last == kOkEmpty;
      },
      30s))
      << last;
  EXPECT_EQ(ListById(a.id), Listed({a}));
}

}  // namespace
