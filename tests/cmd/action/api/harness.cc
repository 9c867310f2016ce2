// The API service with one extra route for process-level tests:
// GET /test/sleep?ms=N answers "slept" after N milliseconds; ms=-1 never answers.
// Built only for tests; the product has no such route.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmd/action/api/api.h"
#include "platform/http/response.h"

namespace {

namespace asio = boost::asio;

asio::awaitable<void> Sleep(platform::http::Request& r, platform::http::ResponseWriter& w) {
  long ms = 0;
  if (auto pos = r.raw_query.find("ms="); pos != std::string::npos) {
    ms = std::strtol(r.raw_query.c_str() + pos + 3, nullptr, 10);
  }
  // Tests wait for this line to know the request is in flight.
  std::fputs("sleep started\n", stderr);
  std::fflush(stderr);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(ms < 0 ? std::chrono::hours(24) : std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
  co_await w.Write("slept");
}

}  // namespace

int main(int argc, char** argv) {
  return api::Run(argc, argv, [](platform::http::Server& server) {
    server.AddRoute("GET", "/test/sleep", Sleep);
  });
}
