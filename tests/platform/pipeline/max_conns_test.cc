/*
 * Holds one request inside a handler so that a route limited to one is full, then checks that a
 * second is refused with 503 and a log record while another route still answers. The inside
 * counter and release flag pass between the test's thread and the server's loop threads, which is
 * why they are atomic. Releasing the first request frees its place for a last one.
 */
#include "platform/pipeline/max_conns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/pipeline/chain.h"
#include "tests/platform/pipeline/harness.h"

namespace platform::pipeline {
namespace {

using namespace testing;
namespace asio = boost::asio;

std::atomic<int> inside{0};
std::atomic<bool> release{false};

// Stays inside until the test releases it.
asio::awaitable<void> Held(http::Request&, http::ResponseWriter& w) {
  inside.fetch_add(1);
  // Waits on a timer instead of sleeping, so the loop thread stays free to refuse the second
  // request and serve the other route.
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!release.load()) {
    t.expires_after(std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
  }
  inside.fetch_sub(1);
  (void)co_await w.Write("held");
}

asio::awaitable<void> Quick(http::Request&, http::ResponseWriter& w) {
  (void)co_await w.Write("quick");
}

TEST(MaxConnsTest, RefusesAtOnceAboveTheRouteLimitWhileOtherRoutesServe) {
  CaptureLog();
  auto server = NewServer();
  server->AddRoute("GET", "/held", Held);
  server->AddRoute("GET", "/quick", Quick);
  Settings s;
  s.max_conns.limit = 1;
  Install(*server, s);
  http::testing::RunningServer srv(std::move(server));
  ASSERT_FALSE(srv.Start());

  auto get = [](const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "Connection: close\r\n\r\n";
  };
  auto first = http::testing::RawConn::Dial(srv.port());
  ASSERT_TRUE(first->Send(get("/held")));
  // Without this wait the second request could get in first, and the wrong one would be refused.
  ASSERT_TRUE(Eventually([] { return inside.load() == 1; }));

  size_t from = Records().size();
  auto refused = Send(srv.port(), get("/held?second", "X-Forwarded-For: 10.0.0.7\r\n"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "");
  auto record = WaitRecord(
      [](const Record& r) { return r.content.find("concurrent") != std::string::npos; }, from);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->content,
            "(/held?second - 10.0.0.7) concurrent connections over 1, rejected with code 503");
  EXPECT_EQ(record->level, "error");

  // The other route has a limit of its own.
  auto other = Send(srv.port(), get("/quick"));
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "quick");

  // The flag stays true, so the later /held request finds it set and answers without waiting.
  release = true;
  auto held = first->Read();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "held");
  // The place was given back.
  auto again = Send(srv.port(), get("/held"));
  EXPECT_EQ(again.status, 200);
}

}  // namespace
}  // namespace platform::pipeline
