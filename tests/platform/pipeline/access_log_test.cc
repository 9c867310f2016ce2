#include "platform/pipeline/access_log.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/http/body.h"
#include "platform/pipeline/chain.h"
#include "tests/platform/pipeline/harness.h"

namespace platform::pipeline {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace asio = boost::asio;

std::mutex remote_mu;
std::string last_remote;

// Answers as the target asks: /s/<status>/<ms>[/body] sets the status (0:
// none), moves the clock by <ms> and writes "body" when asked; every body is
// read to its end first.
asio::awaitable<void> Scripted(http::Request& req, http::ResponseWriter& w) {
  {
    std::lock_guard<std::mutex> lock(remote_mu);
    last_remote = req.remote_addr;
  }
  (void)co_await http::ReadAll(*req.body, 1 << 20);
  int status = std::stoi(req.Param("status"));
  ManualClock::Advance(std::chrono::milliseconds(std::stoi(req.Param("ms"))));
  if (status != 0) w.WriteHeader(status);
  if (req.route_path.ends_with("/body")) (void)co_await w.Write("echo:answer");
}

std::string Remote() {
  std::lock_guard<std::mutex> lock(remote_mu);
  return last_remote;
}

Settings LogOnly(bool verbose, bool colour = false) {
  Settings s = AllOff();
  s.middlewares.Log = true;
  s.access_log.verbose = verbose;
  s.access_log.colour = colour;
  s.access_log.now = &ManualClock::Now;
  return s;
}

std::unique_ptr<http::testing::RunningServer> Serve(const Settings& settings) {
  auto server = NewServer();
  for (const char* method : {"GET", "POST"}) {
    server->AddRoute(method, "/s/:status/:ms", Scripted);
    server->AddRoute(method, "/s/:status/:ms/body", Scripted);
  }
  Install(*server, settings);
  auto running = std::make_unique<http::testing::RunningServer>(std::move(server));
  EXPECT_FALSE(running->Start());
  return running;
}

std::string Raw(const std::string& method, const std::string& target, const std::string& headers,
                const std::string& body = "") {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + headers;
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "Connection: close\r\n\r\n" + body;
}

TEST(AccessLogTest, BriefFormByteForByte) {
  CaptureLog();
  auto srv = Serve(LogOnly(false));
  const std::string xff = "User-Agent: curl/8.4.0\r\nX-Forwarded-For: 10.1.2.3\r\n";
  const std::string long_body = std::string(1000, 'a') + std::string(500, 'b');
  struct Row {
    std::string name, method, target, headers, body;
    std::string level;
    // The content; "$REMOTE" stands for the connection's address.
    std::string content;
    std::string slow;  // the slow record before it, or ""
  };
  const std::string dump_head = "POST /s/500/0 HTTP/1.1\r\nHost: t\r\n" + xff +
                                "Content-Length: 1500\r\nConnection: close\r\n\r\n";
  const std::vector<Row> rows = {
      {"forwarded client, query kept", "GET", "/s/200/3/body?x=1&y=2", xff, "", "info",
       "[HTTP] 200 - GET /s/200/3/body?x=1&y=2 - 10.1.2.3 - curl/8.4.0", ""},
      {"no status set is 200, remote address without X-Forwarded-For", "GET", "/s/0/0", "", "",
       "info", "[HTTP] 200 - GET /s/0/0 - $REMOTE - ", ""},
      {"empty X-Forwarded-For is not used", "GET", "/s/0/0", "X-Forwarded-For: \r\n", "", "info",
       "[HTTP] 200 - GET /s/0/0 - $REMOTE - ", ""},
      {"4xx is info", "GET", "/s/404/0", xff, "", "info",
       "[HTTP] 404 - GET /s/404/0 - 10.1.2.3 - curl/8.4.0", ""},
      {"5xx is error with the dump of the first 1024 body bytes", "POST", "/s/500/0", xff,
       long_body, "error",
       "[HTTP] 500 - POST /s/500/0 - 10.1.2.3 - curl/8.4.0\n" + dump_head +
           long_body.substr(0, 1024),
       ""},
      {"exactly 500 ms is not slow", "GET", "/s/201/500", xff, "", "info",
       "[HTTP] 201 - GET /s/201/500 - 10.1.2.3 - curl/8.4.0", ""},
      {"above 500 ms a slow record comes first", "GET", "/s/201/501", xff, "", "info",
       "[HTTP] 201 - GET /s/201/501 - 10.1.2.3 - curl/8.4.0",
       "[HTTP] 201 - GET /s/201/501 - 10.1.2.3 - curl/8.4.0 - slowcall(501.0ms)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    size_t from = Records().size();
    auto resp = Send(srv->port(), Raw(row.method, row.target, row.headers, row.body));
    std::string want = row.content;
    if (auto at = want.find("$REMOTE"); at != std::string::npos) want.replace(at, 7, Remote());
    // The record of this request: a late one of an earlier test may come in
    // between.
    std::optional<Record> line = WaitRecord(
        [&](const Record& r) {
          return r.content.starts_with("[HTTP] ") && !r.content.ends_with(")") &&
                 r.content.find(" " + row.method + " " + row.target + " - ") != std::string::npos;
        },
        from);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->content, want);
    EXPECT_EQ(line->level, row.level);
    EXPECT_TRUE(line->has_duration);
    std::vector<Record> slow = RecordsWith("slowcall(", from);
    if (row.slow.empty()) {
      EXPECT_TRUE(slow.empty());
    } else {
      ASSERT_EQ(slow.size(), 1u);
      EXPECT_EQ(slow[0].content, row.slow);
      EXPECT_EQ(slow[0].level, "slow");
      EXPECT_TRUE(slow[0].has_duration);
      // Written before the access record.
      std::vector<Record> all = Records();
      size_t slow_at = all.size(), access_at = all.size();
      for (size_t i = all.size(); i-- > from;) {
        if (all[i].content == row.slow) slow_at = i;
        if (all[i].content == want) access_at = i;
      }
      EXPECT_LT(slow_at, access_at);
    }
  }
}

TEST(AccessLogTest, DetailedFormByteForByte) {
  CaptureLog();
  auto srv = Serve(LogOnly(true));
  struct Row {
    std::string name, method, target, headers, body;
    std::string level, content, slow;
  };
  const std::string fwd = "X-Forwarded-For: 10.9.9.9\r\n";
  const std::vector<Row> rows = {
      {"both bodies, remote address not the forwarded one", "POST", "/s/201/12/body", fwd, "hello",
       "info",
       "[HTTP] POST - 201 - $REMOTE - 12.0ms\n=> POST /s/201/12/body HTTP/1.1\r\nHost: t\r\n" +
           fwd + "Content-Length: 5\r\nConnection: close\r\n\r\nhello\n<= echo:answer",
       ""},
      {"no body written: no answer part; 5xx is error", "GET", "/s/503/1", "", "", "error",
       "[HTTP] GET - 503 - $REMOTE - 1.0ms\n=> GET /s/503/1 HTTP/1.1\r\nHost: t\r\n"
       "Connection: close\r\n\r\n\n",
       ""},
      {"slow", "GET", "/s/0/750", "", "", "info",
       "[HTTP] GET - 200 - $REMOTE - 750.0ms\n=> GET /s/0/750 HTTP/1.1\r\nHost: t\r\n"
       "Connection: close\r\n\r\n\n",
       "[HTTP] GET - 200 - $REMOTE - slowcall(750.0ms)\n=> GET /s/0/750 HTTP/1.1\r\nHost: t\r\n"
       "Connection: close\r\n\r\n\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    size_t from = Records().size();
    Send(srv->port(), Raw(row.method, row.target, row.headers, row.body));
    auto fill = [](std::string s) {
      for (size_t at; (at = s.find("$REMOTE")) != std::string::npos;) s.replace(at, 7, Remote());
      return s;
    };
    std::optional<Record> line = WaitRecord(
        [&](const Record& r) {
          return r.content.starts_with("[HTTP] ") &&
                 r.content.find("slowcall(") == std::string::npos &&
                 r.content.find("=> " + row.method + " " + row.target + " HTTP/1.1") !=
                     std::string::npos;
        },
        from);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->content, fill(row.content));
    EXPECT_EQ(line->level, row.level);
    EXPECT_FALSE(line->has_duration);
    std::vector<Record> slow = RecordsWith("slowcall(", from);
    if (row.slow.empty()) {
      EXPECT_TRUE(slow.empty());
    } else {
      ASSERT_EQ(slow.size(), 1u);
      EXPECT_EQ(slow[0].content, fill(row.slow));
      EXPECT_EQ(slow[0].level, "slow");
    }
  }
}

TEST(AccessLogTest, ColoursOfStatusAndMethod) {
  struct Row {
    int status;
    std::string want;
  };
  for (const Row& row : std::vector<Row>{
           {200, "\x1b[42;97;1m 200 \x1b[0m"},
           {299, "\x1b[42;97;1m 299 \x1b[0m"},
           {301, "\x1b[44;97;1m 301 \x1b[0m"},
           {404, "\x1b[45;97;1m 404 \x1b[0m"},
           {500, "\x1b[103;90;1m 500 \x1b[0m"},
           {199, "\x1b[103;90;1m 199 \x1b[0m"},
       }) {
    EXPECT_EQ(ColouredStatus(row.status), row.want);
  }
  struct MethodRow {
    std::string method, want;
  };
  for (const MethodRow& row : std::vector<MethodRow>{
           {"GET", "\x1b[44;97;1m GET \x1b[0m"},
           {"POST", "\x1b[46;97;1m POST \x1b[0m"},
           {"PUT", "\x1b[103;90;1m PUT \x1b[0m"},
           {"DELETE", "\x1b[41;97;1m DELETE \x1b[0m"},
           {"PATCH", "\x1b[42;97;1m PATCH \x1b[0m"},
           {"HEAD", "\x1b[45;97;1m HEAD \x1b[0m"},
           {"OPTIONS", "\x1b[107;90;1m OPTIONS \x1b[0m"},
           {"TRACE", "TRACE"},
           {"get", "get"},
       }) {
    EXPECT_EQ(ColouredMethod(row.method), row.want);
  }

  CaptureLog();
  auto srv = Serve(LogOnly(false, /*colour=*/true));
  size_t from = Records().size();
  Send(srv->port(), Raw("GET", "/s/0/0", "User-Agent: ua\r\nX-Forwarded-For: 1.2.3.4\r\n"));
  auto line = WaitRecord(
      [](const Record& r) {
        return r.content.starts_with("[HTTP]") && r.content.find(" /s/0/0 - 1.2.3.4 - ua") !=
                                                      std::string::npos;
      },
      from);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->content,
            "[HTTP] \x1b[42;97;1m 200 \x1b[0m - \x1b[44;97;1m GET \x1b[0m /s/0/0 - 1.2.3.4 - ua");
}

}  // namespace
}  // namespace platform::pipeline
