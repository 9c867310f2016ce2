/*
 * Tests two layers: ThrownStack, which gives the frames of the exception being handled, and the
 * recover middleware, which turns an exception from a handler into a 500 and an error record
 * holding the request target, the client, the exception's text and that stack. The first tests
 * throw and catch locally, on one thread and across two. The last sends requests to a server with
 * only Recover switched on, and matches each answer with the log line it caused.
 */
#include "platform/pipeline/recover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/pipeline/thrown_stack.h"
#include "tests/platform/pipeline/wrapper_server.h"
#include "tests/support/console_capture.h"
#include "tests/support/process.h"

// Exported (the test links with -rdynamic) so that the stack names them;
// not inlined, so that each has a frame of its own.
[[gnu::noinline]] int PipelineTestThrowingLookup(const std::vector<int>& v, size_t i) {
  // The addition after the call keeps at() from becoming a tail call, which would drop this
  // function's frame from the stack.
  return v.at(i) + 1;
}
[[gnu::noinline]] void PipelineTestThrowRuntime() { throw std::runtime_error("thrown here"); }

namespace platform::pipeline {
namespace {

using http::testing::GetRequest;
using http::testing::RawConn;
using http::testing::RunningServer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// The throw's own frames are kept, not those of where it is caught: the
// throwing functions have returned (unwound) by then.
TEST(ThrownStackTest, NamesTheFramesOfTheThrow) {
  std::string stack;
  try {
    std::vector<int> one{1};
    (void)PipelineTestThrowingLookup(one, 5);
  } catch (const std::out_of_range&) {
    stack = ThrownStack();
  }
  EXPECT_THAT(stack, HasSubstr("PipelineTestThrowingLookup"));
  // The library's own throwing frame, then the range check that called it.
  EXPECT_THAT(stack, ::testing::MatchesRegex(
                         "#0 [^\n]*libstdc\\+\\+[^\n]*\n#1 [^\n]*_M_range_check(.|\n)*"));
  EXPECT_THAT(stack, ::testing::StartsWith("#0 "));

  // Throws made and caught in between do not hide the first one.
  try {
    PipelineTestThrowRuntime();
  } catch (...) {
    // Each inner exception is thrown and finished while the outer one is still being handled, so
    // afterwards the current exception is the outer one again.
    for (int i = 0; i < 3; ++i) {
      try {
        throw 7;
      } catch (int) {
      }
    }
    stack = ThrownStack();
  }
  EXPECT_THAT(stack, HasSubstr("PipelineTestThrowRuntime"));
}

TEST(ThrownStackTest, ThrowFromAnotherThreadSaysSo) {
  std::exception_ptr fault;
  std::thread([&] {
    try {
      PipelineTestThrowRuntime();
    } catch (...) {
      fault = std::current_exception();
    }
  }).join();
  std::string stack;
  try {
    // The exception_ptr keeps the exception alive after its thread ends, but this thread never
    // made the original throw, so the stack must say so instead of naming frames.
    std::rethrow_exception(fault);
  } catch (...) {
    stack = ThrownStack();
  }
  EXPECT_THAT(stack, HasSubstr("not recorded"));
  EXPECT_THAT(stack, ::testing::Not(HasSubstr("PipelineTestThrowRuntime")));
}

TEST(RecoverTest, FaultsBecome500WithTheirRecord) {
  testsupport::ConsoleCapture log;
  auto outcomes = std::make_shared<testing::Outcomes>();
  auto handler = [](std::function<void()> fault) -> http::Handler {
    return [fault](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
      // Set before the fault, to check that the 500 keeps headers the handler had already set.
      w.Header().Set("X-Before", "kept");
      fault();
      co_return;
    };
  };
  std::vector<http::Route> routes = {
      {"GET", "/at", handler([] {
         std::vector<int> one{1};
         (void)PipelineTestThrowingLookup(one, 5);
       })},
      {"GET", "/runtime", handler([] { PipelineTestThrowRuntime(); })},
      {"GET", "/int", handler([] { throw 42; })},
      {"GET", "/string", handler([] { throw std::string("a string"); })},
      {"GET", "/fine",
       [](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
         (void)co_await w.Write("fine");
       }},
  };
  Settings settings = testing::AllOff();
  settings.middlewares.Recover = true;
  RunningServer srv(testing::MakeWrappedServer(settings, routes, outcomes));
  ASSERT_FALSE(srv.Start());
  struct Row {
    std::string target, extra;
    int status;
    std::string body;
    std::vector<std::string> record;  // pieces of the record (JSON-escaped)
  };
  for (const Row& row : std::vector<Row>{
           {"/at?i=5",
            "",
            500,
            "",
            {"(/at?i=5 - 127.0.0.1:",
             ") vector::_M_range_check: __n (which is 5) \\u003e= this-\\u003esize() "
             "(which is 1)\\n#0 ",
             "libstdc++", "_M_range_check", "PipelineTestThrowingLookup"}},
           {"/runtime",
            "X-Forwarded-For: 10.1.2.3\r\n",
            500,
            "",
            {"(/runtime - 10.1.2.3) thrown here\\n#0 ", "PipelineTestThrowRuntime"}},
           {"/int", "", 500, "", {") int\\n#0 "}},
           {"/string", "", 500, "", {") a string\\n#0 "}},
           {"/fine", "", 200, "fine", {}},
       }) {
    SCOPED_TRACE(row.target);
    auto r = testing::Send(srv.port(), GetRequest(row.target, row.extra));
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body, row.body);
    if (row.status == 500) {
      EXPECT_EQ(r.Get("X-Before"), "kept");
    }
    if (row.record.empty()) continue;
    std::string want_line;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          std::string text = log.Text();
          size_t at = text.find(row.record[0]);
          if (at == std::string::npos) return false;
          // Only a whole record: the capture may hold the start of one still
          // being written.
          size_t end = text.find('\n', at);
          if (end == std::string::npos) return false;
          // The text kept starts at the first piece, not at the start of the line, so the other
          // pieces and the level field checked below must come after it in the record.
          want_line = text.substr(at, end - at);
          return true;
        },
        10s));
    for (const auto& piece : row.record) EXPECT_THAT(want_line, HasSubstr(piece));
    EXPECT_THAT(want_line, HasSubstr("\"level\":\"error\""));
  }
  EXPECT_TRUE(outcomes->Escaped().empty());
}

}  // namespace
}  // namespace platform::pipeline
