// The API surface over real HTTP: routing, request binding and the envelope,
// against the built service on a free port.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using Headers = std::map<std::string, std::string>;

// The type the requests send. Answers in the envelope carry kEnvelopeType instead, with a charset,
// and the header is compared as exact text.
const char kJson[] = "application/json";
const char kText[] = "text/plain; charset=utf-8";
const char kEnvelopeType[] = "application/json; charset=utf-8";
// The code 500 stands inside the body only: the rows that expect this envelope still expect HTTP
// status 200.
const std::string kFallbackEnvelope =
    "{\"success\":false,\"code\":500,\"msg\":\"服务器开小差啦，稍后再来试一试\",\"data\":null}";
// The routes over the action service, which nothing serves here: the request
// bound and the logic ran into the closed port.
const std::string kActionServiceDownMsg =
    "last connection error: connection to 127.0.0.1:1 failed, and no other server is ready";
// Shows that a request got through binding and as far as the remote call. Its message names port
// 1, so it must agree with the ActionRpc target in the configuration below.
const std::string kActionServiceDown =
    "{\"success\":false,\"code\":500,\"msg\":\"" + kActionServiceDownMsg + "\",\"data\":null}";
const std::string kEmptyOk = "{\"success\":true,\"code\":200,\"msg\":\"OK\",\"data\":null}";

// Builds a body with every field except data. The argument replaces the whole ip member, name
// included, so a row can give it another type: "\"ip\":5" sends a number and "\"ip\":null" a null,
// while the rest stays valid.
std::string FullAction(const std::string& ip_member = "\"ip\":\"10.0.0.1\"") {
  return "{\"id\":\"1\",\"subjectId\":\"s\",\"subjectName\":\"n\",\"subjectDescription\":\"d\","
         "\"subjectType\":\"user\",\"subjectAction\":\"login\",\"objectId\":\"o\","
         "\"objectName\":\"on\",\"objectDescription\":\"od\"," +
         ip_member + ",\"requestUrl\":\"/x\",\"executeDate\":\"2024-01-01 00:00:00\"}";
}

// One service process serves the whole suite, because starting it for each test would be slow. The
// members are therefore static, and a test that brought the process down would make the following
// ones fail too.
class ApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must be set before StartOnFreePort runs, as the callback below reads dir_ to place the
    // configuration file. The plain pointer is owned by the fixture and freed in
    // TearDownTestSuite.
    dir_ = new std::string(testsupport::MakeTempDir("api-surface"));
    testsupport::ServingProcess s = testsupport::StartOnFreePort(
        [](int port) {
          std::string cfg = *dir_ + "/api.yaml";
          // MaxBytes above the JSON body's own 8 MiB cut, so that a large body
          // meets the request reading rather than the body size limit. The
          // call breaker is off: after the first failed call it refuses some
          // of the next ones at random, and each row expects the closed port's
          // own error.
          testsupport::WriteFile(
              cfg, "Name: action-api\nHost: 127.0.0.1\nPort: " + std::to_string(port) +
                       "\nMaxBytes: 16777216"
                       "\nMysql:\n  DataSource: u:p@tcp(127.0.0.1:3306)/action\nCacheRedis: []\n"
                       "Auth:\n  AccessSecret: s\n  AccessExpire: 1\n  VornTokenExpire: 1\n"
                       "ActionRpc:\n  Target: 127.0.0.1:1\n  NonBlock: true\n"
                       "  Middlewares:\n    Breaker: false\n");
          // The file is written before the child is created, since the child is given its path on
          // the command line and learns its port from it.
          return std::make_unique<testsupport::ChildProcess>(
              testsupport::BuildPath("cmd/action/api/action-api"),
              std::vector<std::string>{"-f", cfg});
        },
        "Starting server at");
    port_ = s.port;
    // Ownership passes from the unique_ptr to the static pointer; TearDownTestSuite deletes it.
    server_ = s.process.release();
    // No waiting time is given: StartOnFreePort was handed the same text, so the start line is
    // expected to be there already.
    ASSERT_TRUE(server_->WaitForStdout("Starting server at", 0s)) << server_->Stderr();
    ASSERT_FALSE(server_->exited()) << server_->Stderr();
  }
  // The process is told to stop and given up to 5 seconds before its handle is deleted, and its
  // folder goes last, so that the service does not lose its files while it is still shutting down.
  static void TearDownTestSuite() {
    server_->Signal(SIGTERM);
    server_->WaitExit(5s);
    delete server_;
    // The error_code form of remove_all reports a failure here instead of throwing, so a leftover
    // folder does not fail the suite.
    std::error_code ignored;
    std::filesystem::remove_all(*dir_, ignored);
    delete dir_;
  }

  // By default the body is an empty optional, meaning no body at all, which differs from a body of
  // zero length. The result is empty when no answer was obtained, so callers assert on it before
  // reading.
  static std::optional<testsupport::HttpResponse> Send(const std::string& method,
                                                       const std::string& target,
                                                       const Headers& headers = {},
                                                       std::optional<std::string> body = {}) {
    return testsupport::Fetch(port_, testsupport::BuildRequest(method, target, headers, body));
  }

  static inline std::string* dir_ = nullptr;
  static inline int port_ = 0;
  static inline testsupport::ChildProcess* server_ = nullptr;
};

