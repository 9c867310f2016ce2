// GetActionsByIp over a stand-in action service: the answer's list written
// as [] when empty, every row with all thirteen keys in the API's order, the
// service's total kept as sent, failures handed on with nothing printed.
#include <string>
#include <vector>

#include "tests/cmd/action/api/endpoints_fixture.h"

namespace endpoints_test {
namespace {

actionclient::ActionModel Model(const std::string& id, const std::string& ip) {
  actionclient::ActionModel m;
  m.id = id;
  m.subjectId = "sid-" + id;
  m.subjectName = "张三";
  m.subjectDescription = "sdesc";
  m.subjectType = "user";
  m.ip = ip;
  m.subjectAction = "login";
  m.objectId = "oid";
  m.objectName = "oname";
  m.objectDescription = "a<b";
  m.requestUrl = "/x?a=1&b=2";
  m.executeDate = "2024-06-30 23:59:59";
  m.data = "{\"k\":1}";
  return m;
}

// The same row as the API writes it: keys in the API's order (ip after
// objectDescription, not at its place on the wire).
std::string Written(const std::string& id, const std::string& ip) {
  return "{\"id\":\"" + id + "\",\"subjectId\":\"sid-" + id +
         "\",\"subjectName\":\"张三\",\"subjectDescription\":\"sdesc\",\"subjectType\":\"user\","
         "\"subjectAction\":\"login\",\"objectId\":\"oid\",\"objectName\":\"oname\","
         "\"objectDescription\":\"a\\u003cb\",\"ip\":\"" +
         ip +
         "\",\"requestUrl\":\"/x?a=1\\u0026b=2\",\"executeDate\":\"2024-06-30 23:59:59\","
         "\"data\":\"{\\\"k\\\":1}\"}";
}

Reply Rows(int32_t total, std::vector<actionclient::ActionModel> data) {
  actionclient::GetActionLogByIpResponse m;
  m.total = total;
  m.data = std::move(data);
  return Answer(m);
}

TEST_F(EndpointsTest, GetActionsByIp) {
  actionclient::ActionModel only_id;
  only_id.id = "e";
  struct Row {
    std::string name;
    Reply reply;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {"no rows", Rows(0, {}), Success("{\"actions\":[],\"total\":0}")},
      {"one row: all thirteen keys", Rows(1, {Model("1", "10.0.0.1")}),
       Success("{\"actions\":[" + Written("1", "10.0.0.1") + "],\"total\":1}")},
      {"empty fields still written", Rows(1, {only_id}),
       Success("{\"actions\":[{\"id\":\"e\",\"subjectId\":\"\",\"subjectName\":\"\","
               "\"subjectDescription\":\"\",\"subjectType\":\"\",\"subjectAction\":\"\","
               "\"objectId\":\"\",\"objectName\":\"\",\"objectDescription\":\"\",\"ip\":\"\","
               "\"requestUrl\":\"\",\"executeDate\":\"\",\"data\":\"\"}],\"total\":1}")},
      {"two rows in the service's order, total kept above the row count",
       Rows(5, {Model("2", "10.0.0.1"), Model("1", "10.0.0.1")}),
       Success("{\"actions\":[" + Written("2", "10.0.0.1") + "," + Written("1", "10.0.0.1") +
               "],\"total\":5}")},
      {"total kept below the row count", Rows(0, {Model("1", "10.0.0.1")}),
       Success("{\"actions\":[" + Written("1", "10.0.0.1") + "],\"total\":0}")},
      {"negative total widened", Rows(-1, {}), Success("{\"actions\":[],\"total\":-1}")},
      {"unavailable", Status(14, "connection refused"), Failure(500, "connection refused")},
      {"business status code", Status(30102, "db down"), Failure(30102, "db down")},
      {"deadline", Status(4, "context deadline exceeded"),
       Failure(500, "context deadline exceeded")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExpectRelayed(row.reply, "GET", "/get-actions-by-ip", "{\"ip\":\"10.0.0.1\"}", row.answer);
    // Only the address goes out.
    actionclient::GetActionLogByIpRequest want;
    want.ip = "10.0.0.1";
    EXPECT_EQ(LastRequest<actionclient::GetActionLogByIpRequest>("/action.Action/GetActionLogByIp"),
              want);
  }
}

// An empty address is sent as it is (the wire then carries nothing).
TEST_F(EndpointsTest, GetActionsByIpEmptyAddress) {
  rpc_->SetBehaviour([](const Seen&) { return Rows(0, {}); });
  auto r = api_->Call("GET", "/get-actions-by-ip", "{\"ip\":\"\"}", 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->http.body, Success("{\"actions\":[],\"total\":0}"));
  auto seen = rpc_->seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().method, "/action.Action/GetActionLogByIp");
  EXPECT_EQ(seen.back().bytes, "");
}

}  // namespace
}  // namespace endpoints_test
