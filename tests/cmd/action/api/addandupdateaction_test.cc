// AddAction and UpdateAction over a stand-in action service: the request
// copied field by field, the prints on standard output, refusals as code 201
// and remote failures handed on unchanged. The two endpoints take the same
// steps, so every row runs on both routes.
#include <string>
#include <vector>

#include "tests/cmd/action/api/endpoints_fixture.h"

namespace endpoints_test {
namespace {

// Every field with its own value, so a field sent under another's name shows.
std::string Body(const std::string& data_member) {
  return "{\"id\":\"id-1\",\"subjectId\":\"sid\",\"subjectName\":\"alice\","
         "\"subjectDescription\":\"sdesc\",\"subjectType\":\"user\",\"subjectAction\":\"login\","
         "\"objectId\":\"oid\",\"objectName\":\"oname\",\"objectDescription\":\"odesc\","
         "\"ip\":\"10.0.0.1\",\"requestUrl\":\"/x?a=1\",\"executeDate\":\"2024-06-30 23:59:59\"" +
         data_member + "}";
}

actionclient::ActionFields Sent(const std::string& data) {
  actionclient::ActionFields f;
  f.id = "id-1";
  f.subjectId = "sid";
  f.subjectName = "alice";
  f.subjectDescription = "sdesc";
  f.subjectType = "user";
  f.subjectAction = "login";
  f.objectId = "oid";
  f.objectName = "oname";
  f.objectDescription = "odesc";
  f.ip = "10.0.0.1";
  f.requestUrl = "/x?a=1";
  f.executeDate = "2024-06-30 23:59:59";
  f.data = data;
  return f;
}

struct Route {
  std::string path;
  std::string method;
};
const std::vector<Route> kRoutes = {{"/add-actions", "/action.Action/AddActionLog"},
                                    {"/update-actions", "/action.Action/UpdateActionLog"}};

// The add and update answers are the same message shape.
Reply Written(bool success, const std::string& msg, int64_t code) {
  actionclient::AddActionLogResponse m;
  m.success = success;
  m.msg = msg;
  m.code = code;
  return Answer(m);
}

struct Row {
  std::string name;
  std::string data_member;  // appended to the body: "" leaves data out
  std::string data;         // what the service must send as data
  Reply reply;
  std::string answer;
  std::string printed;
};

TEST_F(EndpointsTest, AddAndUpdate) {
  const std::vector<Row> rows = {
      {"stored", ",\"data\":\"payload\"", "payload", Written(true, "ok", 0), Success("{}"),
       "payload"},
      {"stored without data prints nothing", "", "", Written(true, "", 0), Success("{}"), ""},
      {"data with a format verb printed unchanged, no line feed", ",\"data\":\"%d\"", "%d",
       Written(true, "", 0), Success("{}"), "%d"},
      {"data with a line feed and Chinese", ",\"data\":\"a\\nb 用户\"", "a\nb 用户",
       Written(true, "", 0), Success("{}"), "a\nb 用户"},
      {"refused: duplicate", "", "", Written(false, "duplicate", 0), Failure(201, "duplicate"), ""},
      {"refused with an empty message", "", "", Written(false, "", 0), Failure(201, ""), ""},
      {"refused with a business code still 201", "", "", Written(false, "db", 30102),
       Failure(201, "db"), ""},
      {"success with a code is still success", "", "", Written(true, "", 30102), Success("{}"), ""},
      {"unavailable: the status text and a line feed", ",\"data\":\"d\"", "d",
       Status(14, "connection refused"), Failure(500, "connection refused"),
       "drpc error: code = Unavailable desc = connection refused\n"},
      {"business status code passed through", "", "", Status(30102, "db down"),
       Failure(30102, "db down"), "rpc error: code = Code(30102) desc = db down\n"},
      {"unknown status code becomes 500", "", "", Status(30999, "db down"), Failure(500, "db down"),
       "rpc error: code = Code(30999) desc = db down\n"},
      {"invalid argument", "", "", Status(3, "id is required"), Failure(500, "id is required"),
       "rpc error: code = InvalidArgument desc = id is required\n"},
  };
  for (const Route& route : kRoutes) {
    for (const Row& row : rows) {
      SCOPED_TRACE(route.path + ": " + row.name);
      rpc_->SetBehaviour([reply = row.reply](const Seen&) { return reply; });
      const int calls = rpc_->calls();
      auto r = api_->Call("POST", route.path, Body(row.data_member), row.printed.size());
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->http.status, 200);
      EXPECT_EQ(r->http.header("Content-Type"), kEnvelopeType);
      EXPECT_EQ(r->http.body, row.answer);
      EXPECT_EQ(r->printed, row.printed);
      // One call, no retry, with every field under its own name.
      EXPECT_EQ(rpc_->calls(), calls + 1);
      EXPECT_EQ(LastRequest<actionclient::AddActionLogRequest>(route.method),
                actionclient::AddActionLogRequest{Sent(row.data)});
    }
  }
}

// Empty texts are sent as empty texts, which the wire leaves out: only the
// identifier's entry is on the wire.
TEST_F(EndpointsTest, AddAndUpdateSendEmptyFieldsAsNothing) {
  rpc_->SetBehaviour([](const Seen&) { return Written(true, "", 0); });
  const std::string body =
      "{\"id\":\"7\",\"subjectId\":\"\",\"subjectName\":\"\",\"subjectDescription\":\"\","
      "\"subjectType\":\"\",\"subjectAction\":\"\",\"objectId\":\"\",\"objectName\":\"\","
      "\"objectDescription\":\"\",\"ip\":\"\",\"requestUrl\":\"\",\"executeDate\":\"\","
      "\"data\":\"\"}";
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.path);
    auto r = api_->Call("POST", route.path, body, 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->http.body, Success("{}"));
    EXPECT_EQ(r->printed, "");
    auto seen = rpc_->seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().method, route.method);
    EXPECT_EQ(seen.back().bytes, std::string("\x0a\x01\x37", 3));
  }
}

