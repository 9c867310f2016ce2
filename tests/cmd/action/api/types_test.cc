// The answer records as the envelope writes them: which lists can be absent
// (null), which are always present ([] when empty).
#include "cmd/action/api/internal/types/types.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/result/responseBean.h"

namespace types {
namespace {

using platform::json::Value;

// Encodes a record as the data of a success envelope. The error check is an EXPECT because the
// function returns a string; after a failure the caller compares whatever was written.
std::string Envelope(const result::AnyData& data) {
  std::string out;
  platform::Error e = result::AppendEnvelope(out, result::Success(data));
  EXPECT_FALSE(e) << e.Text();
  return out;
}

TEST(AnswerRecordBytes, AbsentEmptyAndFilledLists) {
  struct Case {
    const char* name;
    std::function<std::string()> encode;
    std::string want;  // the envelope's data member
  };
  const Case cases[] = {
      {"condition answer without data: both lists absent",
       [] {
         GetActionsByConditionsResponse r;
         r.Msg = "ok";
         r.Code = 7;
         r.MsgId = "m1";
         return Envelope(result::AnyData::Of(&r));
       },
       R"({"data":{"total":0,"rows":null,"columns":null},"msg":"ok","code":7,"msgId":"m1"})"},
      {"columns set but empty",
       [] {
         ActionInfo i;
         // emplace makes the optional hold an empty list, which is written as []. Without it the
         // member would be null, as in the case before. Rows is left unset and stays null.
         i.Columns.emplace();
         return Envelope(result::AnyData::Of(&i));
       },
       R"({"total":0,"rows":null,"columns":[]})"},
      {"rows and columns filled",
       [] {
         ActionInfo i;
         i.Total = 2;
         i.Rows = Value::MakeArray({Value::String("r1"), Value::String("r<2>")});
         i.Columns = std::vector<std::string>{"c1", "c2"};
         return Envelope(result::AnyData::Of(&i));
       },
       R"({"total":2,"rows":["r1","r\u003c2\u003e"],"columns":["c1","c2"]})"},
      {"actions made empty are written as []",
       [] {
         GetActionsResponse r;
         return Envelope(result::AnyData::Of(&r));
       },
       R"({"actions":[],"total":0})"},
  };
  for (const Case& c : cases) {
    // Each case gives only the data member; the fixed part around it is added here. The 7 of the
    // first case stays inside data, and the envelope's own code remains 200.
    EXPECT_EQ(c.encode(), R"({"success":true,"code":200,"msg":"OK","data":)" + c.want + "}")
        << c.name;
  }
}

}  // namespace
}  // namespace types
