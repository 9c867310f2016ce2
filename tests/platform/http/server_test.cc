/*
 * Drives an HTTP server over loopback sockets and checks what a client sees: routing, framing,
 * limits, time-outs, TLS, wrappers and graceful stop. MakeServer builds a server with a few fixed
 * routes; a test may add handlers or wrappers, hands it to RunningServer, starts it, then dials
 * with RawConn, sends raw requests and compares the answers, often from a table of rows. Routes
 * and wrappers are set before Start. Handlers run on the server's threads while the test runs on
 * its own, so they meet through atomics, channels and the Gate class. Waits have generous upper
 * bounds, so a slow machine does not fail a test.
 */
#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/platform/http/client.h"

namespace platform::http {
namespace {

using testing::GetRequest;
using testing::RawConn;
using testing::RunningServer;
using namespace std::chrono_literals;

// The text is copied into the closure, not into the coroutine's frame: a lambda coroutine reaches
// its captures through the closure object. The stored Handler must therefore outlive each call
// still in progress, or the Write would read a destroyed string.
Handler Text(std::string text) {
  return [text](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    (void)co_await w.Write(text);
  };
}

// Answers with the parts of the request the server filled in.
asio::awaitable<void> Describe(Request& r, ResponseWriter& w) {
  // Fields are separated by spaces so that tests can search for "name=me " with the trailing space
  // and not match a longer value. The remote address comes last, which lets a test cut it out by
  // taking everything from "remote=" to the end.
  std::string out = "method=" + r.method + " target=" + r.target + " path=" + r.path +
                    " clean=" + r.clean_path + " query=" + r.raw_query + " route=" + r.route_path +
                    " name=" + r.Param("name") + " len=" + std::to_string(r.content_length) +
                    " agent=" + r.headers.Get("user-agent") + " remote=" + r.remote_addr;
  // Set before the first Write. The routing table expects exactly "text/plain" from this handler,
  // where the Text handlers get "text/plain; charset=utf-8" without setting a type.
  w.Header().Set("Content-Type", "text/plain");
  (void)co_await w.Write(out);
}

// Host and port are overwritten whatever the caller passed, so tests that need a particular
// address must construct Server directly, as StartErrors does. The other options, such as the
// time-out and the TLS files, pass through unchanged.
std::unique_ptr<Server> MakeServer(ServerOptions o = {}) {
  o.host = "127.0.0.1";
  // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
  // real number is known only after Start, through srv.port().
  o.port = 0;
  // Two threads is the default for tests that do not ask for a number; an explicit non-zero count
  // is kept.
  if (o.threads == 0) o.threads = 2;
  auto s = std::make_unique<Server>(o);
  s->AddRoute("GET", "/get-actions", Text("get-actions"));
  s->AddRoute("POST", "/add-actions", Text("add-actions"));
  s->AddRoute("GET", "/from/:name", Describe);
  s->AddRoute("GET", "/describe", Describe);
  return s;
}

// Matching works on the cleaned path: doubled slashes, dot segments and a trailing slash still
// reach the route, but letter case counts. A path known under another method gives 405 with an
// Allow header and an empty body; an unknown path gives 404 even for OPTIONS. In a parameter, %20
// arrives decoded as a space, while /from/a%2Fb is refused just like the two-segment /from/you/x.
TEST(ServerTest, RoutesAnswersAndPlainTextErrors) {
  RunningServer srv(MakeServer());
  ASSERT_FALSE(srv.Start());
  struct Row {
    std::string method, target;
    int status;
    std::string body;  // exact; "*" + text: body contains text
    // An empty optional demands that the header be absent; it does not mean "unchecked". The 405
    // rows use this to prove that no Content-Type is sent.
    std::optional<std::string> allow, content_type, nosniff;
  };
  const std::string kText = "text/plain; charset=utf-8";
  const std::vector<Row> rows = {
      {"GET", "/get-actions", 200, "get-actions", {}, kText, {}},
      {"GET", "/get-actions/", 200, "get-actions", {}, kText, {}},
      {"GET", "//get-actions//", 200, "get-actions", {}, kText, {}},
      {"GET", "/x/../get-actions", 200, "get-actions", {}, kText, {}},
      {"GET", "/./get-actions?ip=1.2.3.4", 200, "get-actions", {}, kText, {}},
      {"GET", "/Get-Actions", 404, "404 page not found\n", {}, kText, "nosniff"},
      {"GET", "/nothing", 404, "404 page not found\n", {}, kText, "nosniff"},
      {"OPTIONS", "/nothing", 404, "404 page not found\n", {}, kText, "nosniff"},
      {"GET", "/add-actions", 405, "", "POST", {}, {}},
      {"DELETE", "/get-actions", 405, "", "GET", {}, {}},
      {"HEAD", "/add-actions", 405, "", "POST", {}, {}},
      {"OPTIONS", "/get-actions", 405, "", "GET", {}, {}},
      {"POST", "/get-actions/", 405, "", "GET", {}, {}},
      {"GET", "/from/you", 200, "*route=/from/:name name=you ", {}, "text/plain", {}},
      {"GET", "/from/me/", 200, "*name=me ", {}, "text/plain", {}},
      {"GET", "/from/a%20b", 200, "*name=a b ", {}, "text/plain", {}},
      {"GET", "/from", 404, "404 page not found\n", {}, kText, "nosniff"},
      {"GET", "/from/you/x", 404, "404 page not found\n", {}, kText, "nosniff"},
      {"GET", "/from/a%2Fb", 404, "404 page not found\n", {}, kText, "nosniff"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target);
    // Each row gets its own connection, so a wrong answer to one request cannot disturb the
    // reading of the next.
    auto c = RawConn::Dial(srv.port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(GetRequest(row.target, "", row.method)));
    // The reader has to know that the request was HEAD: such an answer may announce a
    // Content-Length with no body bytes after it, and waiting for them would hang.
    auto r = c->Read(row.method == "HEAD");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status);
    // The star is stripped before the search. For "*name=me " the body must contain "name=me "
    // somewhere; rows without a star must match in full.
    if (row.body.starts_with("*")) {
      EXPECT_NE(r->body.find(row.body.substr(1)), std::string::npos) << r->body;
    } else {
      EXPECT_EQ(r->body, row.body);
    }
    EXPECT_EQ(r->Get("Allow"), row.allow);
    EXPECT_EQ(r->Get("Content-Type"), row.content_type);
    EXPECT_EQ(r->Get("X-Content-Type-Options"), row.nosniff);
  }
}

// Shows how the views of one request differ. For /describe/?a=%20b&c the target keeps everything,
// the path drops the query but keeps the trailing slash, the clean path drops the slash too, and
// the query stays undecoded. The changing User-Agent proves that headers do not carry over from
// the request before.
TEST(ServerTest, RequestFieldsAndKeepAlive) {
  RunningServer srv(MakeServer());
  ASSERT_FALSE(srv.Start());
  auto c = RawConn::Dial(srv.port());
  ASSERT_TRUE(c);
  std::string remote;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(
        c->Send(GetRequest("/describe/?a=%20b&c", "User-Agent: t/" + std::to_string(i) + "\r\n")));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("method=GET target=/describe/?a=%20b&c path=/describe/ clean=/describe "
                           "query=a=%20b&c route=/describe name= len=0 agent=t/" +
                           std::to_string(i) + " remote=127.0.0.1:"),
              std::string::npos)
        << r->body;
    // HTTP/1.1 connections persist by default, so a kept one is expected to carry no Connection
    // header at all.
    EXPECT_EQ(r->Get("Connection"), std::nullopt);
    // The cut includes the client's port. A new connection would normally come from another port,
    // so an equal value in each round shows that the connection was reused.
    std::string this_remote = r->body.substr(r->body.find("remote="));
    if (i == 0) remote = this_remote;
    EXPECT_EQ(this_remote, remote) << "the same connection serves every request";
  }
  // "Connection: close" from the client ends the connection after the answer.
  ASSERT_TRUE(c->Send(GetRequest("/get-actions", "Connection: close\r\n")));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get("Connection"), "close");
  EXPECT_TRUE(c->WaitClosed(5s));
}