// One request and the answer it must get. The rows are filled by position, so the order of the
// fields matters. status is the HTTP status, not the code inside the envelope.
struct Row {
  std::string name;
  std::string method;
  std::string target;
  Headers headers;
  std::optional<std::string> body;
  int status;
  std::string content_type;  // "-" for none at all
  std::string answer;
};

// Compares one answer with its row. A missing answer ends only this function, not the calling
// test, so the remaining rows still run; the row's name in each message tells which one failed.
void Check(const Row& row, const std::optional<testsupport::HttpResponse>& r) {
  ASSERT_TRUE(r.has_value()) << row.name;
  EXPECT_EQ(r->status, row.status) << row.name;
  // Asks for the header to be absent, which comparing with an empty text would not tell apart from
  // a header with an empty value.
  if (row.content_type == "-") {
    EXPECT_FALSE(r->has_header("Content-Type")) << row.name;
  } else {
    EXPECT_EQ(r->header("Content-Type"), row.content_type) << row.name;
  }
  // Plain text answers must also forbid content sniffing; for the other types this header is not
  // checked.
  if (row.content_type == kText) {
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff") << row.name;
  }
  EXPECT_EQ(r->body, row.answer) << row.name;
}

// The expected answer tells how far a request got: 404 or 405 means routing stopped it, 400 with
// plain text means binding did, and 200 with an envelope means the route's logic ran. That
// envelope is kActionServiceDown where the remote call was tried and kEmptyOk where the route
// answered without it.
TEST_F(ApiTest, RoutesBindingAndAnswers) {
  const Headers json = {{"Content-Type", kJson}};
  // Field order decides which fault is reported: with ip null and id missing, the answer names id.
  // Text after the first JSON value is ignored, so {"id":"a"} followed by "trailing" binds id and
  // fails on subjectId. A body sent under another media type is not read as JSON, and so a full
  // action still fails on id. Paths are cleaned before routing: /x/../from//me becomes /from/me.
  const std::vector<Row> rows = {
      // Routing.
      {"unknown path", "GET", "/Get-Actions", {}, {}, 404, kText, "404 page not found\n"},
      {"trailing slash cleaned",
       "GET",
       "/get-actions/",
       {},
       {},
       200,
       kEnvelopeType,
       kFallbackEnvelope},
      {"dot segments cleaned", "GET", "/x/../from//me", {}, {}, 200, kEnvelopeType, kEmptyOk},
      {"wrong method", "GET", "/add-actions", {}, {}, 405, "-", ""},
      {"HEAD is not special", "HEAD", "/get-actions", {}, {}, 405, "-", ""},
      {"OPTIONS unknown path", "OPTIONS", "/nothing", {}, {}, 404, kText, "404 page not found\n"},
      {"from without name", "GET", "/from", {}, {}, 404, kText, "404 page not found\n"},
      {"from with two segments", "GET", "/from/you/x", {}, {}, 404, kText, "404 page not found\n"},
      // Path parameter.
      {"from you", "GET", "/from/you", {}, {}, 200, kEnvelopeType, kEmptyOk},
      {"from me", "GET", "/from/me", {}, {}, 200, kEnvelopeType, kEmptyOk},
      {"from You",
       "GET",
       "/from/You",
       {},
       {},
       400,
       kText,
       "value \"You\" for field \"name\" is not defined in options \"[you me]\"\n"},
      {"from xyz",
       "GET",
       "/from/xyz",
       {},
       {},
       400,
       kText,
       "value \"xyz\" for field \"name\" is not defined in options \"[you me]\"\n"},
      // JSON body of the add route.
      {"empty object", "POST", "/add-actions", json, "{}", 400, kText, "field \"id\" is not set\n"},
      {"all but data", "POST", "/add-actions", json, FullAction(), 200, kEnvelopeType,
       kActionServiceDown},
      {"ip null", "POST", "/add-actions", json, FullAction("\"ip\":null"), 400, kText,
       "field \"ip\" mustn't be nil\n"},
      {"ip number", "POST", "/add-actions", json, FullAction("\"ip\":5"), 400, kText,
       "type mismatch for field \"ip\", expect \"string\", actual \"string\"\n"},
      {"first fault in field order", "POST", "/add-actions", json,
       "{\"ip\":null,\"subjectId\":\"s\"}", 400, kText, "field \"id\" is not set\n"},
      {"JSON sent as text/plain",
       "POST",
       "/add-actions",
       {{"Content-Type", "text/plain"}},
       FullAction(),
       400,
       kText,
       "field \"id\" is not set\n"},
      {"media type case matters",
       "POST",
       "/add-actions",
       {{"Content-Type", "Application/JSON"}},
       FullAction(),
       400,
       kText,
       "field \"id\" is not set\n"},
      {"charset parameter",
       "POST",
       "/add-actions",
       {{"Content-Type", "application/json; charset=utf-8"}},
       FullAction(),
       200,
       kEnvelopeType,
       kActionServiceDown},
      {"text after the first value", "POST", "/add-actions", json, "{\"id\":\"a\"} trailing", 400,
       kText, "field \"subjectId\" is not set\n"},
      {"array body", "POST", "/add-actions", json, "[1]", 400, kText, "type mismatch\n"},
      {"string body", "POST", "/add-actions", json, "\"x\"", 400, kText,
       "unsupported type on setting field value\n"},
      {"number body", "POST", "/add-actions", json, "5", 400, kText,
       "unsupported type on setting field value\n"},
      {"null body", "POST", "/add-actions", json, "null", 400, kText,
       "unsupported type on setting field value\n"},
      {"update empty object", "POST", "/update-actions", json, "{}", 400, kText,
       "field \"id\" is not set\n"},
      {"update full", "POST", "/update-actions", json, FullAction(), 200, kEnvelopeType,
       kActionServiceDown},
      // GET routes that take their key from a JSON body only.
      {"by ip from query only",
       "GET",
       "/get-actions-by-ip?ip=10.0.0.1",
       {},
       {},
       400,
       kText,
       "field \"ip\" is not set\n"},
      {"by ip from body", "GET", "/get-actions-by-ip", json, "{\"ip\":\"10.0.0.1\"}", 200,
       kEnvelopeType, kActionServiceDown},
      {"by subject name", "GET", "/get-actions-by-subjectName", json, "{\"subjectName\":\"a\"}",
       200, kEnvelopeType, kEmptyOk},
      {"by subject name missing",
       "GET",
       "/get-actions-by-subjectName",
       {},
       {},
       400,
       kText,
       "field \"subjectName\" is not set\n"},
      {"by subject type", "GET", "/get-actions-by-subjectType", json, "{\"subjectType\":\"\"}", 200,
       kEnvelopeType, kEmptyOk},
      {"by subject type missing",
       "GET",
       "/get-actions-by-subjectType",
       {},
       {},
       400,
       kText,
       "field \"subjectType\" is not set\n"},
      {"by conditions", "POST", "/get-actions-by-conditions", json, "{\"conditions\":\"a\"}", 200,
       kEnvelopeType, kActionServiceDown},
      {"listing without body", "GET", "/get-actions", {}, {}, 200, kEnvelopeType, kFallbackEnvelope},
      {"listing ignores the query",
       "GET",
       "/get-actions?ip=1.2.3.4",
       {},
       {},
       200,
       kEnvelopeType,
       kFallbackEnvelope},
      // Query, form and media type failures.
      {"bad query escape",
       "GET",
       "/get-actions?a=%zz",
       {},
       {},
       400,
       kText,
       "invalid URL escape \"%zz\"\n"},
      {"unparsable media type",
       "POST",
       "/add-actions",
       {{"Content-Type", "/"}},
       FullAction(),
       400,
       kText,
       "mime: no media type\n"},
  };
  for (const Row& row : rows) {
    Check(row, Send(row.method, row.target, row.headers, row.body));
  }
}

