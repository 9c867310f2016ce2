/*
 * Runs MakeHttpResult and the two write-failure loggers and checks both the answer and the error
 * records they leave. A StderrCapture is set up before the call, Take() ends it and returns the
 * text, and Lines cuts that into one string per record. RequestContext supplies a span with fixed
 * bytes, so records bound to a request can be recognised by kTrace and kSpan. Standard error
 * belongs to the whole process, so a capture also catches whatever other code writes there
 * meanwhile.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/constants/errors.h"
#include "common/result/httpResult.h"
#include "platform/core/context.h"
#include "tests/common/result/records.h"

namespace result {
namespace {

using platform::Error;
using platform::RemoteStatus;
using platform::StatusDetail;

// Sends standard error, where the console logger writes error records, to a
// temporary file for the life of the object.
class StderrCapture {
 public:
  StderrCapture() {
    // An array and not a pointer to a literal, because mkstemp writes the chosen name over the
    // X's.
    char path[] = "/tmp/common_result_stderr_XXXXXX";
    fd_ = mkstemp(path);
    EXPECT_GE(fd_, 0);
    // The name is removed at once; the open descriptor keeps the file usable, so nothing stays in
    // /tmp even if the test crashes.
    unlink(path);
    // Text still buffered from before must go to the real standard error, not into the capture.
    fflush(stderr);
    // The duplicate keeps the original target reachable. Redirecting descriptor 2 itself catches
    // direct writes as well as those made through stdio.
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  // Covers a scope that is left without Take(); after Take() it does nothing.
  ~StderrCapture() { Restore(); }

  // Restores standard error and returns what was written meanwhile.
  std::string Take() {
    // Comes first because it flushes the buffered records into the file before that is read.
    Restore();
    std::string out;
    char buf[4096];
    // Descriptor 2 was a duplicate of fd_ and shared its file offset, which the records have moved
    // to their end; without the rewind nothing would be read.
    lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  void Restore() {
    // A negative saved_ means already restored, which makes a second call harmless.
    if (saved_ < 0) return;
    // Must come before dup2, while descriptor 2 is still the file; later the buffered records
    // would go to the real standard error and be missing from the capture.
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  int fd_ = -1;
  int saved_ = -1;
};

// "a\nb" gives "a" and "b": the first newline is at 1, so the search goes on at 2 and the rest is
// added after the loop. A final newline adds no empty line, and empty input gives no lines, which
// is how a case without records is recognised.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(s.substr(start, nl - start));
  }
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

// The bytes count up, 01 to 10 in hex for the trace and a0 to a7 for the span, so a shifted or
// swapped byte shows. kTrace and kSpan spell out the same values and must change together with
// them.
platform::Context RequestContext() {
  platform::SpanContext span;
  for (size_t i = 0; i < span.trace_id.size(); ++i) span.trace_id[i] = static_cast<uint8_t>(i + 1);
  for (size_t i = 0; i < span.span_id.size(); ++i) span.span_id[i] = static_cast<uint8_t>(0xa0 + i);
  span.flags = 1;
  return platform::Context::Background().WithSpan(span);
}

constexpr char kTrace[] = R"("trace":"0102030405060708090a0b0c0d0e0f10")";
constexpr char kSpan[] = R"("span":"a0a1a2a3a4a5a6a7")";

Error Status(int code, std::string msg, std::vector<StatusDetail> details = {}) {
  return Error::FromStatus(RemoteStatus{code, std::move(msg), std::move(details)});
}

TEST(MakeHttpResultTest, AnswersAndRecords) {
  static const testing::Empty empty;
  static const testing::Act act = [] {
    testing::Act a;
    a.Id = "a<b";
    return a;
  }();
  struct Case {
    const char* name;
    std::function<HttpAnswer(const platform::Context&)> call;
    std::string body;
    // The one error record's content, or "" when nothing is logged.
    std::string record;
  };
  const Error own = constants::NewCodeError(201, "用户已存在");
  // Whenever an error is given the answer is dropped, so the own-error case passes &act and still
  // expects "data":null. The body comes from the classified error and the record from the
  // outermost one, so the two texts differ in the wrapped cases.
  const Case cases[] = {
      {"answer, no error",
       [](const platform::Context& c) { return MakeHttpResult(c, &empty, Error()); },
       R"({"success":true,"code":200,"msg":"OK","data":{}})", ""},
      {"no answer, no error",
       [](const platform::Context& c) { return MakeHttpResult(c, nullptr, Error()); },
       R"({"success":true,"code":200,"msg":"OK","data":null})", ""},
      {"typed null answer",
       [](const platform::Context& c) {
         // A typed null pointer must give "data":null just as a plain nullptr does, without the
         // record being read.
         return MakeHttpResult(c, static_cast<const testing::Act*>(nullptr), Error());
       },
       R"({"success":true,"code":200,"msg":"OK","data":null})", ""},
      {"answer with a<b",
       [](const platform::Context& c) { return MakeHttpResult(c, &act, Error()); },
       R"({"success":true,"code":200,"msg":"OK","data":{"id":"a\u003cb",)"
       R"("subjectId":"","subjectName":"","subjectDescription":"","subjectType":"",)"
       R"("subjectAction":"","objectId":"","objectName":"","objectDescription":"","ip":"",)"
       R"("requestUrl":"","executeDate":"","data":""}})",
       ""},
      {"own error; the answer is not written",
       [own](const platform::Context& c) { return MakeHttpResult(c, &act, own); },
       "{\"success\":false,\"code\":201,\"msg\":\"用户已存在\",\"data\":null}",
       "【API-ERR】 : 201 - 用户已存在 "},
      {"own error, wrapped: same answer, the wrapper's text logged",
       [own](const platform::Context& c) {
         return MakeHttpResult(c, nullptr, Error::Wrap(own, "add action: dup"));
       },
       "{\"success\":false,\"code\":201,\"msg\":\"用户已存在\",\"data\":null}",
       "【API-ERR】 : add action: dup "},
      {"refusal of the action service",
       [](const platform::Context& c) {
         return MakeHttpResult(c, nullptr, constants::NewCodeError(201, "duplicate id"));
       },
       R"({"success":false,"code":201,"msg":"duplicate id","data":null})",
       "【API-ERR】 : 201 - duplicate id "},
      {"unreachable action service",
       [](const platform::Context& c) {
         return MakeHttpResult(c, nullptr, Status(14, "connection refused"));
       },
       R"({"success":false,"code":500,"msg":"connection refused","data":null})",
       "【API-ERR】 : rpc error: code = Unavailable desc = connection refused "},
      {"status wrapped",
       [](const platform::Context& c) {
         // The status is found through the wrapper for the body, while the record shows only "get
         // by ip failed".
         return MakeHttpResult(c, nullptr,
                               Error::Wrap(Status(30102, "db down"), "get by ip failed"));
       },
       R"({"success":false,"code":30102,"msg":"db down","data":null})",
       "【API-ERR】 : get by ip failed "},
      {"status code outside the table",
       [](const platform::Context& c) {
         return MakeHttpResult(c, nullptr, Status(30999, "db down"));
       },
       R"({"success":false,"code":500,"msg":"db down","data":null})",
       "【API-ERR】 : rpc error: code = Code(30999) desc = db down "},
      {"status with a detail",
       [](const platform::Context& c) {
         // The detail blanks the message in the body, but the record still has "db down".
         return MakeHttpResult(c, nullptr,
                               Status(30102, "db down", {StatusDetail{"type.x/y", "\x01"}}));
       },
       R"({"success":false,"code":30102,"msg":"","data":null})",
       "【API-ERR】 : rpc error: code = Code(30102) desc = db down "},
      {"status with a detail, wrapped",
       [](const platform::Context& c) {
         return MakeHttpResult(c, nullptr,
                               Error::Wrap(Status(14, "x", {StatusDetail{"t", "v"}}), "outer"));
       },
       R"({"success":false,"code":500,"msg":"","data":null})", "【API-ERR】 : outer "},
      {"database failure in the listing",
       [](const platform::Context& c) {
         // The inner database text appears in neither place: the client reads the fallback and the
         // record shows "sql failed".
         return MakeHttpResult(c, nullptr,
                               Error::Wrap(Error::New("Error 1146: no table"), "sql failed"));
       },
       "{\"success\":false,\"code\":500,\"msg\":\"服务器开小差啦，稍后再来试一试\",\"data\":null}",
       "【API-ERR】 : sql failed "},
      {"record content escaped in the JSON log",
       [](const platform::Context& c) {
         // The expected record is in its escaped form, because the test searches the raw log line
         // and does not parse it.
         return MakeHttpResult(c, nullptr, Error::New("bad <input> \"q\""));
       },
       "{\"success\":false,\"code\":500,\"msg\":\"服务器开小差啦，稍后再来试一试\",\"data\":null}",
       R"(【API-ERR】 : bad \u003cinput\u003e \"q\" )"},
  };
  const platform::Context ctx = RequestContext();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made inside the loop, so each case starts with an empty file and finds only its own records.
    StderrCapture capture;
    HttpAnswer a = c.call(ctx);
    const std::vector<std::string> lines = Lines(capture.Take());
    // Errors are answered with HTTP status 200 too; the outcome is told by "success" and "code" in
    // the body.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
    EXPECT_FALSE(a.nosniff);
    EXPECT_EQ(a.body, c.body);
    if (c.record.empty()) {
      // The message is streamed only when the expectation fails, that is when there is a line, so
      // front() is not called on an empty list.
      EXPECT_TRUE(lines.empty()) << lines.front();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    // Both quotes belong to the search text, so the whole content is compared, including the blank
    // at its end.
    EXPECT_NE(line.find("\"content\":\"" + c.record + "\""), std::string::npos) << line;
    EXPECT_NE(line.find(R"("level":"error")"), std::string::npos) << line;
    EXPECT_NE(line.find(kTrace), std::string::npos) << line;
    EXPECT_NE(line.find(kSpan), std::string::npos) << line;
  }
}

TEST(MakeHttpResultTest, EncodingFailureAndSinkRecords) {
  // Status 0 marks a row that only writes a record: its default-made answer is not looked at, only
  // the log lines are.
  struct Case {
    const char* name;
    std::function<HttpAnswer()> call;  // null: only records are written
    int status;
    std::string body;
    std::vector<std::string> records;  // contents, in order
  };
  const Case cases[] = {
      {"answer that cannot be encoded",
       [] {
         static testing::Info info;
         info.Rows = platform::json::Value::Number("1x");
         // No error is passed in, yet the answer cannot be encoded: status 500 follows, with plain
         // text ending in a newline and nosniff set. The context has a span, but the record is
         // expected without a trace.
         return MakeHttpResult(RequestContext(), &info, Error());
       },
       500,
       "json: invalid number literal \"1x\"\n",
       {R"(marshal json failed, error: json: invalid number literal \"1x\")"}},
      {"write failure",
       [] {
         LogWriteFailure(Error::New("write tcp 127.0.0.1:80: broken pipe"));
         return HttpAnswer{};
       },
       0,
       "",
       {"write response failed, error: write tcp 127.0.0.1:80: broken pipe"}},
      {"short write",
       [] {
         LogShortWrite(48, 12);
         return HttpAnswer{};
       },
       0,
       "",
       {"actual bytes: 48, written bytes: 12"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture capture;
    HttpAnswer a = c.call();
    const std::vector<std::string> lines = Lines(capture.Take());
    if (c.status != 0) {
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
      EXPECT_TRUE(a.nosniff);
      EXPECT_EQ(a.body, c.body);
    }
    // Asserted before the loop, which uses the same index for both lists.
    ASSERT_EQ(lines.size(), c.records.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find("\"content\":\"" + c.records[i] + "\""), std::string::npos)
          << lines[i];
      EXPECT_NE(lines[i].find(R"("level":"error")"), std::string::npos) << lines[i];
      // Not bound to a request.
      EXPECT_EQ(lines[i].find("\"trace\""), std::string::npos) << lines[i];
    }
  }
}

}  // namespace
}  // namespace result