// However the bytes of heads arrive, each request is read whole and
// answered in order.
TEST(ServerTest, HeadsInPiecesAndSeveralInOneWrite) {
  RunningServer srv(MakeServer());
  ASSERT_FALSE(srv.Start());
  const std::string a = GetRequest("/describe?a");
  const std::string b = GetRequest("/describe?b");
  struct Row {
    std::string name;
    std::vector<std::string> pieces;  // sent one by one, a moment apart
    // Queries expected back, in order, one for each complete head in the pieces. Comparing them
    // shows both that no request was lost and that answers were not swapped.
    std::vector<std::string> want_queries;
  };
  // The pieces of a row must join up to whole requests. In the second row the first write carries
  // all of the first head plus 10 bytes of the next, so the server has to keep those bytes for the
  // following parse.
  std::vector<Row> rows = {
      {"two heads in one write", {a + b}, {"a", "b"}},
      {"a head and the start of the next", {a + b.substr(0, 10), b.substr(10)}, {"a", "b"}},
      {"a head split inside the request line and inside a field",
       {a.substr(0, 7), a.substr(7, 20), a.substr(27)},
       {"a"}},
  };
  Row bytes{"a head byte by byte", {}, {"b"}};
  for (char c : b) bytes.pieces.push_back(std::string(1, c));
  rows.push_back(bytes);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = RawConn::Dial(srv.port());
    ASSERT_TRUE(c);
    for (const std::string& piece : row.pieces) {
      ASSERT_TRUE(c->Send(piece));
      // The pause makes it likely that the server reads each piece separately. TCP does not
      // promise that, but the expected answers are the same if pieces merge.
      std::this_thread::sleep_for(2ms);
    }
    for (const std::string& q : row.want_queries) {
      auto r = c->Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_NE(r->body.find("query=" + q + " "), std::string::npos) << r->body;
    }
  }
}

// Answers that no longer fit the socket's buffer while the client does not
// read: what the first send leaves over is written later, and every answer
// arrives whole and in order once the client reads.
TEST(ServerTest, PipelinedAnswersToAClientThatReadsLate) {
  // The answers are made from the query, so each differs from its neighbours and any mix-up in
  // order or content shows. All requests go out before the first read, which forces the server to
  // hold output that the socket will not take yet.
  auto server = MakeServer();
  auto answer = [](const std::string& query) {
    // Whole copies of the query are appended until 60 KiB is reached. For "n=10" each copy is 5
    // bytes, so 12288 copies give exactly 61440 bytes. The test calls the same function to work
    // out what it should receive.
    std::string out;
    while (out.size() < 60 * 1024) out += query + ";";
    return out;
  };
  server->AddRoute("GET", "/answer", [answer](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    (void)co_await w.Write(answer(r.raw_query));
  });
  RunningServer srv(std::move(server));
  ASSERT_FALSE(srv.Start());
  auto c = RawConn::Dial(srv.port());
  ASSERT_TRUE(c);
  constexpr int kRequests = 200;  // 12 MB of answers: far more than loopback buffers hold
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += GetRequest("/answer?n=" + std::to_string(i));
  ASSERT_TRUE(c->Send(requests));
  // Without this pause the client might start reading early enough that the socket never fills,
  // and the path for left-over bytes would not be exercised.
  std::this_thread::sleep_for(200ms);  // the server fills the socket meanwhile
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Not printed on failure: 60 KiB each.
    ASSERT_TRUE(r->body == answer("n=" + std::to_string(i)))
        << r->body.size() << " bytes, starting " << r->body.substr(0, 40);
  }
}