// A known path with the wrong method must name the right one in Allow, which the 405 rows of the
// table above do not check.
TEST_F(ApiTest, WrongMethodNamesTheAllowedOne) {
  struct MethodRow {
    std::string method, target, allow;
  };
  for (const MethodRow& row : std::vector<MethodRow>{{"GET", "/add-actions", "POST"},
                                                     {"DELETE", "/get-actions", "GET"},
                                                     {"PUT", "/from/you", "GET"}}) {
    auto r = Send(row.method, row.target);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 405);
    EXPECT_EQ(r->header("Allow"), row.allow) << row.target;
  }
}

TEST_F(ApiTest, MalformedBodiesGetPlainTextAnswers) {
  const Headers json = {{"Content-Type", kJson}};
  {
    auto r = Send("POST", "/add-actions", json, "{\"id\":");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    // rfind with position 0 can match only at the start, so a result of 0 means the body begins
    // with this text. The wording of the error itself is left open; the line after checks only how
    // the answer ends.
    EXPECT_EQ(r->body.rfind("string: `{\"id\":`, error: `", 0), 0u) << r->body;
    EXPECT_EQ(r->body.substr(r->body.size() - 2), "`\n");
  }
  {
    // 100,000 arrays opened and never closed: the deep nesting must end in an ordinary 400 and not
    // exhaust the stack of the process that the other tests share.
    auto r = Send("POST", "/add-actions", json, std::string(100000, '['));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body.rfind("string: `[[[", 0), 0u);
  }
  {
    // Only 8 MiB are read, so the JSON error is about the cut text.
    std::string body = "{\"id\":\"" + std::string(8 << 20, 'a') + "\"}";
    // The body has 7 + 8,388,608 + 2 = 8,388,617 bytes, 9 over the 8 MiB cut, yet well under the
    // configured MaxBytes of 16,777,216. It is valid JSON as sent and becomes invalid only through
    // the cut.
    auto r = Send("POST", "/add-actions", json, body);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body.rfind("string: `{\"id\":\"aaa", 0), 0u);
    // The closing quote and brace fall behind the cut, so finding them before the final backtick
    // would mean that the whole body had been read.
    EXPECT_EQ(r->body.find("\"}`"), std::string::npos);
  }
  {
    // The header announces the boundary xyz while the body uses abc, so no part can be found. Only
    // the status and type are checked, not the error's wording.
    auto r = Send("POST", "/add-actions", {{"Content-Type", "multipart/form-data; boundary=xyz"}},
                  "--abc\r\nbroken\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->header("Content-Type"), kText);
  }
  {
    // The bad escape is in the path here, not in the query as in the table, so the target cannot
    // be decoded for routing.
    auto r = Send("GET", "/%zz");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
  }
}

