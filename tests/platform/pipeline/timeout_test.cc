#include "platform/pipeline/timeout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "platform/http/response.h"
#include "tests/platform/pipeline/wrapper_server.h"
#include "tests/support/process.h"

namespace platform::pipeline {
namespace {

using http::testing::GetRequest;
using http::testing::RawConn;
using http::testing::RunningServer;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// What the slow handler saw: how its context ended, and what its late write
// and late reads were told.
struct Probe {
  std::mutex mu;
  std::atomic<bool> started{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> done{false};
  std::string ctx_err;
  std::string write_err;
  std::vector<std::string> reads;  // "n" or the error text, in order

  std::string Get(std::string Probe::*field) {
    std::lock_guard<std::mutex> lock(mu);
    return this->*field;
  }
  std::vector<std::string> Reads() {
    std::lock_guard<std::mutex> lock(mu);
    return reads;
  }
};

// Waits until `ctx` is cancelled, at most `limit`.
asio::awaitable<void> AwaitCancel(const Context& ctx, std::chrono::milliseconds limit,
                                  Probe& probe) {
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Wakeup>(ex, 1);
  auto reg = ctx.OnCancel([wake, &probe] {
    probe.cancelled = true;
    wake->try_send(boost::system::error_code());
  });
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(ex, limit);
  co_await (wake->async_receive(asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

// The back-end stand-in: works until its context is cancelled (or 10 s pass),
// then writes late and records what it was told.
http::Handler SlowHandler(std::shared_ptr<Probe> probe) {
  return [probe](http::Request& r, http::ResponseWriter& w) -> asio::awaitable<void> {
    probe->started = true;
    co_await AwaitCancel(r.ctx, 10s, *probe);
    Error err = co_await w.Write("late");
    {
      std::lock_guard<std::mutex> lock(probe->mu);
      probe->ctx_err = r.ctx.Err() ? r.ctx.Err().Text() : "";
      probe->write_err = err ? err.Text() : "";
    }
    probe->done = true;
  };
}

http::Handler Text(std::string status_text, int status = 200) {
  return [status_text, status](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
    w.Header().Set("X-Inner", "yes");
    w.WriteHeader(status);
    (void)co_await w.Write(status_text);
  };
}

Settings TimeoutOnly(std::chrono::milliseconds t) {
  Settings s = testing::AllOff();
  s.middlewares.Timeout = true;
  s.timeout.timeout = t;
  return s;
}

TEST(TimeoutTest, AnswersFromTheInnerChainOrAtTheDeadline) {
  auto probe = std::make_shared<Probe>();
  auto outcomes = std::make_shared<testing::Outcomes>();
  // Waits longer than the time-out but ends by itself: the upgrade case.
  http::Handler upgrade = [](http::Request& r, http::ResponseWriter& w) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 600ms);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)co_await w.Write(r.ctx.Done() ? "cancelled" : "upgraded");
  };
  RunningServer srv(testing::MakeWrappedServer(TimeoutOnly(200ms),
                                               {{"GET", "/fast", Text("fast", 201)},
                                                {"GET", "/slow", SlowHandler(probe)},
                                                {"GET", "/upgrade", upgrade}},
                                               outcomes));
  ASSERT_FALSE(srv.Start());
  struct Row {
    std::string target, extra;
    int status;
    std::string body;
    std::optional<std::string> inner_header, content_type;
  };
  for (const Row& row : std::vector<Row>{
           {"/fast", "", 201, "fast", "yes", "text/plain; charset=utf-8"},
           {"/slow", "", 503, "Request Timeout", std::nullopt, "text/plain; charset=utf-8"},
           {"/upgrade", "Upgrade: websocket\r\nConnection: Upgrade\r\n", 200, "upgraded",
            std::nullopt, "text/plain; charset=utf-8"},
           // Only the exact value passes untouched.
           {"/upgrade", "Upgrade: WebSocket\r\n", 503, "Request Timeout", std::nullopt,
            "text/plain; charset=utf-8"},
       }) {
    SCOPED_TRACE(row.target + " " + row.extra);
    auto r = testing::Send(srv.port(), GetRequest(row.target, row.extra));
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body, row.body);
    EXPECT_EQ(r.Get("X-Inner"), row.inner_header);
    EXPECT_EQ(r.Get("Content-Type"), row.content_type);
  }
  // The slow handler's context was cancelled by the deadline, it ran on to
  // its end, and its late write was refused.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return probe->done.load(); }, 10s));
  EXPECT_EQ(probe->Get(&Probe::ctx_err), kDeadlineExceeded);
  EXPECT_EQ(probe->Get(&Probe::write_err), http::kHandlerTimeout);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return outcomes->Statuses().size() == 4; }, 10s));
  EXPECT_EQ(outcomes->Statuses(), (std::vector<int>{201, 503, 200, 503}));
}

