// How the server delimits a request on the wire: heads whose body framing is
// ambiguous are refused with a 400 and the connection closed, so that bytes
// meant as one request's body are never served as another request.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/http/server.h"
#include "tests/platform/http/client.h"

namespace platform::http {
namespace {

using testing::RawConn;
using testing::RunningServer;
using namespace std::chrono_literals;

// A request that must never be served when it hides behind a refused head.
const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";

class FramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.host = "127.0.0.1";
    o.threads = 2;
    // A server that misreads a framing waits for bytes that never come: its
    // read limit ends that wait, so a fault fails the test instead of hanging it.
    o.timeout_ms = 3000;
    auto s = std::make_unique<Server>(o);
    s->AddRoute("POST", "/echo", [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
      Result<std::string> all = co_await ReadAll(*r.body, 1 << 20);
      std::string out = "len=" + std::to_string(r.content_length) + " body=";
      out += all.ok() ? *all : "error: " + all.error().Text();
      (void)co_await w.Write(out);
    });
    // Answers without reading the body.
    s->AddRoute("POST", "/len", [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
      (void)co_await w.Write("len=" + std::to_string(r.content_length));
    });
    s->AddRoute("GET", "/len", [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
      (void)co_await w.Write("len=" + std::to_string(r.content_length));
    });
    s->AddRoute("GET", "/smuggled", [this](Request&, ResponseWriter& w) -> asio::awaitable<void> {
      ++smuggled_;
      (void)co_await w.Write("smuggled");
    });
    srv_ = std::make_unique<RunningServer>(std::move(s));
    ASSERT_FALSE(srv_->Start());
  }

  // Sends `bytes` on a fresh connection and expects the refusal: one 400 in
  // the form of every malformed head, then the connection closed, and nothing
  // that followed the head served.
  void ExpectRefused(const std::string& bytes) {
    int before = smuggled_.load();
    auto c = RawConn::Dial(srv_->port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(bytes));
    auto r = c->Read();
    ASSERT_TRUE(r);
    // Served instead: the connection stays open, nothing more to wait for.
    ASSERT_EQ(r->status_line, "HTTP/1.1 400 Bad Request") << r->body;
    EXPECT_EQ(r->Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->Get("Connection"), "close");
    // The answer has no length: it runs to the close, so a second answer
    // would show here.
    EXPECT_EQ(r->body, "400 Bad Request");
    EXPECT_TRUE(c->WaitClosed(5s));
    EXPECT_EQ(smuggled_.load(), before) << "the bytes after the head were served";
  }

  // Sends `bytes` and reads the answers of `bodies.size()` requests.
  void ExpectServed(const std::string& bytes, const std::vector<std::string>& bodies) {
    auto c = RawConn::Dial(srv_->port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(bytes));
    for (const std::string& body : bodies) {
      auto r = c->Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, body);
    }
  }

  std::atomic<int> smuggled_{0};
  std::unique_ptr<RunningServer> srv_;
};