// Checks how the writer frames bodies. An answer written in one small piece gets a Content-Length,
// a large one written in several pieces is chunked, and HEAD reports the length the body would
// have had, 5 for "hello", while sending none. A type the handler did not set is derived from the
// bytes: HTML is recognised even after leading spaces, and control bytes give
// application/octet-stream.
TEST(ServerTest, ResponseFraming) {
  struct Row {
    std::string method, path;
    std::function<asio::awaitable<void>(ResponseWriter&)> write;
    std::string status_line;
    // As in the routing table, an empty optional means the header must not be there. Each row thus
    // also checks that Content-Length and Transfer-Encoding are not sent together.
    std::optional<std::string> content_type, content_length, transfer_encoding;
    std::string body;
  };
  const std::string big(200 * 1024, 'b');
  const std::vector<Row> rows = {
      {"GET",
       "/empty",
       [](ResponseWriter&) -> asio::awaitable<void> { co_return; },
       "HTTP/1.1 200 OK",
       {},
       "0",
       {},
       ""},
      {"GET",
       "/text",
       [](ResponseWriter& w) -> asio::awaitable<void> { (void)co_await w.Write("plain words"); },
       "HTTP/1.1 200 OK",
       "text/plain; charset=utf-8",
       "11",
       {},
       "plain words"},
      {"GET",
       "/html",
       [](ResponseWriter& w) -> asio::awaitable<void> { (void)co_await w.Write("  <HTML><body>"); },
       "HTTP/1.1 200 OK",
       "text/html; charset=utf-8",
       "14",
       {},
       "  <HTML><body>"},
      {"GET",
       "/binary",
       [](ResponseWriter& w) -> asio::awaitable<void> {
         (void)co_await w.Write(std::string("\x00\x01", 2));
       },
       "HTTP/1.1 200 OK",
       "application/octet-stream",
       "2",
       {},
       std::string("\x00\x01", 2)},
      {"GET",
       "/labelled",
       [](ResponseWriter& w) -> asio::awaitable<void> {
         // A type set by the handler wins over the one that would be derived from the body.
         w.Header().Set("Content-Type", "application/json; charset=utf-8");
         (void)co_await w.Write("{}");
       },
       "HTTP/1.1 200 OK",
       "application/json; charset=utf-8",
       "2",
       {},
       "{}"},
      {"GET",
       "/unknown-status",
       [](ResponseWriter& w) -> asio::awaitable<void> {
         // A code without a standard reason phrase still needs a usable status line, so the
         // expected phrase is built from the number.
         w.WriteHeader(499);
         (void)co_await w.Write("Request Timeout");
       },
       "HTTP/1.1 499 status code 499",
       "text/plain; charset=utf-8",
       "15",
       {},
       "Request Timeout"},
      {"GET",
       "/no-content",
       [](ResponseWriter& w) -> asio::awaitable<void> {
         // A 204 answer must not have a body. What the handler writes is dropped, and neither a
         // type nor a length is sent; stray bytes would be taken for the start of the next answer
         // on this connection.
         w.WriteHeader(204);
         (void)co_await w.Write("dropped");
       },
       "HTTP/1.1 204 No Content",
       {},
       {},
       {},
       ""},
      {"GET",
       "/big",
       [big](ResponseWriter& w) -> asio::awaitable<void> {
         // 200 KiB in steps of 50 KiB makes four writes. The view points into the captured string,
         // so the pieces are not copied here.
         for (size_t i = 0; i < big.size(); i += 50 * 1024) {
           (void)co_await w.Write(std::string_view(big).substr(i, 50 * 1024));
         }
       },
       "HTTP/1.1 200 OK",
       "text/plain; charset=utf-8",
       {},
       "chunked",
       big},
      {"HEAD",
       "/head",
       [](ResponseWriter& w) -> asio::awaitable<void> { (void)co_await w.Write("hello"); },
       "HTTP/1.1 200 OK",
       "text/plain; charset=utf-8",
       "5",
       {},
       ""},
  };
  auto server = MakeServer();
  for (const Row& row : rows) {
    // Copied so that the route's closure owns the function instead of referring to the loop's row.
    // The coroutine that write(w) starts uses the captures inside this copy, which stays alive as
    // long as the handler does.
    auto write = row.write;
    server->AddRoute(
        row.method, row.path,
        [write](Request&, ResponseWriter& w) -> asio::awaitable<void> { co_await write(w); });
  }
  RunningServer srv(std::move(server));
  ASSERT_FALSE(srv.Start());
  auto c = RawConn::Dial(srv.port());  // one connection: framing errors would break the next answer
  ASSERT_TRUE(c);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    ASSERT_TRUE(c->Send(GetRequest(row.path, "", row.method)));
    auto r = c->Read(row.method == "HEAD");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, row.status_line);
    EXPECT_EQ(r->Get("Content-Type"), row.content_type);
    EXPECT_EQ(r->Get("Content-Length"), row.content_length);
    EXPECT_EQ(r->Get("Transfer-Encoding"), row.transfer_encoding);
    EXPECT_TRUE(r->Get("Date").has_value());
    // Sizes are compared first because a mismatch there prints two numbers; the content check
    // below avoids dumping 200 KiB into the log.
    EXPECT_EQ(r->body.size(), row.body.size());
    EXPECT_TRUE(r->body == row.body);
  }
}