TEST_F(ApiTest, HeaderLimits) {
  // A header value of 65,536 bytes must still be accepted, while the query of 1,048,576 bytes
  // below goes over the limit. That one is answered with 431, the status for header fields that
  // are too large, although it is the request line that is long.
  auto big_header = Send("GET", "/from/you", {{"X-Big", std::string(64 << 10, 'h')}});
  ASSERT_TRUE(big_header.has_value());
  EXPECT_EQ(big_header->status, 200);
  EXPECT_EQ(big_header->body, kEmptyOk);

  auto long_line = Send("GET", "/from/you?q=" + std::string(1 << 20, 'q'));
  ASSERT_TRUE(long_line.has_value());
  EXPECT_EQ(long_line->status, 431);
}

// Needs a route that calls the action service, since the closed port supplies the error to be
// logged. The answer only has to arrive; its content is covered by the table.
TEST_F(ApiTest, ErrorsAreLoggedOnceWithTheApiErrTag) {
  auto r = Send("POST", "/get-actions-by-conditions", {{"Content-Type", kJson}},
                "{\"conditions\":\"logged\"}");
  ASSERT_TRUE(r.has_value());
  // The log is read from the child's standard error, where the record may show up after the
  // answer, hence the wait of up to 5 seconds. The space at the end of the pattern requires the
  // record to go on after the message.
  ASSERT_TRUE(server_->WaitForStderr(
      "【API-ERR】 : rpc error: code = Unavailable desc = " + kActionServiceDownMsg + " ", 5s))
      << server_->Stderr();
}

}  // namespace
