#include "platform/pipeline/chain.h"

#include <gtest/gtest.h>

#include "platform/http/testing/async.h"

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

// A stand-in: the installed chains hold no wrapper yet, so all this can show
// is that routed and unrouted answers pass through untouched. It gives way to
// tests of each wrapper and of their order when the wrappers are written.
TEST(ChainTest, InstalledChainsLeaveAnswersUnchangedToday) {
  http::Route route{"GET", "/get-actions",
                    [](http::Request&, http::ResponseWriter& w) -> http::asio::awaitable<void> {
                      (void)co_await w.Write("routed");
                    }};
  Settings settings;
  http::Handler h = RouteChain(settings, route).Then(route.handler);
  http::Handler nf = NotFoundChain(settings).Then(
      [](http::Request&, http::ResponseWriter& w) -> http::asio::awaitable<void> {
        (void)co_await http::WriteNotFound(w);
      });
  http::BufferedResponseWriter a, b;
  http::Request req;
  http::testing::RunAsync([&]() -> http::asio::awaitable<bool> {
    co_await h(req, a);
    co_await nf(req, b);
    co_return true;
  });
  EXPECT_EQ(a.body(), "routed");
  EXPECT_EQ(b.Status(), 404);
  EXPECT_EQ(b.body(), "404 page not found\n");
}

}  // namespace
}  // namespace platform::pipeline