// HTTP/1.1 keeps the connection unless told to close, and HTTP/1.0 closes it unless told to keep
// it. The answer names its choice only where it departs from the HTTP/1.1 default or where the
// client speaks 1.0.
TEST(ServerTest, ConnectionKeptOrClosedByVersion) {
  RunningServer srv(MakeServer());
  ASSERT_FALSE(srv.Start());
  struct Row {
    std::string version, extra;
    std::optional<std::string> connection;
    bool kept;
  };
  for (const Row& row : std::vector<Row>{
           {"HTTP/1.1", "", {}, true},
           {"HTTP/1.1", "Connection: close\r\n", "close", false},
           {"HTTP/1.0", "", "close", false},
           {"HTTP/1.0", "Connection: keep-alive\r\n", "keep-alive", true},
       }) {
    SCOPED_TRACE(row.version + " " + row.extra);
    auto c = RawConn::Dial(srv.port());
    ASSERT_TRUE(c);
    // Written by hand because the version varies by row. The extra field, if any, brings its own
    // line end, and the last CRLF closes the head.
    ASSERT_TRUE(
        c->Send("GET /get-actions " + row.version + "\r\nHost: x\r\n" + row.extra + "\r\n"));
    auto r = c->Read();
    ASSERT_TRUE(r);
    // The status line says HTTP/1.1 even to a 1.0 client.
    EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->body, "get-actions");
    EXPECT_EQ(r->Get("Connection"), row.connection);
    // A second answer on the same socket proves that it was kept; the header alone would only show
    // what the server claims.
    if (row.kept) {
      ASSERT_TRUE(c->Send(GetRequest("/get-actions")));
      auto again = c->Read();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->status, 200);
    } else {
      EXPECT_TRUE(c->WaitClosed(10s));
    }
  }
}

