// GetActionsByConditions over a stand-in action service: the condition text
// passed through, the answer's data written with null lists when the service
// sends none, filled lists as they came, failures handed on.
#include <optional>
#include <string>
#include <vector>

#include "tests/cmd/action/api/endpoints_fixture.h"

namespace endpoints_test {
namespace {

Reply Conditions(std::optional<actionclient::ActionInfo> data, const std::string& msg, int32_t code,
                 const std::string& msg_id) {
  actionclient::GetActionsByConditionsResponse m;
  // With nullopt the message carries no data at all, unlike an ActionInfo that is present but
  // empty; the table covers both.
  m.data = std::move(data);
  m.msg = msg;
  m.code = code;
  m.msgId = msg_id;
  return Answer(m);
}

actionclient::ActionInfo Info(int32_t total, std::vector<std::string> rows,
                              std::vector<std::string> columns) {
  actionclient::ActionInfo i;
  i.total = total;
  i.rows = std::move(rows);
  i.columns = std::move(columns);
  return i;
}

TEST_F(EndpointsTest, GetActionsByConditions) {
  const std::string no_data = "{\"total\":0,\"rows\":null,\"columns\":null}";
  struct Row {
    std::string name;
    Reply reply;
    std::string answer;
  };
  // The service's own code stays inside the data: a 7 there still sits in an envelope with code
  // 200. Only a failed status changes the envelope, where 3 and 14 become 500 and 30102 is kept.
  const std::vector<Row> rows = {
      {"no data", Conditions(std::nullopt, "OK", 0, "m-1"),
       Success("{\"data\":" + no_data + ",\"msg\":\"OK\",\"code\":0,\"msgId\":\"m-1\"}")},
      {"no data, the service's own msg and code", Conditions(std::nullopt, "limited", 7, ""),
       Success("{\"data\":" + no_data + ",\"msg\":\"limited\",\"code\":7,\"msgId\":\"\"}")},
      {"empty data is the same as none", Conditions(Info(0, {}, {}), "OK", 0, "m-2"),
       Success("{\"data\":" + no_data + ",\"msg\":\"OK\",\"code\":0,\"msgId\":\"m-2\"}")},
      {"total without rows", Conditions(Info(3, {}, {}), "OK", 0, "m-3"),
       Success("{\"data\":{\"total\":3,\"rows\":null,\"columns\":null},\"msg\":\"OK\","
               "\"code\":0,\"msgId\":\"m-3\"}")},
      {"two rows",
       Conditions(Info(2, {"[\"1\",\"alice\"]", "[\"2\",\"bob\"]"}, {"id", "subjectName"}), "OK", 0,
                  "m-4"),
       Success("{\"data\":{\"total\":2,\"rows\":[\"[\\\"1\\\",\\\"alice\\\"]\","
               "\"[\\\"2\\\",\\\"bob\\\"]\"],\"columns\":[\"id\",\"subjectName\"]},"
               "\"msg\":\"OK\",\"code\":0,\"msgId\":\"m-4\"}")},
      {"columns without rows", Conditions(Info(0, {}, {"id"}), "OK", 0, "m-5"),
       Success("{\"data\":{\"total\":0,\"rows\":null,\"columns\":[\"id\"]},\"msg\":\"OK\","
               "\"code\":0,\"msgId\":\"m-5\"}")},
      {"negative code kept", Conditions(std::nullopt, "", -2, ""),
       Success("{\"data\":" + no_data + ",\"msg\":\"\",\"code\":-2,\"msgId\":\"\"}")},
      {"invalid argument", Status(3, "syntax error at 4"), Failure(500, "syntax error at 4")},
      {"business status code", Status(30102, "db down"), Failure(30102, "db down")},
      {"unavailable", Status(14, "connection refused"), Failure(500, "connection refused")},
  };
  // This is the posted JSON string after unescaping, so the two literals must change together.
  const std::string conditions = "subjectName = \"alice\" and ip in (\"a\", \"b\")";
  for (const Row& row : rows) {
    // A failed ASSERT in ExpectRelayed leaves only that helper and the loop goes on, so the trace
    // tells which row failed.
    SCOPED_TRACE(row.name);
    ExpectRelayed(row.reply, "POST", "/get-actions-by-conditions",
                  "{\"conditions\":\"subjectName = \\\"alice\\\" and ip in (\\\"a\\\", "
                  "\\\"b\\\")\"}",
                  row.answer);
    actionclient::GetActionsByConditionsRequest want;
    want.conditions = conditions;
    EXPECT_EQ(LastRequest<actionclient::GetActionsByConditionsRequest>(
                  "/action.Action/GetActionsByConditions"),
              want);
  }
}

}  // namespace
}  // namespace endpoints_test
