// The action service client against real grpc++ servers on loopback: the
// bytes and metadata on the wire, deadlines, cancellation, every row of the
// failure table, status details, the call breaker, records and metrics, and
// the opening limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <optional>
#include <thread>

#include "cmd/action/rpc/action/action.h"
#include "platform/etcd/auth.h"
#include "platform/metrics/metrics.h"
#include "platform/rpc/testing/single_channel.h"
#include "platform/trace/trace.h"
#include "tests/cmd/action/rpc/action/test_server.h"

namespace actionclient {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::Context;
using platform::Error;
using testing::Reply;
using testing::Seen;
using testing::TestServer;

// Error and slow records go to standard error: the whole binary writes it to
// a file the tests read.
std::string g_stderr_path;

class StderrToFile : public ::testing::Environment {
 public:
  void SetUp() override {
    // A writable array, since mkstemp replaces the X characters in place.
    char path[] = "/tmp/rpc-client-test-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    g_stderr_path = path;
    // From here on descriptor 2 refers to the file, so everything the process writes to standard
    // error lands there. The original descriptor can be closed because 2 keeps the file open.
    dup2(fd, 2);
    close(fd);
    platform::metrics::EnableCollection();
  }
  void TearDown() override { unlink(g_stderr_path.c_str()); }
};
// Initialised before main runs, so the environment is registered before the first test. GoogleTest
// takes ownership of the object; it must not be deleted here.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new StderrToFile);

std::string ReadStderr() {
  std::string out;
  // Opens the file anew for each read, with an offset of its own, so it starts at the beginning
  // and does not disturb the position at which standard error is written.
  int fd = open(g_stderr_path.c_str(), O_RDONLY);
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  close(fd);
  return out;
}

// The first line of standard error that contains every one of `parts`,
// polled until it appears or 10 seconds pass ("" then).
std::string WaitForLine(const std::vector<std::string>& parts) {
  auto until = std::chrono::steady_clock::now() + 10s;
  do {
    std::string all = ReadStderr();
    size_t start = 0;
    // Only lines that already have their newline are looked at. A record still being written is
    // left for the next round.
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = all.substr(start, nl - start);
      bool match = true;
      for (const auto& p : parts) match = match && line.find(p) != std::string::npos;
      if (match) return line;
    }
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < until);
  return "";
}

