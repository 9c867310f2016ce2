/*
 * Checks the parts an HTTP answer is made of, each on its own and with no server. Success and
 * result::Error build a bean that EncodeEnvelope turns into JSON; ClassifyError picks the code and
 * message an error is answered with; the record functions give the log texts; DetailJson prints
 * one status detail. The tests are tables of cases compared byte for byte, so a change in key
 * order, escaping or blanks fails them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/constants/errors.h"
#include "common/result/httpResult.h"
#include "common/result/responseBean.h"
#include "tests/common/result/records.h"

namespace result {
namespace {

using platform::Error;
using platform::RemoteStatus;
using platform::StatusDetail;
using testing::Act;
using testing::Empty;

// A failed encoding is reported here and yields an empty string, so value() is not called on a
// failed result and the caller's comparison fails as well.
std::string Encode(const ResponseBean& bean) {
  platform::Result<std::string> r = EncodeEnvelope(bean);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? r.value() : std::string();
}

TEST(EnvelopeTest, Bytes) {
  // Success is given the addresses of these two records; static storage keeps them valid for as
  // long as a bean in the table is used.
  static const Empty empty;
  static const Act act = [] {
    Act a;
    a.Id = "a<b";
    return a;
  }();
  struct Case {
    const char* name;
    ResponseBean bean;
    std::string want;
  };
  // A null answer prints "data":null whether or not its pointer has a type, while a record without
  // members prints {}. The errors are written result::Error because the using-declaration above
  // makes plain Error mean platform::Error.
  const Case cases[] = {
      {"add succeeded", Success(&empty), R"({"success":true,"code":200,"msg":"OK","data":{}})"},
      {"no answer", Success(nullptr), R"({"success":true,"code":200,"msg":"OK","data":null})"},
      {"typed null answer", Success(static_cast<const Empty*>(nullptr)),
       R"({"success":true,"code":200,"msg":"OK","data":null})"},
      {"refused", result::Error(201, "duplicate id"),
       R"({"success":false,"code":201,"msg":"duplicate id","data":null})"},
      {"unreachable", result::Error(500, "connection refused"),
       R"({"success":false,"code":500,"msg":"connection refused","data":null})"},
      {"fallback", result::Error(500, kFallbackMsg),
       "{\"success\":false,\"code\":500,\"msg\":\"服务器开小差啦，稍后再来试一试\",\"data\":null}"},
      {"Chinese message", result::Error(201, "用户已存在"),
       "{\"success\":false,\"code\":201,\"msg\":\"用户已存在\",\"data\":null}"},
      {"empty message", result::Error(30102, ""),
       R"({"success":false,"code":30102,"msg":"","data":null})"},
      {"largest code", result::Error(4294967295u, "x"),
       R"({"success":false,"code":4294967295,"msg":"x","data":null})"},
      {"escaped message", result::Error(500, "a\"<\n"),
       R"({"success":false,"code":500,"msg":"a\"\u003c\n","data":null})"},
      {"answer with a<b", Success(&act),
       R"({"success":true,"code":200,"msg":"OK","data":{"id":"a\u003cb","subjectId":"",)"
       R"("subjectName":"","subjectDescription":"","subjectType":"","subjectAction":"",)"
       R"("objectId":"","objectName":"","objectDescription":"","ip":"","requestUrl":"",)"
       R"("executeDate":"","data":""}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.bean), c.want);
  }
  // The envelope's fallback and the table's row for 500 are two definitions that must stay equal.
  // The text has 15 characters of three UTF-8 bytes each, hence 45.
  EXPECT_EQ(std::string(kFallbackMsg).size(), 45u);
  EXPECT_EQ(kFallbackMsg, constants::ErrorCode(500).String());
}

TEST(EnvelopeTest, EncodingFailure) {
  testing::Info info;
  // Value::Number takes the text as it is, so the bad literal comes to light only when the
  // envelope is encoded. The failure must arrive as an error result, not as a partly written body.
  info.Rows = platform::json::Value::Number("1x");
  platform::Result<std::string> r = EncodeEnvelope(Success(&info));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), R"(json: invalid number literal "1x")");
}

// A node of its own that carries a remote status without naming it as a cause.
class CarrierError final : public platform::ErrorNode {
 public:
  CarrierError(std::string text, RemoteStatus status)
      : text_(std::move(text)), status_(std::move(status)) {}
  // The text is independent of the status, so a case can tell which of the two the answer's
  // message was taken from.
  std::string Text() const override { return text_; }
  // Points into this node, so the status is valid only as long as the node lives.
  const RemoteStatus* Status() const override { return &status_; }

 private:
  std::string text_;
  RemoteStatus status_;
};

// Builds an error straight from a remote status; details stay empty unless a case is about them.
Error Status(int code, std::string msg, std::vector<StatusDetail> details = {}) {
  return Error::FromStatus(RemoteStatus{code, std::move(msg), std::move(details)});
}

TEST(ClassifyErrorTest, Classes) {
  struct Case {
    const char* name;
    Error err;
    uint32_t code;
    std::string msg;
    bool log;
  };
  // Own errors win at whatever depth they are wrapped: the answer takes their code and message and
  // drops the wrapper's text. The code is answered as a 32-bit unsigned number, so -1 becomes
  // 4294967295.
  const Error own = constants::NewCodeError(201, "duplicate id");
  const StatusDetail detail{"type.googleapis.com/google.rpc.ErrorInfo", "\x08\x01"};
  // A status keeps its code only if the table has it: 30102 stays, while 14 and 30999 become 500
  // with their message kept. A single detail, even an empty one, blanks the message but leaves the
  // code rule as it is. A node carrying a status answers with its own text, not the status
  // message. An error with neither gets 500 and the fallback, so "boom" does not reach the client.
  const Case cases[] = {
      {"own error", own, 201, "duplicate id", true},
      {"own error, wrapped", Error::Wrap(own, "add: 201 - duplicate id"), 201, "duplicate id",
       true},
      {"own error, wrapped twice", Error::Wrap(Error::Wrap(own, "a"), "b"), 201, "duplicate id",
       true},
      {"own error, Chinese", constants::NewCodeError(201, "用户已存在"), 201, "用户已存在", true},
      {"own error with a code outside the table", constants::NewCodeError(42, "x"), 42, "x", true},
      {"own negative code as unsigned", constants::NewCodeError(-1, "neg"), 4294967295u, "neg",
       true},
      {"predefined error", constants::ErrDatabase, 30102, "数据库操作异常", true},
      {"status Unavailable", Status(14, "connection refused"), 500, "connection refused", true},
      {"status Unavailable, wrapped", Error::Wrap(Status(14, "connection refused"), "fail"), 500,
       "connection refused", true},
      {"status with a table code", Status(30102, "db down"), 30102, "db down", true},
      {"status with a code outside the table", Status(30999, "db down"), 500, "db down", true},
      {"status with a table code and a detail", Status(30102, "db down", {detail}), 30102, "",
       true},
      {"status with an empty detail", Status(14, "gone", {StatusDetail{}}), 500, "", true},
      {"status with two details", Status(30400, "bad", {detail, detail}), 30400, "", true},
      {"status OK code", Status(0, ""), 500, "", true},
      {"status carried by a node with its own text",
       Error::Make<CarrierError>("call failed: rpc error: code = Code(30102) desc = db down",
                                 RemoteStatus{30102, "db down", {}}),
       30102, "call failed: rpc error: code = Code(30102) desc = db down", true},
      {"carried status with a detail",
       Error::Make<CarrierError>("call failed", RemoteStatus{14, "x", {detail}}), 500, "", true},
      {"plain error", Error::New("boom"), 500, kFallbackMsg, true},
      {"plain error, wrapped", Error::Wrap(Error::New("boom"), "ctx"), 500, kFallbackMsg, true},
      {"deadline", platform::DeadlineExceededError(), 500, kFallbackMsg, true},
      {"status wrapping a plain cause is classified by the cause",
       Error::Wrap(Error::New("inner"), "rpc error: code = Unavailable desc = x"), 500,
       kFallbackMsg, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorAnswer a = ClassifyError(c.err);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.msg, c.msg);
    // Each row expects true: an error is logged whatever class it falls into.
    EXPECT_EQ(a.log, c.log);
  }
}

TEST(HttpResultTextTest, RecordTexts) {
  struct Case {
    const char* name;
    std::function<std::string()> make;
    std::string want;
  };
  // A record shows the text of the outermost error, unlike the answer, which is taken from the
  // error inside: "add failed" is logged although the client would read "dup". Code 14 is printed
  // by its name, 30102 as Code(30102). The blank at the end of the API-ERR records is part of the
  // text.
  const Case cases[] = {
      {"own error", [] { return ApiErrRecord(constants::NewCodeError(201, "用户已存在")); },
       "【API-ERR】 : 201 - 用户已存在 "},
      {"wrapper shows its own text",
       [] { return ApiErrRecord(Error::Wrap(constants::NewCodeError(201, "dup"), "add failed")); },
       "【API-ERR】 : add failed "},
      {"status", [] { return ApiErrRecord(Status(14, "connection refused")); },
       "【API-ERR】 : rpc error: code = Unavailable desc = connection refused "},
      {"status with a business code", [] { return ApiErrRecord(Status(30102, "db down")); },
       "【API-ERR】 : rpc error: code = Code(30102) desc = db down "},
      {"plain", [] { return ApiErrRecord(Error::New("boom")); }, "【API-ERR】 : boom "},
      {"write failure", [] { return WriteFailureRecord(Error::New("write tcp: broken pipe")); },
       "write response failed, error: write tcp: broken pipe"},
      {"short write", [] { return ShortWriteRecord(48, 12); },
       "actual bytes: 48, written bytes: 12"},
      {"marshal failure",
       [] { return MarshalFailureRecord(Error::New("json: unsupported value: NaN")); },
       "marshal json failed, error: json: unsupported value: NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.make(), c.want);
  }
  // Around the error's text: the 13-byte tag, " : " before it and one blank after.
  EXPECT_EQ(ApiErrRecord(Error::New("")).size(), 17u);
}

TEST(DetailJsonTest, Forms) {
  struct Case {
    StatusDetail detail;
    std::string want;
  };
  // An empty member is left out, so a detail with neither prints {}. The value is padded base64 in
  // the standard alphabet: one byte "a" gives YQ==, and the bytes ff fe 00 3f give //4APw==, with
  // '/' where the URL alphabet has '_'. The explicit length 4 keeps the zero byte in the string.
  const Case cases[] = {
      {{"t", "\x01\x02\x03"}, R"({"type_url":"t","value":"AQID"})"},
      {{"", "a"}, R"({"value":"YQ=="})"},
      {{"", "ab"}, R"({"value":"YWI="})"},
      {{"", "abc"}, R"({"value":"YWJj"})"},
      {{"", std::string("\xff\xfe\x00\x3f", 4)}, R"({"value":"//4APw=="})"},
      {{"type.googleapis.com/x", ""}, R"({"type_url":"type.googleapis.com/x"})"},
      {{"<t>", "hello world"}, R"({"type_url":"\u003ct\u003e","value":"aGVsbG8gd29ybGQ="})"},
      {{"", ""}, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DetailJson(c.detail), c.want);
  }
}

}  // namespace
}  // namespace result