TEST_F(FramingTest, TransferEncodingOtherThanChunkedIsRefused) {
  struct Row {
    std::string name;
    std::string fields;  // header lines after Host, each ending in \r\n
    std::string body;    // what follows the head before the hidden request
  };
  const std::vector<Row> rows = {
      {"gzip", "Transfer-Encoding: gzip\r\n", ""},
      {"identity", "Transfer-Encoding: identity\r\n", ""},
      {"unknown coding", "Transfer-Encoding: x\r\n", ""},
      {"empty value", "Transfer-Encoding:\r\n", ""},
      {"blank value", "Transfer-Encoding:   \r\n", ""},
      {"chunked not last", "Transfer-Encoding: chunked, identity\r\n", ""},
      {"quoted chunked", "Transfer-Encoding: \"chunked\"\r\n", ""},
      // Codings we do not implement, even when chunked comes last.
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"},
      {"chunked twice in a list", "Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n"},
      {"trailing comma", "Transfer-Encoding: chunked,\r\n", "0\r\n\r\n"},
      {"parameter", "Transfer-Encoding: chunked;q=1\r\n", "0\r\n\r\n"},
      // Several fields.
      {"gzip field then chunked field", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       "0\r\n\r\n"},
      {"chunked field then gzip field", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
       ""},
      {"chunked field twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       "0\r\n\r\n"},
      {"empty field then chunked field", "Transfer-Encoding:\r\nTransfer-Encoding: chunked\r\n",
       "0\r\n\r\n"},
      // Beside a Content-Length, in either order; the length covers the
      // hidden request, the chunked reading does not.
      {"length then chunked",
       "Content-Length: " + std::to_string(5 + kSmuggled.size()) +
           "\r\nTransfer-Encoding: chunked\r\n",
       "0\r\n\r\n"},
      {"chunked then length",
       "Transfer-Encoding: chunked\r\nContent-Length: " + std::to_string(5 + kSmuggled.size()) +
           "\r\n",
       "0\r\n\r\n"},
      {"unknown coding then length",
       "Transfer-Encoding: x\r\nContent-Length: " + std::to_string(kSmuggled.size()) + "\r\n", ""},
      {"length then zero length and chunked", "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n",
       "0\r\n\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExpectRefused("POST /echo HTTP/1.1\r\nHost: x\r\n" + row.fields + "\r\n" + row.body +
                  kSmuggled);
  }
}

TEST_F(FramingTest, TransferEncodingInHttp10IsRefused) {
  for (std::string fields : {
           "Transfer-Encoding: chunked\r\n",
           "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n",
           "Connection: keep-alive\r\nTransfer-Encoding: gzip\r\n",
           "Connection: keep-alive\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n",
       }) {
    SCOPED_TRACE(fields);
    ExpectRefused("POST /echo HTTP/1.0\r\n" + fields + "\r\n0\r\n\r\n" + kSmuggled);
  }
}

TEST_F(FramingTest, ChunkedAloneIsReadAndTheNextRequestServed) {
  // The counterpart of the refusals: the same bytes behind a plain chunked
  // head are one body and then a second, legitimate request.
  for (std::string coding : {"chunked", "Chunked", "CHUNKED", "  chunked  "}) {
    SCOPED_TRACE(coding);
    int before = smuggled_.load();
    ExpectServed("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding +
                     "\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + kSmuggled,
                 {"len=-1 body=abc", "smuggled"});
    EXPECT_EQ(smuggled_.load(), before + 1);
  }
}

TEST_F(FramingTest, ContentLengthBeyondTheSignedRangeOrInConflictIsRefused) {
  const std::vector<std::string> refused = {
      "Content-Length: 9223372036854775808\r\n",   // 2^63
      "Content-Length: 18446744073709551615\r\n",  // 2^64-1
      "Content-Length: 18446744073709551616\r\n",  // 2^64
      "Content-Length: 99999999999999999999999\r\n",
      "Content-Length: 3\r\nContent-Length: 4\r\n",
      "Content-Length: 4\r\nContent-Length: 3\r\n",
      "Content-Length: 3, 4\r\n",
      "Content-Length: 9223372036854775808\r\nContent-Length: 9223372036854775808\r\n",
      "Content-Length: -1\r\n",
      "Content-Length: +3\r\n",
      "Content-Length:\r\n",
      "Content-Length: 0x3\r\n",
  };
  for (const std::string& fields : refused) {
    SCOPED_TRACE(fields);
    ExpectRefused("POST /echo HTTP/1.1\r\nHost: x\r\n" + fields + "\r\nabc" + kSmuggled);
  }
  // The largest length stays a length: the answer comes, the connection
  // does not stay for a body that cannot be drained.
  auto c = RawConn::Dial(srv_->port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(
      c->Send("POST /len HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775807\r\n\r\n"
              "abc"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "len=9223372036854775807");
  EXPECT_EQ(r->Get("Connection"), "close");
  // Equal lengths say the same thing once.
  for (std::string fields :
       {"Content-Length: 3\r\nContent-Length: 3\r\n", "Content-Length: 3, 3\r\n"}) {
    SCOPED_TRACE(fields);
    ExpectServed("POST /echo HTTP/1.1\r\nHost: x\r\n" + fields + "\r\nabc" + kSmuggled,
                 {"len=3 body=abc", "smuggled"});
  }
}

TEST_F(FramingTest, HostIsRequiredOnceInHttp11AndNeverTwice) {
  struct Row {
    std::string head;  // request line and fields, without the blank line
    bool served;
  };
  const std::vector<Row> rows = {
      {"GET /len HTTP/1.1", false},
      {"GET /len HTTP/1.1\r\nHost: a\r\nHost: b", false},
      {"GET /len HTTP/1.1\r\nHost: a\r\nHost: a", false},
      {"GET /len HTTP/1.1\r\nHost: a\r\nhost: a", false},
      {"GET /len HTTP/1.0\r\nHost: a\r\nHost: b", false},
      {"GET /len HTTP/1.1\r\nHost: a", true},
      {"GET /len HTTP/1.1\r\nHost:", true},  // an empty authority is still one
      {"GET /len HTTP/1.1\r\nHOST: a", true},
      {"GET /len HTTP/1.0", true},
      {"GET /len HTTP/1.0\r\nHost: a", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.head);
    if (row.served) {
      auto c = RawConn::Dial(srv_->port());
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->Send(row.head + "\r\n\r\n"));
      auto r = c->Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "len=0");
    } else {
      ExpectRefused(row.head + "\r\n\r\n" + kSmuggled);
    }
  }
}

TEST_F(FramingTest, VersionsOtherThanOneZeroAndOneOneAreRefused) {
  for (std::string version : {"HTTP/0.9", "HTTP/1.2", "HTTP/1.9", "HTTP/2.0", "HTTP/9.9"}) {
    SCOPED_TRACE(version);
    ExpectRefused("GET /len " + version + "\r\nHost: x\r\n\r\n" + kSmuggled);
  }
}

}  // namespace
}  // namespace platform::http