// co_spawn's future needs a default-constructible value.
template <class T>
asio::awaitable<std::optional<T>> Wrap(asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

// Tests the condition before the clock, so it is evaluated at least once, and one that already
// holds succeeds even with a limit of zero.
template <class Pred>
bool PollUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

std::string Hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // unsigned char matters: with a signed char, bytes from 0x80 up would give a negative index.
  // 0x2E becomes "2E", and pairs are separated by blanks.
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Runs an io_context on a thread of its own, so that a test body can block on a future while the
// client's coroutines go on.
class ClientTest : public ::testing::Test {
 protected:
  // The work guard keeps run() from returning while no call is pending; without it the thread
  // could end before the first call.
  ClientTest() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~ClientTest() override {
    // The thread must be joined before the members go, since it uses io_ until run() returns.
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // A client over one channel to `server`, with the chain as `options` say.
  std::shared_ptr<Action> Connect(
      const TestServer& server, platform::rpc::ClientOptions options = {},
      std::shared_ptr<platform::rpc::testing::SingleChannelConn>* conn_out = nullptr) {
    // One channel to one address, so the server sees the calls of a single connection. The caller
    // gets the connection through conn_out when it wants to look at the recorded codes.
    auto conn = platform::rpc::testing::DialSingleChannel(server.Address());
    if (conn_out) *conn_out = conn;
    auto client = std::make_shared<const platform::rpc::Client>(conn, options);
    return std::make_shared<defaultAction>(client);
  }

  template <class T>
  T Run(asio::awaitable<T> a) {
    // Starts the coroutine on the io thread and blocks until it is done. Calling this from the io
    // thread itself would wait for work that can no longer run.
    auto f = asio::co_spawn(io_, Wrap(std::move(a)), asio::use_future);
    if (f.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "call did not finish";
      // There is no T to return, and the unfinished coroutine may still refer to the test's local
      // variables, so the process ends here.
      std::abort();
    }
    return *f.get();
  }

  // The order of these members matters: thread_ comes last because it starts running io_ as soon
  // as it is constructed.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

Reply Answer(std::string bytes) { return Reply{grpc::Status::OK, std::move(bytes)}; }
// The last field makes the server hold the call open without answering, for the tests on deadlines
// and cancellation.
Reply Held() { return Reply{grpc::Status::OK, "", 0ms, true}; }
// `details` holds the serialized google.rpc.Status that travels beside code and message; it stays
// empty in most tests.
Reply Fail(grpc::StatusCode code, std::string message, std::string details = "") {
  return Reply{grpc::Status(code, std::move(message), std::move(details)), ""};
}

const platform::RemoteStatus* StatusOf(const Error& e) { return e.Status(); }

TEST_F(ClientTest, RequestBytesMethodAndAnswerAsOnTheWire) {
  // 08 01 is field 1 with the value 1, the success flag; 12 02 is field 2 with two bytes, the
  // message "ok". The explicit length of 6 counts bytes and does not depend on a terminator.
  TestServer server([](const Seen&) { return Answer(std::string("\x08\x01\x12\x02ok", 6)); });
  auto action = Connect(server);
  AddActionLogRequest req;
  req.ip = "10.0.0.1";
  auto got = Run(action->AddActionLog(Context::Background(), req));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(got->success);
  EXPECT_EQ(got->msg, "ok");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "/action.Action/AddActionLog");
  // 32 is the tag of field 6 with a length (6 * 8 + 2 = 50), 08 the length, then the eight
  // characters of 10.0.0.1. Fields at their defaults add nothing.
  EXPECT_EQ(Hex(seen[0].bytes), "32 08 31 30 2E 30 2E 30 2E 31");

  // A request at its defaults is still sent, as zero bytes.
  auto ping = Run(action->Ping(Context::Background(), Request{}));
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ(server.seen().at(1).method, "/action.Action/Ping");
  EXPECT_EQ(server.seen().at(1).bytes, "");
}

TEST_F(ClientTest, MetadataAppTokenOnlyWhenBothSetAndTheContextsOwnAndTrace) {
  struct Row {
    std::string app, token;
    bool sent;
  };
  // Either value alone is not sent: the second and third row expect neither key in the metadata.
  for (const Row& row : {Row{"a", "t", true}, Row{"a", "", false}, Row{"", "t", false}}) {
    TestServer server([](const Seen&) { return Answer(""); });
    platform::rpc::ClientOptions options;
    options.app = row.app;
    options.token = row.token;
    auto action = Connect(server, options);
    platform::SpanContext span;
    // Trace bytes run from 1 to 16, which gives the hex text 0102...0f10 expected below. Bytes
    // that all differ would reveal a wrong order or a cut.
    for (size_t i = 0; i < span.trace_id.size(); ++i) span.trace_id[i] = uint8_t(i + 1);
    for (size_t i = 0; i < span.span_id.size(); ++i) span.span_id[i] = uint8_t(0xa0 + i);
    span.flags = 1;
    Context ctx = Context::Background().WithSpan(span).WithMetadata("x-extra", "v1");
    ASSERT_TRUE(Run(action->Ping(ctx, Request{"p"})).ok());
    const auto md = server.seen().at(0).metadata;
    EXPECT_EQ(md.count("app"), row.sent ? 1u : 0u) << row.app << "/" << row.token;
    EXPECT_EQ(md.count("token"), row.sent ? 1u : 0u);
    if (row.sent) {
      EXPECT_EQ(md.find("app")->second, "a");
      EXPECT_EQ(md.find("token")->second, "t");
    }
    ASSERT_EQ(md.count("x-extra"), 1u);
    EXPECT_EQ(md.find("x-extra")->second, "v1");
    // Without a tracer the caller's span context still propagates.
    ASSERT_EQ(md.count("traceparent"), 1u);
    // The caller's trace goes on (the span is the caller's own without a
    // tracer, a child of it with one).
    EXPECT_EQ(md.find("traceparent")->second.substr(0, 36), "00-0102030405060708090a0b0c0d0e0f10-");
  }
}

TEST_F(ClientTest, DeadlineIsTheTightestOfTimeoutAndCaller) {
  struct Row {
    const char* name;
    int64_t timeout_ms;
    bool timeout_step;
    std::optional<std::chrono::milliseconds> caller;
    std::optional<std::chrono::milliseconds> expected;  // none: no deadline
  };
  // A chain timeout counts only if its step is on and it is above zero. The caller's deadline
  // counts in any case, and the earlier of the two wins: 2000 and 800 give 800, 1000 and 5000 give
  // 1000.
  const Row rows[] = {
      {"timeout only", 2000, true, std::nullopt, 2000ms},
      {"caller earlier", 2000, true, 800ms, 800ms},
      {"caller later", 1000, true, 5000ms, 1000ms},
      {"timeout zero", 0, true, std::nullopt, std::nullopt},
      {"step off", 2000, false, std::nullopt, std::nullopt},
      {"step off, caller's stays", 2000, false, 1500ms, 1500ms},
  };
  for (const Row& row : rows) {
    TestServer server([](const Seen&) { return Answer(""); });
    platform::rpc::ClientOptions options;
    options.timeout = std::chrono::milliseconds(row.timeout_ms);
    options.middlewares.timeout = row.timeout_step;
    auto action = Connect(server, options);
    Context ctx = Context::Background();
    if (row.caller) ctx = ctx.WithTimeout(*row.caller);
    // Taken before the call, on the system clock, because the deadline the server reports is a
    // point on that clock.
    auto sent = std::chrono::system_clock::now();
    ASSERT_TRUE(Run(action->Ping(ctx, Request{})).ok()) << row.name;
    auto deadline = server.seen().at(0).deadline;
    if (!row.expected) {
      // A call without a deadline shows up at the server as a time in the far future, so anything
      // more than a day away passes.
      EXPECT_GT(deadline, sent + std::chrono::hours(24)) << row.name;
    } else {
      auto want = sent + *row.expected;
      // 300 ms to either side allow for the transfer and for rounding, and are still small against
      // the distance between the candidates.
      EXPECT_LT(deadline, want + 300ms) << row.name;
      EXPECT_GT(deadline, want - 300ms) << row.name;
    }
  }
}

TEST_F(ClientTest, FailureTable) {
  // 5 MiB, above the 4 MiB a client accepts in one message.
  std::string big(5 * 1024 * 1024, 'x');
  struct Row {
    const char* name;
    Reply reply;
    int64_t timeout_ms;
    int code;
    std::string message;
  };
  // A local deadline and one sent by the server share code 4 but differ in text: the first gets
  // the fixed wording, the second keeps the server's. Codes outside the standard range pass
  // through unchanged. Answers that cannot be decoded become 13: one announces five bytes and
  // carries two, the other holds ff fe, which is not valid UTF-8.
  const std::vector<Row> rows = {
      {"our deadline passes", Held(), 200, 4, "context deadline exceeded"},
      {"server sends DeadlineExceeded itself",
       Fail(grpc::StatusCode::DEADLINE_EXCEEDED, "server slow"), 2000, 4, "server slow"},
      {"server sends Cancelled itself", Fail(grpc::StatusCode::CANCELLED, "stop"), 2000, 1, "stop"},
      {"code outside 0..16", Fail(static_cast<grpc::StatusCode>(30102), "custom"), 2000, 30102,
       "custom"},
      {"not found", Fail(grpc::StatusCode::NOT_FOUND, "nope"), 2000, 5, "nope"},
      {"truncated answer", Answer(std::string("\x12\x05ok", 4)), 2000, 13,
       "grpc: failed to unmarshal the received message: cannot parse invalid wire-format data"},
      {"invalid UTF-8 in the answer", Answer(std::string("\x12\x02\xff\xfe", 4)), 2000, 13,
       "grpc: failed to unmarshal the received message: string field contains invalid UTF-8"},
  };
  for (const Row& row : rows) {
    // The handler refers to `row`, which outlives the server because both belong to the same round
    // of the loop.
    TestServer server([&](const Seen&) { return row.reply; });
    platform::rpc::ClientOptions options;
    options.timeout = std::chrono::milliseconds(row.timeout_ms);
    auto action = Connect(server, options);
    auto got = Run(action->AddActionLog(Context::Background(), AddActionLogRequest{}));
    ASSERT_FALSE(got.ok()) << row.name;
    const platform::RemoteStatus* st = StatusOf(got.error());
    ASSERT_NE(st, nullptr) << row.name << ": " << got.error().Text();
    EXPECT_EQ(st->code, row.code) << row.name;
    EXPECT_EQ(st->message, row.message) << row.name;
  }

  // An answer above 4 MiB.
  TestServer server(
      [&](const Seen&) { return Answer("\x12" + std::string("\x80\x80\x40", 3) + big); });
  auto action = Connect(server);
  auto got = Run(action->AddActionLog(Context::Background(), AddActionLogRequest{}));
  ASSERT_FALSE(got.ok());
  ASSERT_NE(got.error().Status(), nullptr);
  EXPECT_EQ(got.error().Status()->code, 8);
  // The size in the text covers the whole message: 5242880 bytes of filling and 4 bytes of tag and
  // length, 5242884 against 4194304.
  EXPECT_EQ(got.error().Status()->message, "grpc: received message larger than max (" +
                                               std::to_string(big.size() + 4) + " vs. 4194304)");

  // A request that cannot be encoded is not sent.
  AddActionLogRequest bad;
  // c3 opens a two-byte character, but 28 cannot continue one.
  bad.subjectName = std::string("\xc3\x28", 2);
  auto refused = Run(action->AddActionLog(Context::Background(), bad));
  ASSERT_FALSE(refused.ok());
  ASSERT_NE(refused.error().Status(), nullptr);
  EXPECT_EQ(refused.error().Status()->code, 13);
  EXPECT_EQ(refused.error().Status()->message,
            "grpc: error while marshaling: string field contains invalid UTF-8");
  // Still 1, from the oversized answer above: the refused request did not reach the server.
  EXPECT_EQ(server.calls(), 1);
}

TEST_F(ClientTest, StatusDetailsReachTheCaller) {
  // google.rpc.Status{code 5, message "nope", details [Any{"type.x/A", "\x01\x02"}, Any{"type.x/B",
  // ""}]}
  std::string any1 = std::string("\x0a\x08type.x/A\x12\x02\x01\x02", 14);
  // Has a type but no value field, so the second detail must arrive with an empty value and not be
  // dropped.
  std::string any2 = std::string("\x0a\x08type.x/B", 10);
  // Each Any becomes field 3 (tag 1a) of the status. Its length fits in the single byte added by
  // char() because 14 and 10 are below 128.
  std::string details = std::string("\x08\x05\x12\x04nope", 8) + "\x1a" + char(any1.size()) + any1 +
                        "\x1a" + char(any2.size()) + any2;
  TestServer server(
      [&](const Seen&) { return Fail(grpc::StatusCode::NOT_FOUND, "nope", details); });
  auto action = Connect(server);
  auto got = Run(action->Ping(Context::Background(), Request{}));
  ASSERT_FALSE(got.ok());
  const platform::RemoteStatus* st = got.error().Status();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code, 5);
  ASSERT_EQ(st->details.size(), 2u);
  EXPECT_EQ(st->details[0], (platform::StatusDetail{"type.x/A", std::string("\x01\x02", 2)}));
  EXPECT_EQ(st->details[1], (platform::StatusDetail{"type.x/B", ""}));
}

TEST_F(ClientTest, CancelledCallerEndsTheCallAndTheServerSeesIt) {
  TestServer server([](const Seen&) { return Held(); });
  std::shared_ptr<platform::rpc::testing::SingleChannelConn> conn;
  auto action = Connect(server, {}, &conn);
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Spawned by hand, because Run would block until the call is over and leave no chance to cancel
  // it.
  auto f = asio::co_spawn(io_, Wrap(action->Ping(ctx, Request{})), asio::use_future);
  // Cancels only after the server has the call, so that the test covers a call in flight and not
  // one stopped before it was sent.
  ASSERT_TRUE(PollUntil([&] { return server.calls() == 1; }));
  auto before = std::chrono::steady_clock::now();
  cancel();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  // The timeout of the chain (2 s) is not what ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
  auto got = *f.get();
  ASSERT_FALSE(got.ok());
  ASSERT_NE(got.error().Status(), nullptr);
  EXPECT_EQ(got.error().Status()->code, 1);
  EXPECT_EQ(got.error().Status()->message, "context canceled");
  // The server learns of the cancellation some time after the client has returned, hence the
  // polling.
  EXPECT_TRUE(PollUntil([&] { return server.cancelled() == 1; }));
  EXPECT_EQ(conn->codes(), std::vector<int>{1});
}

TEST_F(ClientTest, BreakerOpensUnderFailuresAndClosesAfterRecovery) {
  // Atomic because the server's handler reads it while the test thread changes it.
  std::atomic<bool> failing{true};
  TestServer server([&](const Seen&) {
    return failing ? Fail(grpc::StatusCode::UNAVAILABLE, "down") : Answer("");
  });
  auto action = Connect(server);
  // Failing 100%: the share of refusals among the last 50 calls rises toward 1.
  std::deque<bool> last;
  // Doubles as the flag that ends the loop: it stays 0 until the share is reached, then holds the
  // number of calls made.
  int refused_share_reached = 0;
  int calls = 0;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until && !refused_share_reached) {
    auto got = Run(action->Ping(Context::Background(), Request{}));
    ++calls;
    ASSERT_FALSE(got.ok());
    // A refusal by the breaker carries no remote status, whereas a failure from the server has
    // one. The same test is used further down to recognise refusals.
    bool refused = got.error().Status() == nullptr;
    if (refused) {
      EXPECT_EQ(got.error().Text(), "circuit breaker is open");
    }
    last.push_back(refused);
    if (last.size() > 50) last.pop_front();
    int n = 0;
    for (bool r : last) n += r;
    // Judged only on a full window: 40 refusals among the last 50 calls are the 80% named below.
    if (last.size() == 50 && n >= 40) refused_share_reached = calls;
  }
  ASSERT_TRUE(refused_share_reached) << "refusals never reached 80% of 50 calls";
  // While open, some calls still probe the server.
  int reached_before = server.calls();
  // Stops at the first call that gets through, so up to 200 calls are made to find one probe.
  for (int i = 0; i < 200 && server.calls() == reached_before; ++i) {
    (void)Run(action->Ping(Context::Background(), Request{}));
  }
  EXPECT_GT(server.calls(), reached_before);

  // Recovered: within the window every call succeeds again.
  failing = false;
  int ok_in_a_row = 0;
  until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until && ok_in_a_row < 50) {
    auto got = Run(action->Ping(Context::Background(), Request{}));
    // Any failure starts the count again, so the 50 successes have to be consecutive.
    ok_in_a_row = got.ok() ? ok_in_a_row + 1 : 0;
    if (!got.ok()) std::this_thread::yield();
  }
  EXPECT_EQ(ok_in_a_row, 50);
}