TEST(TimeoutTest, ClientGoneGives499AndCancelsTheInnerChain) {
  auto probe = std::make_shared<Probe>();
  auto outcomes = std::make_shared<testing::Outcomes>();
  RunningServer srv(testing::MakeWrappedServer(TimeoutOnly(30s),
                                               {{"GET", "/slow", SlowHandler(probe)}}, outcomes));
  ASSERT_FALSE(srv.Start());
  {
    auto c = RawConn::Dial(srv.port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(GetRequest("/slow")));
    // The handler must be under way before the client leaves.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return probe->started.load(); }, 10s));
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !outcomes->Statuses().empty(); }, 10s));
  EXPECT_EQ(outcomes->Statuses(), std::vector<int>{499});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return probe->done.load(); }, 10s));
  EXPECT_EQ(probe->Get(&Probe::ctx_err), kContextCanceled);
  EXPECT_EQ(probe->Get(&Probe::write_err), http::kHandlerTimeout);
}

TEST(TimeoutTest, FaultOfTheInnerChainIsRaisedInTheWaiter) {
  auto outcomes = std::make_shared<testing::Outcomes>();
  http::Handler faulty = [](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
    (void)co_await w.Write("partial");
    throw std::runtime_error("inner fault");
  };
  RunningServer srv(
      testing::MakeWrappedServer(TimeoutOnly(5s), {{"GET", "/faulty", faulty}}, outcomes));
  ASSERT_FALSE(srv.Start());
  auto c = RawConn::Dial(srv.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(GetRequest("/faulty")));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !outcomes->Escaped().empty(); }, 10s));
  EXPECT_EQ(outcomes->Escaped(), std::vector<std::string>{"inner fault"});
  EXPECT_TRUE(outcomes->Statuses().empty());
}

// A handler still reading the body when its time runs out must not read the
// connection's socket once the connection has moved on: the read under way
// ends, later reads fail, and the next request on the connection is served.
TEST(TimeoutTest, LateBodyReadsNeverReachTheNextRequest) {
  auto probe = std::make_shared<Probe>();
  auto outcomes = std::make_shared<testing::Outcomes>();
  http::Handler reader = [probe](http::Request& r, http::ResponseWriter&) -> asio::awaitable<void> {
    auto reg = r.ctx.OnCancel([probe] { probe->cancelled = true; });
    char buf[64];
    for (;;) {
      Result<size_t> n = co_await r.body->Read(std::span<char>(buf, sizeof buf));
      std::lock_guard<std::mutex> lock(probe->mu);
      probe->reads.push_back(n.ok() ? std::to_string(*n) : n.error().Text());
      if (!n.ok() || *n == 0) break;
    }
    probe->done = true;
  };
  RunningServer srv(testing::MakeWrappedServer(
      TimeoutOnly(200ms), {{"POST", "/read", reader}, {"GET", "/fast", Text("fast")}}, outcomes));
  ASSERT_FALSE(srv.Start());
  auto c = RawConn::Dial(srv.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return probe->cancelled.load(); }, 10s));
  // The deadline has passed while a read waits for the rest of the body.
  ASSERT_TRUE(c->Send("67890"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "Request Timeout");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return probe->done.load(); }, 10s));
  EXPECT_EQ(probe->Reads(),
            (std::vector<std::string>{"5", "5", "http: invalid Read on closed Body"}));
  ASSERT_TRUE(c->Send(GetRequest("/fast")));
  r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "fast");
}

// The inner chain runs on the request itself, not on a copy; the wrappers
// outside the time-out must find it as it was once the time-out returns,
// whether the inner chain finished or was cut off (and still holds it): the
// fields the client sent, the router's parameters, and the outer context and
// body rather than the inner chain's.
TEST(TimeoutTest, OuterWrappersGetTheRequestBack) {
  struct Seen {
    std::mutex mu;
    std::vector<std::string> rows;
  };
  auto probe = std::make_shared<Probe>();
  auto seen = std::make_shared<Seen>();
  http::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.threads = 2;
  auto server = std::make_unique<http::Server>(options);
  server->AddRoute("GET", "/fast/:id", Text("fast"));
  server->AddRoute("GET", "/slow/:id", SlowHandler(probe));
  server->SetRouteWrapper([seen](const http::Route& route) -> http::Handler {
    http::Handler chain = RouteChain(TimeoutOnly(200ms), route).Then(route.handler);
    return [chain, seen](http::Request& r, http::ResponseWriter& w) -> asio::awaitable<void> {
      const std::shared_ptr<http::BodyReader> body = r.body;
      co_await chain(r, w);
      std::string row = r.method + " " + r.target + " id=" + r.Param("id") +
                        " probe=" + r.headers.Get("X-Probe") +
                        (r.ctx.Deadline() ? " inner context" : " own context") +
                        (r.body == body ? " own body" : " other body");
      std::lock_guard<std::mutex> lock(seen->mu);
      seen->rows.push_back(row);
    };
  });
  RunningServer srv(std::move(server));
  ASSERT_FALSE(srv.Start());
  struct Row {
    std::string target;
    int status;
    std::string want;
  };
  for (const Row& row : std::vector<Row>{
           {"/fast/1?q=a", 200, "GET /fast/1?q=a id=1 probe=p1 own context own body"},
           {"/slow/2?q=b", 503, "GET /slow/2?q=b id=2 probe=p2 own context own body"},
       }) {
    SCOPED_TRACE(row.target);
    {
      std::lock_guard<std::mutex> lock(seen->mu);
      seen->rows.clear();
    }
    std::string mark = "p" + row.target.substr(6, 1);
    auto r = testing::Send(srv.port(), GetRequest(row.target, "X-Probe: " + mark + "\r\n"));
    EXPECT_EQ(r.status, row.status);
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(seen->mu);
          return !seen->rows.empty();
        },
        10s));
    std::lock_guard<std::mutex> lock(seen->mu);
    EXPECT_EQ(seen->rows, std::vector<std::string>{row.want});
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return probe->done.load(); }, 10s));
}