// Single long fields are accepted, even 512 KiB, but a head that passes 1 MiB is refused, whether
// one request line or many fields fill it. After a refusal the connection closes, since the rest
// of the head was not parsed and no next request can be located.
TEST(ServerTest, HeaderLimits) {
  RunningServer srv(MakeServer());
  ASSERT_FALSE(srv.Start());
  struct Row {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  const std::string k431 = "431 Request Header Fields Too Large";
  // Twenty fields of 60 KiB make 1200 KiB, above the limit of 1024 KiB, while each one is smaller
  // than the single fields accepted in the rows below. Only the total can cause the refusal.
  std::string many_headers;
  for (int i = 0; i < 20; ++i)
    many_headers += "X-Big-" + std::to_string(i) + ": " + std::string(60 * 1024, 'h') + "\r\n";
  const std::vector<Row> rows = {
      {"64 KiB header line",
       GetRequest("/get-actions", "X-Long: " + std::string(64 * 1024, 'a') + "\r\n"), 200,
       "get-actions"},
      {"512 KiB header value",
       GetRequest("/get-actions", "X-Long: " + std::string(512 * 1024, 'a') + "\r\n"), 200,
       "get-actions"},
      {"1 MiB request line", GetRequest("/get-actions?q=" + std::string(1 << 20, 'q')), 431, k431},
      {"headers above 1 MiB in total", GetRequest("/get-actions", many_headers), 431, k431},
      {"malformed request line", "GET\r\n\r\n", 400, "400 Bad Request"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = RawConn::Dial(srv.port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(row.request));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status);
    EXPECT_EQ(r->body, row.body);
    if (row.status >= 400) {
      // For these errors the body repeats the code and reason of the status line, so one string in
      // the row checks both.
      EXPECT_EQ(r->status_line, "HTTP/1.1 " + row.body);
      EXPECT_EQ(r->Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->Get("Connection"), "close");
    }
  }
}

// The read limit is 80% and the write limit 110% of the configured time: 3000 ms gives 2.4 s and
// 3.3 s. Zero and negative settings give 0 for both. The 1 ms and 7 ms rows check that fractions
// survive, 0.8 ms and 5.6 ms for reading, which whole-millisecond arithmetic would lose.
TEST(ServerTest, TimeLimitsFromRequestTimeout) {
  struct Row {
    int64_t ms;
    int64_t read_ns, write_ns;
  };
  for (const Row& row : std::vector<Row>{{3000, 2'400'000'000, 3'300'000'000},
                                         {0, 0, 0},
                                         {-5, 0, 0},
                                         {1, 800'000, 1'100'000},
                                         {7, 5'600'000, 7'700'000}}) {
    SCOPED_TRACE(row.ms);
    EXPECT_EQ(ReadLimit(row.ms).count(), row.read_ns);
    EXPECT_EQ(WriteLimit(row.ms).count(), row.write_ns);
  }
}

TEST(ServerTest, ReadLimitClosesStalledRequests) {
  ServerOptions o;
  o.timeout_ms = 250;  // read limit 200 ms
  RunningServer srv(MakeServer(o));
  ASSERT_FALSE(srv.Start());
  // Two ways to stall: a client that connects and sends nothing, and one that stops in the middle
  // of a field. Both must be cut off.
  for (std::string partial : {std::string(), std::string("GET /get-actions HTTP/1.1\r\nHost:")}) {
    SCOPED_TRACE(partial);
    auto c = RawConn::Dial(srv.port());
    ASSERT_TRUE(c);
    if (!partial.empty()) {
      ASSERT_TRUE(c->Send(partial));
    }
    // Eight seconds is only a ceiling to stop the test from hanging; the limit itself is 200 ms.
    EXPECT_TRUE(c->WaitClosed(8s));
  }
  // A prompt request on a fresh connection is still served.
  auto c = RawConn::Dial(srv.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(GetRequest("/get-actions")));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The read limit counts from the start of each request's head, not from the
// connection's start: a kept connection whose requests come at a steady pace
// stays open well past one limit, and closes about one limit after it falls
// silent. A limit that did not move on with each request would close it
// part-way; one that fired early would close it at once.
TEST(ServerTest, ReadLimitRestartsWithEachRequest) {
  ServerOptions o;
  o.timeout_ms = 1000;  // read limit 800 ms
  RunningServer srv(MakeServer(o));
  ASSERT_FALSE(srv.Start());
  auto c = RawConn::Dial(srv.port());
  ASSERT_TRUE(c);
  auto start = std::chrono::steady_clock::now();
  // 2500 ms is more than three read limits of 800 ms, so a deadline fixed when the connection
  // opened would expire inside this loop.
  for (int i = 0; std::chrono::steady_clock::now() - start < 2500ms; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(c->Send(GetRequest("/get-actions")));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    std::this_thread::sleep_for(100ms);  // the client's pace, well inside the limit
  }
  // Taken after the last 100 ms pause, so part of the final limit has already run and about 700 ms
  // should remain. The lower bound of 400 ms leaves room for timing noise yet still catches a
  // connection closed right away.
  auto silent = std::chrono::steady_clock::now();
  EXPECT_TRUE(c->WaitClosed(8s));
  EXPECT_GE(std::chrono::steady_clock::now() - silent, 400ms);
}

// Checks a condition that another thread will make true. It is tested once more after the
// deadline, so a thread that slept too long on a busy machine does not report failure for
// something that has happened meanwhile.
bool PollUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

TEST(ServerTest, TimeLimitsFreeStalledBodiesAndWrites) {
  ServerOptions o;
  o.timeout_ms = 250;  // read limit 200 ms, write limit 275 ms
  auto server = MakeServer(o);
  // Shared pointers, copied into the handler, keep both values alive for whichever side finishes
  // last. The handler stores the text first and sets the flag second; the test reads the text only
  // after seeing the flag, and that order is what keeps the plain string free of a data race.
  auto body_error = std::make_shared<std::string>();
  auto body_done = std::make_shared<std::atomic<bool>>(false);
  server->AddRoute("POST", "/read", [=](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    Result<std::string> all = co_await ReadAll(*r.body, 1 << 20);
    *body_error = all.ok() ? "no error" : all.error().Text();
    *body_done = true;
    (void)co_await w.Write("read");
  });
  server->AddRoute("GET", "/flood", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    std::string chunk(1 << 20, 'f');
    // Up to 256 MiB, far more than socket buffers take, so a client that does not read will block
    // the writer. A true result from Write is an error and ends the loop; ignoring it would keep
    // the handler going after the connection has failed.
    for (int i = 0; i < 256; ++i) {
      if (co_await w.Write(chunk)) break;  // the write limit ends it
    }
  });
  RunningServer srv(std::move(server));
  ASSERT_FALSE(srv.Start());

  // A body that never arrives in full: the handler's read fails.
  auto c = RawConn::Dial(srv.port());
  ASSERT_TRUE(c);
  // Announces 100 bytes and sends 9, so ReadAll keeps waiting until the read limit expires.
  ASSERT_TRUE(c->Send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly part"));
  ASSERT_TRUE(PollUntil([&] { return body_done->load(); }));
  EXPECT_EQ(*body_error, "i/o timeout");
  EXPECT_TRUE(c->WaitClosed(10s));

  // A client that stops reading a large answer: the write gives up, so a
  // graceful stop is not held up for ever.
  auto d = RawConn::Dial(srv.port());
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->Send(GetRequest("/flood")));
  // Shutdown runs on its own thread so that this one can time how long the server takes to return.
  std::thread stopper([&] { srv.server().Shutdown(); });
  // An EXPECT, not an ASSERT: leaving the test here would destroy a joinable thread, which
  // terminates the program.
  EXPECT_TRUE(srv.Returned(20s));
  stopper.join();
}

// A gate a handler waits on until the test opens it.
class Gate {
 public:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Room for one message means that an Open arriving before the handler waits is kept instead of
  // lost. The concurrent kind of channel is needed because Open is called from the test's thread
  // and Wait runs on a server thread.
  explicit Gate(asio::any_io_executor ex) : ch_(ex, 1) {}
  asio::awaitable<void> Wait() {
    // Set before the wait begins, so entered() means the handler has reached the gate, not that it
    // is already suspended. The channel's buffer covers the gap. With as_tuple, an error on the
    // channel comes back as a value and not as an exception.
    entered_ = true;
    (void)co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
  }
  // Does not block. One call lets one Wait through; the gate does not stay open for later ones.
  void Open() { ch_.try_send(boost::system::error_code()); }
  bool entered() const { return entered_; }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
  std::atomic<bool> entered_{false};
};

TEST(ServerTest, GracefulStopWaitsForActiveRequests) {
  RunningServer srv(MakeServer());
  Gate gate(srv.server().executor());  // destroyed before the server's loop
  // The handler holds a reference to the gate, so no call may still be waiting on it when the gate
  // is destroyed.
  srv.server().AddRoute("GET", "/slow",
                        [&gate](Request&, ResponseWriter& w) -> asio::awaitable<void> {
                          co_await gate.Wait();
                          (void)co_await w.Write("slow done");
                        });
  ASSERT_FALSE(srv.Start());
  // Read while the server is listening and kept, because the port is dialled again after the stop
  // has begun.
  uint16_t port = srv.port();

  auto slow = RawConn::Dial(port);
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->Send(GetRequest("/slow")));
  // Shutdown must not start until the request is really inside its handler; otherwise the
  // connection could count as idle and be closed without an answer.
  ASSERT_TRUE(PollUntil([&] { return gate.entered(); }));

  std::thread stopper([&] { srv.server().Shutdown(); });
  // New connections are refused once the listener is closed.
  EXPECT_TRUE(PollUntil([&] { return RawConn::Dial(port) == nullptr; }));
  // A zero wait just asks whether Start has returned yet. The check comes after the listener is
  // seen closed, so the stop is known to be under way.
  EXPECT_FALSE(srv.Returned(0ms)) << "Start must wait for the active request";

  gate.Open();
  auto r = slow->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "slow done");
  // The request came in on a connection that would normally be kept; the stop turns the answer
  // into the last one.
  EXPECT_EQ(r->Get("Connection"), "close");
  EXPECT_TRUE(srv.Returned(10s));
  stopper.join();
  EXPECT_FALSE(srv.Stop());
}