TEST_F(ClientTest, RecordsOfFailedAndSlowCallsAndMetrics) {
  TestServer server([](const Seen& s) {
    // The request's bytes select the behaviour: 0a 04 is field 1 with four characters. The delay
    // of 600 ms is what makes this call a slow one.
    if (s.bytes == std::string("\x0a\x04slow", 6))
      return Reply{grpc::Status::OK, "\x0a\x01y", 600ms};
    // The literal is split because a hex escape takes in every hex digit that follows: the f and a
    // of "fast" would become part of \x04.
    if (s.bytes == std::string("\x0a\x04"
                               "fast",
                               6))
      return Answer("\x0a\x01y");
    return Fail(grpc::StatusCode::NOT_FOUND, "nope");
  });
  auto action = Connect(server);
  const std::string name = "127.0.0.1:" + std::to_string(server.port()) + "/action.Action/Ping";

  ASSERT_FALSE(Run(action->Ping(Context::Background(), Request{"gone"})).ok());
  // The quotes around gone appear with a backslash, because the text sits inside a JSON string of
  // the record.
  std::string fail = WaitForLine(
      {"fail - " + name + R"( - ping: \"gone\" - rpc error: code = NotFound desc = nope)"});
  EXPECT_NE(fail, "");
  EXPECT_NE(fail.find("\"duration\""), std::string::npos) << fail;
  EXPECT_NE(fail.find("\"level\":\"error\""), std::string::npos) << fail;

  ASSERT_TRUE(Run(action->Ping(Context::Background(), Request{"slow"})).ok());
  std::string slow =
      WaitForLine({"[RPC] ok - slowcall - " + name + R"( - ping: \"slow\" - pong: \"y\")"});
  EXPECT_NE(slow, "");
  EXPECT_NE(slow.find("\"level\":\"slow\""), std::string::npos) << slow;

  ASSERT_TRUE(Run(action->Ping(Context::Background(), Request{"fast"})).ok());
  std::string all = ReadStderr();
  EXPECT_EQ(all.find("ping: \\\"fast\\\""), std::string::npos) << "a fast success writes nothing";

  // The registry is shared by the whole process and other tests count calls to Ping as well. The
  // checks therefore look for the series and not for their values.
  std::string exposed = platform::metrics::DefaultRegistry().Expose();
  EXPECT_NE(
      exposed.find(R"(rpc_client_requests_code_total{method="/action.Action/Ping",code="5"})"),
      std::string::npos)
      << exposed;
  EXPECT_NE(
      exposed.find(R"(rpc_client_requests_code_total{method="/action.Action/Ping",code="0"})"),
      std::string::npos);
  EXPECT_NE(
      exposed.find(
          R"(rpc_client_requests_duration_ms_bucket{method="/action.Action/Ping",le="1000"})"),
      std::string::npos);
}

