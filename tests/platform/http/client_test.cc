// The test client itself: a server that never answers must fail a test at
// the client's time limit, not hang it.
#include "tests/platform/http/client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace platform::http::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A listener that takes connections into its backlog and never answers:
// what a hung server looks like to a client.
class SilentListener {
 public:
  SilentListener() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Takes and closes every waiting connection, which ends whatever a client
  // still waits for on one.
  void Release() {
    acceptor_.non_blocking(true);
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = acceptor_.accept(ec);
      if (ec) break;
      s.close(ec);
    }
  }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
};

TEST(ClientTest, EveryWaitOnAServerThatNeverAnswersEndsAtTheTimeLimit) {
  SilentListener silent;
  constexpr auto kLimit = 200ms;
  auto plain = RawConn::Dial(silent.port(), /*tls=*/false, kLimit);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->Send(GetRequest("/get-actions")));
  struct Row {
    std::string name;
    std::function<bool()> gives_up;  // true: the call failed as it should
  };
  const std::vector<Row> rows = {
      {"response", [&] { return !plain->Read(); }},
      {"line", [&] { return !plain->ReadLine(); }},
      {"close", [&] { return !plain->WaitClosed(kLimit); }},
      {"TLS handshake",
       [&] { return RawConn::Dial(silent.port(), /*tls=*/true, kLimit) == nullptr; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto start = std::chrono::steady_clock::now();
    auto call = std::async(std::launch::async, row.gives_up);
    // Far beyond the limit; a client without one would wait for ever, so the
    // listener lets it go and the test fails instead of hanging.
    if (call.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the call waited past its time limit";
      silent.Release();
      call.wait();
      plain.reset();
      return;
    }
    EXPECT_TRUE(call.get());
    EXPECT_GE(std::chrono::steady_clock::now() - start, kLimit);
  }
}

}  // namespace
}  // namespace platform::http::testing