// Covers both kinds of idle connection: one that has been served and waits for another request,
// and one that has not sent a byte. No time-out is configured here, so it is the stop that must
// close them.
TEST(ServerTest, GracefulStopClosesIdleConnectionsAtOnce) {
  RunningServer srv(MakeServer());
  ASSERT_FALSE(srv.Start());
  auto used = RawConn::Dial(srv.port());
  ASSERT_TRUE(used);
  ASSERT_TRUE(used->Send(GetRequest("/get-actions")));
  // The answer is read in full first, so that this connection is between requests when the stop
  // arrives.
  ASSERT_TRUE(used->Read());
  auto fresh = RawConn::Dial(srv.port());
  ASSERT_TRUE(fresh);

  std::thread stopper([&] { srv.server().Shutdown(); });
  EXPECT_TRUE(used->WaitClosed(10s));
  EXPECT_TRUE(fresh->WaitClosed(10s));
  EXPECT_TRUE(srv.Returned(10s));
  stopper.join();
}

TEST(ServerTest, ClientGoingAwayCancelsTheRequestContext) {
  RunningServer srv(MakeServer());
  std::atomic<int> cancelled{0};
  std::atomic<int> entered{0};
  srv.server().AddRoute(
      "POST", "/wait", [&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
        Result<std::string> body =
            co_await ReadAll(*r.body, 1024);  // the watch starts after the body
        auto ex = co_await asio::this_coro::executor;
        // Shared because both the cancel callback and this coroutine use the channel. Its
        // one-message buffer keeps a cancellation that fires before the receive below has started.
        auto ch = std::make_shared<Gate::Channel>(ex, 1);
        auto reg = r.ctx.OnCancel([ch] { ch->try_send(boost::system::error_code()); });
        // Counted only after the callback is registered. The test drops the client once it sees
        // this count, so the cancellation cannot come before there is something to receive it.
        ++entered;
        (void)co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
        if (r.ctx.Done()) ++cancelled;
        (void)co_await w.Write(body.ok() ? "done" : "error");
      });
  ASSERT_FALSE(srv.Start());
  for (std::string body : {std::string(), std::string("some body")}) {
    SCOPED_TRACE(body);
    // Both counters are equal between rounds, so one snapshot serves for both. In the second round
    // it is 1: the handler has entered when entered reaches 2, and the cancellation has arrived
    // when cancelled reaches 2.
    int before = cancelled.load();
    auto c = RawConn::Dial(srv.port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
    ASSERT_TRUE(PollUntil([&] { return entered.load() > before; }));
    c.reset();  // the client goes away
    EXPECT_TRUE(PollUntil([&] { return cancelled.load() == before + 1; }));
  }
  EXPECT_FALSE(srv.Stop());
}

// Route wrappers also apply to routes added before the wrapper was set, as MakeServer's are. The
// not-found wrapper sees the unmatched request itself, including its cleaned path: /nowhere/ is
// reported as /nowhere.
TEST(ServerTest, WrappersAroundRoutesAndUnroutedRequests) {
  auto server = MakeServer();
  // Each wrapper marks the answer so that the test sees which one ran.
  server->SetRouteWrapper([](const Route& route) -> Handler {
    // Copies, since the Route is only a reference parameter and the returned handler runs long
    // after this call has ended.
    std::string mark = route.method + " " + route.path;
    Handler inner = route.handler;
    return [mark, inner](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
      // Set before the inner handler runs, because once that handler's output starts to go out,
      // the headers can no longer change.
      w.Header().Set("X-Route", mark);
      co_await inner(r, w);
    };
  });
  server->SetNotFoundWrapper([](Handler inner) -> Handler {
    return [inner](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
      w.Header().Set("X-Unrouted", r.clean_path);
      co_await inner(r, w);
    };
  });
  RunningServer srv(std::move(server));
  ASSERT_FALSE(srv.Start());
  struct Row {
    std::string method, target;
    int status;
    std::optional<std::string> route, unrouted;
  };
  for (const Row& row : std::vector<Row>{
           {"GET", "/from/me", 200, "GET /from/:name", {}},
           {"POST", "/add-actions/", 200, "POST /add-actions", {}},
           {"GET", "/nowhere/", 404, {}, "/nowhere"},
           {"GET", "/add-actions", 405, {}, {}},  // a wrong method gets no wrapper at all
       }) {
    SCOPED_TRACE(row.method + " " + row.target);
    auto c = RawConn::Dial(srv.port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(GetRequest(row.target, "", row.method)));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status);
    EXPECT_EQ(r->Get("X-Route"), row.route);
    EXPECT_EQ(r->Get("X-Unrouted"), row.unrouted);
  }
}