TEST_F(ClientTest, BreakerRefusalIsRecordedAndCountedAsCodeTwo) {
  TestServer server([](const Seen&) { return Fail(grpc::StatusCode::INTERNAL, "boom"); });
  auto action = Connect(server);
  bool refused = false;
  // The call at which the breaker first refuses is not fixed, so the loop runs until one is
  // refused, at most 2000 times.
  for (int i = 0; i < 2000 && !refused; ++i) {
    auto got = Run(action->GetActionLogByIp(Context::Background(), GetActionLogByIpRequest{}));
    refused = !got.ok() && got.error().Status() == nullptr;
  }
  ASSERT_TRUE(refused);
  // Between the two dashes stands the request's text, which is empty because every field is at its
  // default.
  EXPECT_NE(WaitForLine({"fail - 127.0.0.1:" + std::to_string(server.port()) +
                         "/action.Action/GetActionLogByIp -  - circuit breaker is open"}),
            "");
  std::string exposed = platform::metrics::DefaultRegistry().Expose();
  // An error without a status counts as code 2, gRPC's UNKNOWN. The server itself answers 13, so
  // this series can only come from a refusal.
  EXPECT_NE(
      exposed.find(
          R"(rpc_client_requests_code_total{method="/action.Action/GetActionLogByIp",code="2"})"),
      std::string::npos);
}

