// Outgoing POSTs and the URLs of collectors.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/http/client.h"
#include "tests/support/http_receiver.h"

namespace {

using namespace std::chrono_literals;
using platform::http::AbsoluteUrl;
using platform::http::FormatUrl;
using platform::http::ParseAbsoluteUrl;
using platform::http::Post;
using platform::http::PostRequest;

TEST(AbsoluteUrlTest, Pieces) {
  struct Case {
    const char* text;
    AbsoluteUrl want;
  };
  // The scheme comes back in lower case and an IPv6 host without its brackets. A missing port
  // stays empty and is not filled with a default, and a missing path becomes "/", also in front of
  // a bare query: "?only=query" gives "/?only=query".
  const Case cases[] = {
      {"http://collector:9411/api/v2/spans", {"http", "collector", "9411", "/api/v2/spans"}},
      {"HTTP://127.0.0.1", {"http", "127.0.0.1", "", "/"}},
      {"udp://agent:6831", {"udp", "agent", "6831", "/"}},
      {"http://[::1]:4318/v1/traces?x=1", {"http", "::1", "4318", "/v1/traces?x=1"}},
      {"http://h?only=query", {"http", "h", "", "/?only=query"}},
  };
  for (const Case& c : cases) {
    auto got = ParseAbsoluteUrl(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(got->scheme, c.want.scheme) << c.text;
    EXPECT_EQ(got->host, c.want.host) << c.text;
    EXPECT_EQ(got->port, c.want.port) << c.text;
    EXPECT_EQ(got->target, c.want.target) << c.text;
    auto again = ParseAbsoluteUrl(FormatUrl(*got));
    ASSERT_TRUE(again.ok()) << FormatUrl(*got);
    EXPECT_EQ(FormatUrl(*again), FormatUrl(*got));
  }
}

TEST(AbsoluteUrlTest, Refusals) {
  struct Case {
    const char* text;
    const char* why;
  };
  // `why` is only a piece of the message. Which fault is named depends on how far the parse gets:
  // "collector:9411" has something like a scheme and lacks the "//", while "localhost" has no
  // scheme at all. A port of five digits such as 65536 is out of range, but 123456 is already
  // refused as a number.
  const Case cases[] = {
      {"collector:9411", "no \"//\""},
      {"localhost", "no scheme"},
      {"://h", "no scheme"},
      {"1http://h", "no scheme"},
      {"http:///path", "empty host"},
      {"http://:80/", "empty host"},
      {"http://h:/", "empty port"},
      {"http://h:0", "port out of range"},
      {"http://h:65536", "port out of range"},
      {"http://h:123456", "port is not a number"},
      {"http://h:8o", "port is not a number"},
      {"http://user:secret@h/", "user information"},
      {"http://h/#frag", "fragment"},
      {"http://h /", "spaces and control bytes"},
      {"http://h/\r\nX: y", "spaces and control bytes"},
      {"http://[::1/", "unclosed"},
      {"http://[::1]x/", "bytes after"},
      {"http://[zz]/", "not an IPv6"},
      {"http://a:b:c/", "may not hold \":\""},
  };
  for (const Case& c : cases) {
    auto got = ParseAbsoluteUrl(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_NE(got.error().Text().find(c.why), std::string::npos)
        << c.text << ": " << got.error().Text();
    // Matters for the row with user information, whose password must not be repeated in the error.
    EXPECT_EQ(got.error().Text().find("secret"), std::string::npos) << "never shows a password";
  }
}

// Any complete answer is a success for Post, a 404 or 500 too; errors are left for requests that
// cannot be sent or answers that cannot be read.
TEST(PostTest, SendsTheRequestAndReadsAnyStatus) {
  testsupport::HttpReceiver receiver;
  struct Case {
    int status;
    const char* reason;
    const char* body;
  };
  for (const Case& c : {Case{200, "OK", "fine"}, Case{500, "Internal Server Error", "broken"},
                        Case{404, "Not Found", ""}}) {
    // Set before Post, which returns only once it has the answer.
    receiver.Answer(c.status, c.reason, c.body);
    PostRequest req;
    req.url = receiver.Url("/report?x=1");
    req.content_type = "application/json; charset=utf-8";
    req.headers = {{"X-Token", "t0ken"}};
    req.body = R"({"a":1})";
    auto got = Post(req);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->reason, c.reason);
    EXPECT_EQ(got->body, c.body);
  }
  // One receiver serves all the cases, so the three requests have piled up in order. Header names
  // are looked up in lower case although they were sent as "X-Token".
  auto seen = receiver.Received();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/report?x=1");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(seen[0].headers["x-token"], "t0ken");
  EXPECT_EQ(seen[0].headers["host"], "127.0.0.1:" + std::to_string(receiver.port()));
  EXPECT_EQ(seen[0].body, R"({"a":1})");
}

TEST(PostTest, FailuresAreErrors) {
  testsupport::HttpReceiver receiver;
  PostRequest req;
  req.content_type = "text/plain";

  // Nobody listening: the receiver's port once it is gone.
  int gone_port = 0;
  {
    // Its port was in use a moment ago and is closed when the block ends, so the connection is
    // refused.
    testsupport::HttpReceiver gone;
    gone_port = gone.port();
  }
  req.url = "http://127.0.0.1:" + std::to_string(gone_port) + "/";
  auto r = Post(req);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("post: connect"), std::string::npos) << r.error().Text();

  req.url = "https://127.0.0.1/";
  r = Post(req);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("unsupported scheme"), std::string::npos);

  // From here the address is a living receiver, so a failure must come from the headers.
  req.url = receiver.Url();
  req.headers = {{"Bad Name", "v"}};
  r = Post(req);
  ASSERT_FALSE(r.ok());
  // The line break would start a second header on the wire. Since the check below searches for
  // "line", the error message itself may not use that word either.
  req.headers = {{"X-Secret", "line\r\nInjected: 1"}};
  r = Post(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().find("line"), std::string::npos) << "a value is never shown";
  EXPECT_TRUE(receiver.Received().empty()) << "refused before anything was sent";
  // A bad header left in place would fail the next calls before they reach the answer they are
  // meant to test.
  req.headers.clear();

  // An answer over its limit.
  receiver.Answer(200, "OK", std::string(4096, 'x'));
  req.max_answer_bytes = 1024;
  r = Post(req);
  EXPECT_FALSE(r.ok());
  // Raised again to 1 MiB, so the next failure is not caused by the size.
  req.max_answer_bytes = 1 << 20;

  // Bad framing: two different lengths.
  receiver.AnswerRaw("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab");
  r = Post(req);
  EXPECT_FALSE(r.ok());
}

TEST(PostTest, ANeverAnsweringReceiverEndsAtTheTimeLimit) {
  testsupport::HttpReceiver receiver;
  receiver.SetMode(testsupport::HttpReceiver::Mode::kNeverAnswer);
  PostRequest req;
  req.url = receiver.Url();
  req.content_type = "text/plain";
  req.body = "x";
  // The error text repeats this number and must change with it. The lower bound of 250 ms leaves
  // some slack for the clock, and the upper one shows that the limit ended the wait.
  req.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = Post(req);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "post: timed out after 300 ms");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  // The request did arrive, so the time ran out waiting for the answer and not while connecting.
  EXPECT_EQ(receiver.WaitFor(1, 2s).size(), 1u);
}

}  // namespace
