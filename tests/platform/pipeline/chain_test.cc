#include "platform/pipeline/chain.h"

#include <gtest/gtest.h>

#include "platform/http/testing/async.h"
#include "tests/platform/pipeline/harness.h"

namespace platform::pipeline {
namespace {

// A wrapper that writes its mark on the way in and on the way out.
http::Middleware Mark(std::string name) {
  return [name](http::Handler next) -> http::Handler {
    return [name, next](http::Request& r, http::ResponseWriter& w) -> http::asio::awaitable<void> {
      std::string in = name + ">";
      (void)co_await w.Write(in);
      co_await next(r, w);
      std::string out = "<" + name;
      (void)co_await w.Write(out);
    };
  };
}

TEST(ChainTest, FirstAppendedIsOutermost) {
  struct Row {
    std::vector<std::string> wrappers;
    std::string want;
  };
  for (const Row& row : std::vector<Row>{
           {{}, "h"},
           {{"a"}, "a>h<a"},
           {{"a", "b", "c"}, "a>b>c>h<c<b<a"},
       }) {
    Chain chain;
    for (const auto& w : row.wrappers) chain.Append(Mark(w));
    EXPECT_EQ(chain.size(), row.wrappers.size());
    http::Handler h =
        chain.Then([](http::Request&, http::ResponseWriter& w) -> http::asio::awaitable<void> {
          (void)co_await w.Write("h");
        });
    http::BufferedResponseWriter out;
    http::Request req;
    http::testing::RunAsync([&]() -> http::asio::awaitable<bool> {
      co_await h(req, out);
      co_return true;
    });
    EXPECT_EQ(out.body(), row.want);
  }
}

// Each switch adds its own wrapper and nothing else; a request without a route
// gets trace and access log whatever the switches say; a 405 gets nothing.
TEST(ChainTest, SwitchesMapToWrappersOneToOne) {
  http::Route route{"GET", "/get-actions", {}};
  struct Row {
    std::string name;
    bool Middlewares::*member;
    int64_t max_conns;
    size_t want;
  };
  for (const Row& row : std::vector<Row>{
           {"Trace", &Middlewares::Trace, 10000, 1},
           {"Log", &Middlewares::Log, 10000, 1},
           {"Prometheus", &Middlewares::Prometheus, 10000, 1},
           {"MaxConns", &Middlewares::MaxConns, 10000, 1},
           {"MaxConns with no limit", &Middlewares::MaxConns, 0, 0},
           {"Breaker", &Middlewares::Breaker, 10000, 1},
       }) {
    SCOPED_TRACE(row.name);
    Settings s = testing::AllOff();
    s.max_conns.limit = row.max_conns;
    EXPECT_EQ(RouteChain(s, route).size(), 0u);
    EXPECT_EQ(NotFoundChain(s).size(), 2u);
    s.middlewares.*row.member = true;
    EXPECT_EQ(RouteChain(s, route).size(), row.want);
    EXPECT_EQ(NotFoundChain(s).size(), 2u);
  }
}

TEST(ChainTest, LogSwitchOffKeepsTheRecordOfRequestsWithoutARoute) {
  testing::CaptureLog();
  auto server = testing::NewServer();
  server->AddRoute("GET", "/get-actions",
                   [](http::Request&, http::ResponseWriter& w) -> http::asio::awaitable<void> {
                     (void)co_await w.Write("routed");
                   });
  server->AddRoute(
      "POST", "/add-actions",
      [](http::Request&, http::ResponseWriter&) -> http::asio::awaitable<void> { co_return; });
  Settings s;
  s.middlewares.Log = false;
  Install(*server, s);
  http::testing::RunningServer srv(std::move(server));
  ASSERT_FALSE(srv.Start());
  struct Row {
    std::string target;
    int status;
    std::string body;
    bool logged;
  };
  for (const Row& row : std::vector<Row>{
           {"/get-actions?log=off", 200, "routed", false},
           {"/add-actions?log=405", 405, "", false},
           {"/nothing?log=404", 404, "404 page not found\n", true},
       }) {
    SCOPED_TRACE(row.target);
    size_t from = testing::Records().size();
    auto resp = testing::Send(
        srv.port(), "GET " + row.target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(resp.status, row.status);
    EXPECT_EQ(resp.body, row.body);
    // A later request's record shows that an earlier one's would have come.
    testing::Send(srv.port(), "GET /marker HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(testing::WaitRecord(
        [](const testing::Record& r) { return r.content.find(" /marker ") != std::string::npos; },
        from));
    EXPECT_EQ(testing::RecordsWith(row.target, from).size(), row.logged ? 1u : 0u);
  }
}

}  // namespace
}  // namespace platform::pipeline