// Keeps every ended span.
class Spans : public platform::trace::SpanProcessor {
 public:
  void OnEnd(std::unique_ptr<platform::trace::SpanData> span) override {
    // Spans may end on another thread than the one that calls Take, so both lock.
    std::lock_guard<std::mutex> lock(mu_);
    spans_.push_back(std::move(span));
  }
  Error ForceFlush() override { return {}; }
  Error Shutdown() override { return {}; }
  std::vector<std::unique_ptr<platform::trace::SpanData>> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    // Hands the spans to the caller. The result is built before the lock is released.
    return std::move(spans_);
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<platform::trace::SpanData>> spans_;
};

// Returns a pointer into `attrs`, valid only as long as the list is, or null when the key is
// missing. The first match wins.
const platform::trace::AttributeValue* Attr(const platform::trace::Attributes& attrs,
                                            std::string_view key) {
  for (const auto& a : attrs) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

TEST_F(ClientTest, ClientSpanWithAttributesSizesAndStatus) {
  auto spans = std::make_shared<Spans>();
  platform::trace::ProviderOptions po;
  po.resource = std::make_shared<platform::trace::Resource>();
  po.processor = spans;
  // Set before the client is built and used, so that both calls below are traced. The provider is
  // global to the process.
  platform::trace::SetGlobalProvider(std::make_shared<platform::trace::TracerProvider>(po));

  TestServer server([](const Seen& s) {
    if (s.bytes.empty()) return Fail(grpc::StatusCode::NOT_FOUND, "nope");
    return Answer(std::string("\x08\x02\x12\x00\x12\x00", 6));  // total 2, two empty models
  });
  auto action = Connect(server);
  ASSERT_TRUE(
      Run(action->GetActionLogByIp(Context::Background(), GetActionLogByIpRequest{"1.2.3.4"}))
          .ok());
  ASSERT_FALSE(
      Run(action->GetActionLogByIp(Context::Background(), GetActionLogByIpRequest{})).ok());
  auto got = spans->Take();
  // Reset before the checks, so that one that fails does not leave the provider in place for later
  // tests.
  platform::trace::SetGlobalProvider(nullptr);
  ASSERT_EQ(got.size(), 2u);
  // Spans are kept in the order they ended: 0 is the call that succeeded, 1 the one that failed.
  for (size_t i = 0; i < 2; ++i) {
    const auto& sp = *got[i];
    EXPECT_EQ(sp.name, "action.Action/GetActionLogByIp");
    EXPECT_EQ(sp.kind, platform::trace::SpanKind::kClient);
    using V = platform::trace::AttributeValue;
    EXPECT_EQ(*Attr(sp.attributes, "rpc.system"), V(std::string("grpc")));
    EXPECT_EQ(*Attr(sp.attributes, "rpc.service"), V(std::string("action.Action")));
    EXPECT_EQ(*Attr(sp.attributes, "rpc.method"), V(std::string("GetActionLogByIp")));
    EXPECT_EQ(*Attr(sp.attributes, "net.peer.ip"), V(std::string("127.0.0.1")));
    EXPECT_EQ(*Attr(sp.attributes, "net.peer.port"), V(std::to_string(server.port())));
    ASSERT_EQ(sp.events.size(), 2u);
    EXPECT_EQ(*Attr(sp.events[0].attributes, "message.type"), V(std::string("SENT")));
    EXPECT_EQ(*Attr(sp.events[0].attributes, "message.id"), V(int64_t{1}));
    EXPECT_EQ(*Attr(sp.events[0].attributes, "message.uncompressed_size"),
              V(int64_t{i == 0 ? 9 : 0}));
    EXPECT_EQ(*Attr(sp.events[1].attributes, "message.type"), V(std::string("RECEIVED")));
    // The first answer has 6 bytes. The failed call still records a RECEIVED event, with size 0.
    EXPECT_EQ(*Attr(sp.events[1].attributes, "message.uncompressed_size"),
              V(int64_t{i == 0 ? 6 : 0}));
  }
  EXPECT_EQ(*Attr(got[0]->attributes, "rpc.grpc.status_code"),
            platform::trace::AttributeValue(int64_t{0}));
  // Success leaves the status unset; only a failure sets one, with the server's message as
  // description.
  EXPECT_EQ(got[0]->status, platform::trace::StatusCode::kUnset);
  EXPECT_EQ(*Attr(got[1]->attributes, "rpc.grpc.status_code"),
            platform::trace::AttributeValue(int64_t{5}));
  EXPECT_EQ(got[1]->status, platform::trace::StatusCode::kError);
  EXPECT_EQ(got[1]->status_description, "nope");
}

TEST(NewActionTest, BlockingOpenFailsAfterTheLimitWithTheLabel) {
  // A port that was free a moment ago: nothing listens there.
  int port;
  {
    TestServer probe([](const Seen&) { return Answer(""); });
    // The probe is destroyed at the end of this block, and the port number outlives it.
    port = probe.port();
  }
  ClientSettings s;
  s.Target = "dns:///127.0.0.1:" + std::to_string(port);
  auto start = std::chrono::steady_clock::now();
  auto got = NewAction(s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(),
            "rpc dial: " + s.Target +
                ", error: context deadline exceeded, make sure rpc service \"127.0.0.1:" +
                std::to_string(port) + "\" is already started");
  EXPECT_GT(took, 2500ms);
  EXPECT_LT(took, 10s);

  // The same unreachable target is accepted now, because opening no longer waits for the
  // connection.
  s.NonBlock = true;
  EXPECT_TRUE(NewAction(s).ok());
}

TEST(NewActionTest, EtcdThatDoesNotAnswerEndsConstruction) {
  ClientSettings s;
  s.Etcd.Hosts = {"127.0.0.1:1"};  // nothing listens on port 1
  s.Etcd.Key = "action.rpc";
  auto got = NewAction(s);
  ASSERT_FALSE(got.ok());
  // The error is a failure to build the resolver, so the label is the whole target and not just
  // the key action.rpc.
  EXPECT_EQ(got.error().Text(),
            "rpc dial: etcd://127.0.0.1:1/action.rpc, error: failed to build resolver: context "
            "deadline exceeded, make sure rpc service \"etcd://127.0.0.1:1/action.rpc\" is "
            "already started");
}

TEST(NewActionTest, DialErrorLabels) {
  struct Row {
    std::string target, error, label;
  };
  // The label is shortened only when the deadline passed, to what follows the authority:
  // action.rpc in the first row. Without text on both sides of the slash, as in "/x" and "a/", or
  // without a slash at all, the whole target is used. Other errors keep the whole target too. The
  // last row shows that quotes and backslashes are escaped in the label but not in the target
  // before it.
  const Row rows[] = {
      {"etcd://192.0.2.1:2379/action.rpc", "context deadline exceeded", "action.rpc"},
      {"direct:///192.0.2.5:8080", "context deadline exceeded", "192.0.2.5:8080"},
      {"192.0.2.5:8080", "context deadline exceeded", "192.0.2.5:8080"},
      {"/x", "context deadline exceeded", "/x"},
      {"a/", "context deadline exceeded", "a/"},
      {"etcd://h/k", "failed to build resolver: no", "etcd://h/k"},
      {"a\"b\\c/", "boom", "a\\\"b\\\\c/"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(DialErrorText(r.target, r.error), "rpc dial: " + r.target + ", error: " + r.error +
                                                    ", make sure rpc service \"" + r.label +
                                                    "\" is already started");
  }
}

TEST(NewActionTest, TargetRules) {
  struct Row {
    const char* name;
    ClientSettings s;
    std::string target;  // or the error
    bool ok;
  };
  ClientSettings both;
  both.Endpoints = {"192.0.2.5:8080", "192.0.2.6:8080"};
  both.Etcd.Hosts = {"192.0.2.1:2379"};
  both.Etcd.Key = "k";
  ClientSettings target;
  target.Target = "k8s://prod/action:8080";
  // Etcd is filled in as well, to show that an explicit target goes before it. `both` does the
  // same for endpoints.
  target.Etcd = both.Etcd;
  ClientSettings etcd;
  etcd.Etcd.Hosts = {"192.0.2.1:2379", "192.0.2.2:2379"};
  etcd.Etcd.Key = "action.rpc";
  ClientSettings no_hosts;
  ClientSettings no_key;
  no_key.Etcd.Hosts = {"h:1"};
  const Row rows[] = {
      {"endpoints win", both, "direct:///192.0.2.5:8080,192.0.2.6:8080", true},
      {"target as written", target, "k8s://prod/action:8080", true},
      {"etcd", etcd, "etcd://192.0.2.1:2379,192.0.2.2:2379/action.rpc", true},
      {"no hosts", no_hosts, "empty etcd hosts", false},
      {"no key", no_key, "empty etcd key", false},
  };
  for (const Row& r : rows) {
    auto got = BuildTarget(r.s);
    EXPECT_EQ(got.ok(), r.ok) << r.name;
    // One column serves both outcomes: the target when BuildTarget succeeds, the error's text when
    // it does not.
    EXPECT_EQ(got.ok() ? *got : got.error().Text(), r.target) << r.name;
  }
}

TEST(NewActionTest, EtcdAccountRegisteredByClusterIdentityOnlyWithBoth) {
  ClientSettings s;
  // Listed in descending order on purpose. The account is looked up below with the hosts
  // ascending, so the identity of a cluster must not depend on the order in its configuration.
  s.Etcd.Hosts = {"192.0.2.12:2379", "192.0.2.11:2379"};
  s.Etcd.Key = "k";
  s.Etcd.User = "u";
  ASSERT_TRUE(BuildTarget(s).ok());
  // A user without a password registers nothing, yet the target is still built.
  EXPECT_FALSE(platform::etcd::FindEtcdAccount("192.0.2.11:2379,192.0.2.12:2379"));
  s.Etcd.Pass = "p";
  ASSERT_TRUE(BuildTarget(s).ok());
  auto account = platform::etcd::FindEtcdAccount(
      platform::etcd::EtcdClusterId({"192.0.2.11:2379", "192.0.2.12:2379"}));
  ASSERT_TRUE(account);
  EXPECT_EQ(account->user, "u");
  EXPECT_EQ(account->pass, "p");

  // TLS files that do not exist end construction with the file's error.
  s.Etcd.CertFile = "/nonexistent/cert.pem";
  s.Etcd.CertKeyFile = "/nonexistent/key.pem";
  s.Etcd.CACertFile = "/nonexistent/ca.pem";
  auto got = BuildTarget(s);
  ASSERT_FALSE(got.ok());
  // All three files are missing; the certificate is the one reported.
  EXPECT_EQ(got.error().Text(), "open /nonexistent/cert.pem: no such file or directory");
  // An empty CA file name: no TLS, no error.
  s.Etcd.CACertFile = "";
  // The names of the missing certificate and key are still set, so success here means they were
  // not opened.
  EXPECT_TRUE(BuildTarget(s).ok());
}

}  // namespace
}  // namespace actionclient