// A handler that streams its answer: the header fields it set, then
// `pieces` writes of `size` bytes each (a letter per piece), then waits for
// its context to end when `then_wait` (recording what its late write was
// told). `write_first` writes before asking to stream, which is too late.
http::Handler Streamer(std::shared_ptr<Probe> probe, int pieces, size_t size, bool then_wait,
                       bool write_first = false) {
  return [=](http::Request& r, http::ResponseWriter& w) -> asio::awaitable<void> {
    w.Header().Set("X-Inner", "yes");
    if (write_first) (void)co_await w.Write("first;");
    const bool streaming = w.StreamBody();
    {
      std::lock_guard<std::mutex> lock(probe->mu);
      probe->reads.push_back(streaming ? "streaming" : "held");
    }
    for (int i = 0; i < pieces; ++i) {
      (void)co_await w.Write(std::string(size, static_cast<char>('a' + i % 26)));
    }
    if (then_wait) {
      probe->started = true;
      co_await AwaitCancel(r.ctx, 10s, *probe);
      Error err = co_await w.Write("late");
      w.Abort();
      std::lock_guard<std::mutex> lock(probe->mu);
      probe->ctx_err = r.ctx.Err() ? r.ctx.Err().Text() : "";
      probe->write_err = err ? err.Text() : "";
    }
    probe->done = true;
  };
}

std::string Pieces(int pieces, size_t size) {
  std::string out;
  for (int i = 0; i < pieces; ++i) out += std::string(size, static_cast<char>('a' + i % 26));
  return out;
}

// A streamed answer passes the time-out's buffer: a large one goes out in
// chunks as it is written, a small one whole with its length, and asking
// after the first write leaves the answer held as before.
TEST(TimeoutTest, StreamedAnswersPassThrough) {
  struct Row {
    std::string target;
    int pieces;
    size_t size;
    bool write_first;
    std::string body;
    bool chunked;
    std::string mode;
  };
  const std::vector<Row> rows{
      {"/large", 5, 40 * 1024, false, Pieces(5, 40 * 1024), true, "streaming"},
      {"/small", 3, 100, false, Pieces(3, 100), false, "streaming"},
      {"/late", 5, 40 * 1024, true, "first;" + Pieces(5, 40 * 1024), true, "held"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    auto probe = std::make_shared<Probe>();
    auto outcomes = std::make_shared<testing::Outcomes>();
    RunningServer srv(testing::MakeWrappedServer(
        TimeoutOnly(5s),
        {{"GET", row.target, Streamer(probe, row.pieces, row.size, false, row.write_first)}},
        outcomes));
    ASSERT_FALSE(srv.Start());
    auto r = testing::Send(srv.port(), GetRequest(row.target));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, row.body);
    EXPECT_EQ(r.Get("X-Inner"), std::optional<std::string>("yes"));
    EXPECT_EQ(r.Get("Transfer-Encoding").has_value(), row.chunked);
    EXPECT_EQ(r.Get("Content-Length").has_value(), !row.chunked);
    EXPECT_EQ(probe->Reads(), std::vector<std::string>{row.mode});
  }
}

// Once part of a streamed answer went out, neither the deadline nor the
// client's going away can replace it: the handler's context is cancelled and
// its writes refused, and the connection ends without the end of the
// answer, so that the client cannot take the part for the whole.
TEST(TimeoutTest, StreamedAnswerCutOffEndsTheConnection) {
  auto probe = std::make_shared<Probe>();
  auto outcomes = std::make_shared<testing::Outcomes>();
  RunningServer srv(testing::MakeWrappedServer(
      TimeoutOnly(300ms),
      {{"GET", "/stream", Streamer(probe, 3, 40 * 1024, true)}, {"GET", "/fast", Text("fast")}},
      outcomes));
  ASSERT_FALSE(srv.Start());
  auto c = RawConn::Dial(srv.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(GetRequest("/stream")));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c->Read()) << "a cut answer was read as whole";
  EXPECT_TRUE(c->WaitClosed(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return probe->done.load(); }, 10s));
  EXPECT_EQ(probe->Get(&Probe::ctx_err), kDeadlineExceeded);
  EXPECT_EQ(probe->Get(&Probe::write_err), http::kHandlerTimeout);
  // The server goes on serving other connections.
  auto r = testing::Send(srv.port(), GetRequest("/fast"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "fast");
}

}  // namespace
}  // namespace platform::pipeline