// A stop requested early is remembered: Start reports no error and returns instead of serving for
// ever, yet it still runs its callback.
TEST(ServerTest, ShutdownBeforeStartReturnsAtOnce) {
  auto s = MakeServer();
  s->Shutdown();
  bool called = false;
  EXPECT_FALSE(s->Start([&] { called = true; }));
  EXPECT_TRUE(called);
}

TEST(ServerTest, StartErrors) {
  // Stays up for the whole test, holding the port that the "address in use" row tries to bind.
  RunningServer first(MakeServer());
  ASSERT_FALSE(first.Start());

  struct Row {
    std::string name;
    // A factory, so that each server is built only when its row runs and closures can carry their
    // own settings.
    std::function<std::unique_ptr<Server>()> make;
    std::string want;  // part of the error text
  };
  std::vector<Row> rows = {
      {"conflicting routes",
       [] {
         auto s = MakeServer();
         // Clashes with /from/:name from MakeServer: the two differ only in the parameter's name
         // and would match the same requests.
         s->AddRoute("GET", "/from/:other", Text("x"));
         return s;
       },
       "duplicated route: GET /from/:other"},
      {"route path not clean",
       [] {
         auto s = MakeServer();
         s->AddRoute("GET", "/a/", Text("x"));
         return s;
       },
       "not clean"},
      {"address in use",
       [&] {
         // Built directly because MakeServer would replace the port with 0 and the conflict would
         // not arise.
         ServerOptions o;
         o.host = "127.0.0.1";
         o.port = first.port();
         return std::make_unique<Server>(o);
       },
       "bind: address already in use"},
      {"key without certificate",
       [] {
         ServerOptions o;
         o.host = "127.0.0.1";
         o.key_file = "/nonexistent/key.pem";
         return std::make_unique<Server>(o);
       },
       "open : no such file or directory"},
  };
  // A port out of range is refused as it was given, never cut to fit.
  for (int64_t port : {int64_t{65536}, int64_t{-1}, int64_t{4294985395}, int64_t{1} << 48}) {
    // These values would look valid if narrowed. In 16 bits 65536 becomes 0 and -1 becomes 65535;
    // 4294985395 is 2^32 + 18099, so 32 bits would leave the ordinary port 18099; 2^48 becomes 0
    // in either width. The error must quote the full number.
    std::string p = std::to_string(port);
    for (std::string host : {"127.0.0.1", "localhost"}) {
      // Port and host are captured by value, since the factory runs in the later loop, when these
      // loop variables are gone.
      rows.push_back({"port " + p + " on " + host,
                      [port, host] {
                        ServerOptions o;
                        o.host = host;
                        o.port = port;
                        return std::make_unique<Server>(o);
                      },
                      "listen tcp " + host + ":" + p + ": address " + p + ": invalid port"});
    }
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = row.make();
    bool called = false;
    Error e = s->Start([&] { called = true; });
    ASSERT_TRUE(e);
    EXPECT_NE(e.Text().find(row.want), std::string::npos) << e.Text();
    // The callback signals that the server is listening, so a failed start must not run it.
    EXPECT_FALSE(called);
  }
}