// A request that does not bind never reaches the action service and prints
// nothing, not even its data.
TEST_F(EndpointsTest, AddAndUpdateUnboundRequestsCallNothing) {
  rpc_->SetBehaviour([](const Seen&) { return Written(true, "", 0); });
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.path);
    const int calls = rpc_->calls();
    auto r = api_->Call("POST", route.path, "{\"data\":\"x\"}", 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->http.status, 400);
    EXPECT_EQ(r->http.body, "field \"id\" is not set\n");
    EXPECT_EQ(r->printed, "");
    EXPECT_EQ(rpc_->calls(), calls);
  }
}

// With no action service listening at all, the add fails through the real
// transport: the status text and a line feed are printed after the data, and
// the envelope carries code 500 with the status's message.
TEST(AddWithoutActionService, PrintsTheStatusAndAnswers500) {
  // A port that was free a moment ago and that nothing here listens on.
  const std::string nowhere = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  ApiProcess api(nowhere, /*non_block=*/true);
  ASSERT_TRUE(api.running()) << api.Stderr();
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.path);
    const size_t mark = api.Stdout().size();
    auto r = api.Call("POST", route.path, Body(",\"data\":\"first \""), 1);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->http.status, 200);
    const std::string prefix = "{\"success\":false,\"code\":500,\"msg\":\"";
    const std::string suffix = "\",\"data\":null}";
    ASSERT_GT(r->http.body.size(), prefix.size() + suffix.size()) << r->http.body;
    EXPECT_EQ(r->http.body.substr(0, prefix.size()), prefix) << r->http.body;
    EXPECT_EQ(r->http.body.substr(r->http.body.size() - suffix.size()), suffix) << r->http.body;
    const std::string msg =
        r->http.body.substr(prefix.size(), r->http.body.size() - prefix.size() - suffix.size());
    EXPECT_FALSE(msg.empty());
    // The data first, then the status's text (code name and the same
    // message, plain text here: nothing in it needs escaping) and a line feed.
    const std::string want = "first rpc error: code = Unavailable desc = " + msg + "\n";
    testsupport::WaitUntil([&] { return api.Stdout().size() >= mark + want.size(); }, 5s);
    EXPECT_EQ(api.Stdout().substr(mark), want);
  }
}

}  // namespace
}  // namespace endpoints_test