// A temporary directory with a self-signed certificate made by the openssl tool.
class TlsFiles {
 public:
  // mkdtemp writes the final name over the X characters, so the template must be a writable array
  // and not a literal. The directory has to be set before the command is built, because key() and
  // cert() derive their paths from it. The -nodes option leaves the key without a passphrase and
  // -subj avoids the interactive questions, so the tool can run unattended.
  TlsFiles() {
    char tmpl[] = "/tmp/http-tls-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + key() +
        " -out " + cert() + " >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
  }
  // Removes everything in the directory, including files that a test has added there itself.
  ~TlsFiles() { std::filesystem::remove_all(dir_); }
  bool ok() const { return ok_; }
  std::string cert() const { return dir_ + "/cert.pem"; }
  std::string key() const { return dir_ + "/key.pem"; }
  std::string dir() const { return dir_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

TEST(ServerTest, Https) {
  // Declared before the server so that the certificate and key remain on disk until after the
  // server has been destroyed.
  TlsFiles files;
  ASSERT_TRUE(files.ok());
  ServerOptions o;
  o.cert_file = files.cert();
  o.key_file = files.key();
  RunningServer srv(MakeServer(o));
  ASSERT_FALSE(srv.Start());
  auto c = RawConn::Dial(srv.port(), /*tls=*/true);
  ASSERT_TRUE(c);
  // Two rounds check that a connection is kept under TLS as well, not just that the handshake
  // works.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c->Send(GetRequest("/get-actions")));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "get-actions");
  }
  ASSERT_TRUE(c->Send(GetRequest("/nothing")));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // Idle connections, one after its handshake and one before, do not hold up a graceful stop.
  auto silent = RawConn::Dial(srv.port(), /*tls=*/false);
  // Connected by plain TCP to the TLS port and left silent, so the server is still waiting for a
  // handshake when the stop comes.
  ASSERT_TRUE(silent);
  EXPECT_FALSE(srv.Stop());
  EXPECT_TRUE(c->WaitClosed(10s));
  EXPECT_TRUE(silent->WaitClosed(10s));
}

TEST(ServerTest, HttpsKeyAndCertificateProblems) {
  TlsFiles files;
  ASSERT_TRUE(files.ok());
  std::string garbage = files.dir() + "/garbage.pem";
  // The temporary stream closes at the end of this statement, so the text is on disk before a
  // server opens the file.
  std::ofstream(garbage) << "not a pem file\n";
  std::string unreadable = files.dir() + "/unreadable.pem";
  std::filesystem::create_directory(unreadable);  // a directory cannot be read as a file
  struct Row {
    std::string name, cert, key, want;
  };
  const std::vector<Row> rows = {
      {"missing key", files.cert(), files.dir() + "/none.pem", "open " + files.dir() + "/none.pem"},
      {"missing certificate", files.dir() + "/none.pem", files.key(), "open "},
      {"key is not PEM", files.cert(), garbage, "tls: "},
      {"certificate is not PEM", garbage, files.key(), "tls: "},
      {"key swapped with certificate", files.key(), files.cert(), "tls: "},
      {"key unreadable", files.cert(), unreadable, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerOptions o;
    o.host = "127.0.0.1";
    o.cert_file = row.cert;
    o.key_file = row.key;
    Server s(o);
    // Each row must fail while the files are loaded. Reaching this callback would mean that the
    // server had begun to listen with an unusable key or certificate.
    Error e = s.Start([] { ADD_FAILURE() << "must not listen"; });
    ASSERT_TRUE(e);
    EXPECT_NE(e.Text().find(row.want), std::string::npos) << e.Text();
  }
}

TEST(ServerTest, BodyIsStreamedOnDemand) {
  auto server = MakeServer();
  // Answers with the first 10 bytes of the body, leaving the rest unread.
  server->AddRoute("POST", "/head10", [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    char buf[10];
    size_t got = 0;
    // One Read may deliver fewer bytes than asked for, so the loop goes on behind what it already
    // has. It ends at 10 bytes, on an error, or on a count of 0, which marks the end of the body.
    while (got < sizeof buf) {
      Result<size_t> n = co_await r.body->Read(std::span<char>(buf + got, sizeof buf - got));
      if (!n.ok() || *n == 0) break;
      got += *n;
    }
    // Built before the co_await: keeps temporaries out of the suspension.
    std::string out = "len=" + std::to_string(r.content_length) + " first=" + std::string(buf, got);
    (void)co_await w.Write(out);
  });
  server->AddRoute("POST", "/all", [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    Result<std::string> all = co_await ReadAll(*r.body, 1 << 20);
    std::string out = "len=" + std::to_string(r.content_length) + " body=";
    out += all.ok() ? *all : "error: " + all.error().Text();
    (void)co_await w.Write(out);
  });
  RunningServer srv(std::move(server));
  ASSERT_FALSE(srv.Start());

  struct Row {
    std::string name, request, want_body;
    // Whether the connection can serve another request after the answer. With 15 bytes sent and 10
    // read, the server can discard the last 5 and carry on; with almost 100 MB outstanding it
    // closes instead. A chunked body has no length up front and reports -1.
    bool keeps_connection;
  };
  const std::vector<Row> rows = {
      // 100 MB announced, 10 bytes sent: the answer comes without the rest.
      {"huge body, read in part",
       "POST /head10 HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n0123456789",
       "len=100000000 first=0123456789", false},
      {"chunked body",
       "POST /all HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "len=-1 body=hello world", true},
      {"sized body", "POST /all HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
       "len=3 body=abc", true},
      {"small unread body is drained",
       "POST /head10 HTTP/1.1\r\nHost: x\r\nContent-Length: 15\r\n\r\n0123456789abcde",
       "len=15 first=0123456789", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = RawConn::Dial(srv.port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(row.request));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, row.want_body);
    if (row.keeps_connection) {
      // The follow-up proves that the body was consumed exactly. Left-over bytes such as "abcde"
      // would be read as the start of this request and spoil it.
      ASSERT_TRUE(c->Send(GetRequest("/get-actions")));
      auto again = c->Read();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, "get-actions");
    } else {
      EXPECT_EQ(r->Get("Connection"), "close");
    }
  }
}

TEST(ServerTest, ExpectContinue) {
  auto server = MakeServer();
  server->AddRoute("POST", "/echo", [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    Result<std::string> all = co_await ReadAll(*r.body, 1 << 20);
    std::string out = all.ok() ? *all : all.error().Text();
    (void)co_await w.Write(out);
  });
  RunningServer srv(std::move(server));
  ASSERT_FALSE(srv.Start());

  // The body is sent only after the go-ahead.
  auto c = RawConn::Dial(srv.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  // The interim answer is a status line and an empty line. Both are taken off the stream by hand
  // so that Read below starts at the final answer. It is the handler's ReadAll that brings the
  // go-ahead about.
  EXPECT_EQ(c->ReadLine(), "HTTP/1.1 100 Continue");
  EXPECT_EQ(c->ReadLine(), "");
  ASSERT_TRUE(c->Send("hello"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");

  // A handler that never reads the body answers without the go-ahead, and the
  // connection is not kept (the client still holds its body).
  auto d = RawConn::Dial(srv.port());
  ASSERT_TRUE(d);
  ASSERT_TRUE(
      d->Send("POST /add-actions HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: "
              "5\r\n\r\n"));
  // Read without looking for an interim answer: a "100 Continue" sent here would show up as the
  // status and fail the check for 200.
  auto r2 = d->Read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 200);
  EXPECT_EQ(r2->body, "add-actions");
  EXPECT_EQ(r2->Get("Connection"), "close");
}

}  // namespace
}  // namespace platform::http
