// The connection against real grpc++ servers on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/core/context.h"
#include "platform/discovery/source.h"
#include "platform/rpc/dial.h"
#include "tests/platform/rpc/test_server.h"

namespace platform::rpc {
namespace {

namespace asio = boost::asio;
using testing::CallOnce;
using testing::FreePort;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestServer;

// Polls `done` until it holds or `limit` passes.
template <class F>
bool Eventually(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  // The predicate runs at least once, and the limit is looked at only between runs, so a slow
  // predicate can overrun it.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

Context Within(std::chrono::milliseconds limit) { return Context::Background().WithTimeout(limit); }

// Runs one Pick on an io_context of its own and returns its result.
Result<PickedServer> PickOnce(ClientConn& conn, const Context& ctx) {
  // The coroutine holds conn and ctx by reference, which works because run() returns only after
  // the Pick has finished. The result is then in place and can be moved out without a check.
  asio::io_context io;
  std::optional<Result<PickedServer>> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await conn.Pick(ctx)); }, asio::detached);
  io.run();
  return std::move(*out);
}

// An error without a status gives -1, which matches no grpc code, so a comparison fails instead of
// following a null pointer.
int CodeOf(const Error& e) { return e.Status() ? e.Status()->code : -1; }

// A registered scheme whose source is driven by the test: it captures the
// connection's listener so the test pushes address sets by hand.
struct PushedSource {
  // One slot serves the whole process and the next dial of this scheme overwrites it. Read it
  // right after dialling, and use it only while that connection lives.
  static discovery::AddressListener*& Listener() {
    static discovery::AddressListener* listener = nullptr;
    return listener;
  }
  static void Register() {
    // The factory runs inside Dial and stores the listener there. The source it returns is the
    // plain base class, so addresses arrive only when a test pushes them. Several tests register
    // the same scheme in one process, so registering it again has to work.
    discovery::RegisterScheme(
        "push-test",
        [](const discovery::ParsedTarget&,
           discovery::AddressListener& l) -> Result<std::unique_ptr<discovery::AddressSource>> {
          Listener() = &l;
          return std::make_unique<discovery::AddressSource>();
        });
  }
};

// Gives null after recording the failure, so callers assert on the result before using it. Pass
// block as false for the pushed scheme: its addresses come only after Dial has returned, and a
// blocking dial would sit out its ten seconds.
std::shared_ptr<ClientConn> DialOk(const std::string& target, bool block = true) {
  DialOptions options;
  options.block = block;
  options.dial_timeout = std::chrono::seconds(10);
  auto conn = Dial(target, options);
  EXPECT_TRUE(conn.ok()) << target << ": " << conn.error().Text();
  return conn.ok() ? *conn : nullptr;
}

TEST(ClientConn, DirectTargetWithEmptyPiecesUsesBothServers) {
  TestServer a, b;
  // The target has an empty piece between the commas and a trailing slash. Both are ignored for
  // addressing, yet Target() must return the text exactly as it was given.
  const std::string target = "direct:///" + a.address() + ",," + b.address() + "/";
  auto conn = DialOk(target);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->Target(), target);
  std::set<std::string> seen;
  // Which server a Pick chooses is up to the picker, so this repeats until both addresses have
  // turned up. Each successful Pick is closed with Done, which tells the connection how the call
  // went.
  ASSERT_TRUE(Eventually([&] {
    auto picked = PickOnce(*conn, Within(std::chrono::seconds(5)));
    if (!picked.ok()) return false;
    EXPECT_TRUE(CallOnce(picked->channel).ok());
    conn->Done(*picked, 0, std::chrono::milliseconds(1));
    seen.insert(picked->address);
    return seen.size() == 2;
  }));
  EXPECT_EQ(seen, (std::set<std::string>{a.address(), b.address()}));
  EXPECT_GT(a.calls(), 0);
  EXPECT_GT(b.calls(), 0);
}

TEST(ClientConn, StandardNameFormsReachALocalServer) {
  TestServer server;
  const std::string port = std::to_string(server.port());
  for (const std::string& target : {"dns:///localhost:" + port, "localhost:" + port,
                                    "127.0.0.1:" + port, "ipv4:127.0.0.1:" + port}) {
    SCOPED_TRACE(target);
    auto conn = DialOk(target);
    ASSERT_TRUE(conn);
    auto picked = PickOnce(*conn, Within(std::chrono::seconds(5)));
    ASSERT_TRUE(picked.ok()) << picked.error().Text();
    // The picked address is the resolved one, so every form, the localhost names included, must
    // end up as the same text as the server's own address.
    EXPECT_EQ(picked->address, server.address());
    EXPECT_TRUE(CallOnce(picked->channel).ok());
    conn->Done(*picked, 0, std::chrono::milliseconds(1));
  }
}

TEST(ClientConn, PickWaitsForTheFirstAddressesAndIsBoundedByTheContext) {
  PushedSource::Register();
  TestServer server;
  auto conn = DialOk("push-test:///", /*block=*/false);
  ASSERT_TRUE(conn);
  auto* listener = PushedSource::Listener();
  ASSERT_NE(listener, nullptr);

  // Nothing known yet: a Pick waits, and its deadline ends the wait.
  auto expired = PickOnce(*conn, Within(std::chrono::milliseconds(50)));
  ASSERT_FALSE(expired.ok());
  EXPECT_TRUE(IsDeadlineExceeded(expired.error())) << expired.error().Text();

  // Cancellation ends it too.
  {
    auto cancellable = Context::Background().WithCancel();
    const Context ctx = cancellable.first;
    const auto cancel = cancellable.second;
    asio::io_context io;
    std::optional<Result<PickedServer>> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await conn->Pick(ctx)); },
        asio::detached);
    // poll() runs the coroutine up to its wait and comes back, where run() would block until the
    // Pick ended. An empty result at this point proves that the Pick is waiting, so it is the
    // cancel that ends it.
    io.poll();
    ASSERT_FALSE(out.has_value());
    cancel();
    io.run();
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->ok());
    EXPECT_TRUE(IsCanceled(out->error())) << out->error().Text();
  }

  // A waiting Pick is resumed once a server becomes ready.
  asio::io_context io;
  std::optional<Result<PickedServer>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The temporary context lives until the whole co_await expression is done, so it stays
        // valid while the Pick is suspended.
        out.emplace(co_await conn->Pick(Within(std::chrono::seconds(20))));
      },
      asio::detached);
  io.poll();
  ASSERT_FALSE(out.has_value()) << "a Pick with no address known returned at once";
  // UpdateAddresses returns an Error that tests true when set, so false here means the set was
  // accepted. The Pick is resumed later, inside run(), once the server is connected.
  ASSERT_FALSE(listener->UpdateAddresses({server.address()}));
  io.run();
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->ok()) << out->error().Text();
  EXPECT_EQ((*out)->address, server.address());
  EXPECT_TRUE(CallOnce((*out)->channel).ok());
  conn->Done(**out, 0, std::chrono::milliseconds(1));
}

TEST(ClientConn, ResolverErrorFailsCallsUntilAddressesArrive) {
  PushedSource::Register();
  auto conn = DialOk("push-test:///", /*block=*/false);
  ASSERT_TRUE(conn);
  // The error arrives before any address. The Pick then fails with code 14 and the reported text
  // behind a fixed prefix, and does not wait out its twenty seconds as it would with nothing
  // known.
  PushedSource::Listener()->ReportError(Error::New("lookup failed"));
  auto picked = PickOnce(*conn, Within(std::chrono::seconds(20)));
  ASSERT_FALSE(picked.ok());
  EXPECT_EQ(CodeOf(picked.error()), 14);
  EXPECT_EQ(picked.error().Status()->message, "last resolver error: lookup failed");
}

TEST(ClientConn, EmptySetIsRefusedAndCallsFailUntilAddressesReturn) {
  PushedSource::Register();
  TestServer server;
  auto conn = DialOk("push-test:///", /*block=*/false);
  ASSERT_TRUE(conn);
  auto* listener = PushedSource::Listener();
  ASSERT_FALSE(listener->UpdateAddresses({server.address()}));
  // This Pick shows the server was in use, so the failure further down can only come from the
  // empty set.
  ASSERT_TRUE(PickOnce(*conn, Within(std::chrono::seconds(20))).ok());

  // The empty set has two effects: the source gets an error back, and the addresses known before
  // stop being used, so the next Pick fails although the server is still up.
  EXPECT_EQ(listener->UpdateAddresses({}).Text(), "bad resolver state");
  auto picked = PickOnce(*conn, Within(std::chrono::seconds(20)));
  ASSERT_FALSE(picked.ok());
  EXPECT_EQ(CodeOf(picked.error()), 14);
  EXPECT_EQ(picked.error().Status()->message, "last resolver error: produced zero addresses");

  // The refusal is not final: pushing the same address again makes Picks succeed on the same
  // connection.
  ASSERT_FALSE(listener->UpdateAddresses({server.address()}));
  auto again = PickOnce(*conn, Within(std::chrono::seconds(20)));
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_TRUE(CallOnce(again->channel).ok());
}

TEST(Dial, ARefusedListEndsConstruction) {
  // Only empty pieces are left in this list, so it yields no address. Dial returns the error an
  // empty set gets, behind its own prefix, rather than a connection that could never serve.
  auto conn = Dial("direct:///,,/");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Text(), "failed to build resolver: bad resolver state");
  auto bad = Dial("dns:///host:notaport");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Text(), StartsWith("failed to build resolver: dns resolver: "));
}

TEST(Dial, BlockingDialToNoServerGivesUpAtItsLimit) {
  DialOptions options;
  options.dial_timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto conn = Dial("direct:///127.0.0.1:" + std::to_string(FreePort()), options);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Text(), "context deadline exceeded");
  EXPECT_TRUE(IsDeadlineExceeded(conn.error()));
  // Only the lower bound is checked: a refused connection must not end the dial early, it keeps
  // trying until the limit.
  EXPECT_GE(std::chrono::steady_clock::now() - start, options.dial_timeout);
}

TEST(ClientConn, ServerDownFailsFastAndARestartOnTheSamePortIsUsedAgain) {
  auto server = std::make_unique<TestServer>();
  const int port = server->port();
  auto conn = DialOk(server->address());
  ASSERT_TRUE(conn);
  auto first = PickOnce(*conn, Within(std::chrono::seconds(5)));
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(CallOnce(first->channel).ok());
  conn->Done(*first, 0, std::chrono::milliseconds(1));
  first = Error::New("released");  // drop the channel reference

  server->Stop();
  // Once the connection has failed, a Pick under a long deadline fails at
  // once with Unavailable instead of waiting.
  std::optional<Error> failure;
  // Right after the stop a Pick may still succeed, because the connection has not noticed yet.
  // Such a Pick is closed with code 14 and the loop goes on until one fails.
  ASSERT_TRUE(Eventually([&] {
    // The sixty seconds are what makes this a test of failing fast. A Pick that waited them out
    // would end with a deadline error, and the check for code 14 below would catch it.
    auto picked = PickOnce(*conn, Within(std::chrono::seconds(60)));
    if (picked.ok()) {
      conn->Done(*picked, 14, std::chrono::milliseconds(1));
      return false;
    }
    failure = picked.error();
    return true;
  }));
  EXPECT_EQ(CodeOf(*failure), 14) << failure->Text();
  EXPECT_THAT(failure->Status()->message, StartsWith("last connection error: "));
  EXPECT_THAT(failure->Status()->message, HasSubstr(std::to_string(port)));

  TestServer restarted(TestServer::Mode::kEcho, port);
  // grpc waits longer between attempts as a server stays down, so the limit here is well above the
  // usual thirty seconds. Until the connection is back, Picks fail at once and the loop simply
  // polls.
  ASSERT_TRUE(Eventually(
      [&] {
        auto picked = PickOnce(*conn, Within(std::chrono::seconds(60)));
        if (!picked.ok()) return false;
        bool ok = CallOnce(picked->channel).ok();
        conn->Done(*picked, ok ? 0 : 14, std::chrono::milliseconds(1));
        return ok;
      },
      std::chrono::seconds(120)));
  EXPECT_GT(restarted.calls(), 0);
}

TEST(ClientConn, EachConnectionHasItsOwnTransportConnection) {
  TestServer server;
  auto one = DialOk("direct:///" + server.address());
  auto two = DialOk("direct:///" + server.address());
  ASSERT_TRUE(one && two);
  // A real call goes over each connection, so the server sees a peer for both. If the two shared a
  // transport, it would see one.
  for (auto* conn : {one.get(), two.get()}) {
    auto picked = PickOnce(*conn, Within(std::chrono::seconds(5)));
    ASSERT_TRUE(picked.ok());
    EXPECT_TRUE(CallOnce(picked->channel).ok());
    conn->Done(*picked, 0, std::chrono::milliseconds(1));
  }
  // Two client ports: grpc did not share one connection between them.
  EXPECT_EQ(server.peers().size(), 2u);
}

TEST(ClientConn, ManyConnectionsOpenAndCloseCleanly) {
  TestServer server;
  // Each round destroys its connection before the next one dials, with the picked server released
  // first because it was declared later. This repeats startup and shutdown twenty times against
  // one server.
  for (int i = 0; i < 20; ++i) {
    auto conn = DialOk("direct:///" + server.address() + "," + server.address());
    ASSERT_TRUE(conn);
    auto picked = PickOnce(*conn, Within(std::chrono::seconds(5)));
    ASSERT_TRUE(picked.ok());
    EXPECT_TRUE(CallOnce(picked->channel).ok());
    conn->Done(*picked, 0, std::chrono::milliseconds(1));
  }
  // One connection per address per dial, even with the address listed twice.
  EXPECT_EQ(server.peers().size(), 20u);
}

// The failing server answers each call with an error but stays connected, so it remains a
// candidate for every Pick. Only the codes and times passed to Done can steer calls away from it.
TEST(ClientConn, PickerSendsFewerButSomeCallsToAFailingServer) {
  TestServer good1, good2;
  TestServer bad(TestServer::Mode::kUnavailable);
  auto conn = DialOk("direct:///" + good1.address() + "," + good2.address() + "," + bad.address());
  ASSERT_TRUE(conn);
  // Wait until all three are ready. These picks make no call; they report an
  // instant answer, so no server starts with a figure worse than its real
  // calls will show and the calls below decide.
  std::set<std::string> seen;
  ASSERT_TRUE(Eventually([&] {
    auto picked = PickOnce(*conn, Within(std::chrono::seconds(5)));
    if (!picked.ok()) return false;
    conn->Done(*picked, 0, std::chrono::nanoseconds(0));
    seen.insert(picked->address);
    return seen.size() == 3;
  }));
  // Calls are counted from here, so nothing the servers saw during the warm-up enters the
  // comparison.
  const int before[3] = {good1.calls(), good2.calls(), bad.calls()};
  std::map<std::string, int> outcomes;  // address and code, for a failure's message
  constexpr int kCalls = 600;
  for (int i = 0; i < kCalls; ++i) {
    auto picked = PickOnce(*conn, Within(std::chrono::seconds(5)));
    ASSERT_TRUE(picked.ok()) << picked.error().Text();
    auto start = std::chrono::steady_clock::now();
    grpc::Status status = CallOnce(picked->channel);
    // The real status and the measured time go back to the picker after each call. Reporting 0
    // here for the failing server would hide its errors, and nothing would set it apart from the
    // others.
    conn->Done(*picked, status.error_code(), std::chrono::steady_clock::now() - start);
    ++outcomes[picked->address + " " + std::to_string(status.error_code())];
  }
  // The tally by address and code is attached as a trace, so a failed comparison below shows how
  // the calls were spread.
  std::string seen_calls;
  for (const auto& [what, n] : outcomes) seen_calls += what + ": " + std::to_string(n) + "\n";
  SCOPED_TRACE(seen_calls);
  const int g1 = good1.calls() - before[0], g2 = good2.calls() - before[1],
            b = bad.calls() - before[2];
  // All 600 calls must have reached one of the three servers. An even spread would be 200 each;
  // the failing server has to stay below both good ones, yet above zero, since a server that gets
  // no calls could never show that it has recovered.
  EXPECT_EQ(g1 + g2 + b, kCalls);
  EXPECT_GT(b, 0);
  EXPECT_LT(b, g1);
  EXPECT_LT(b, g2);
}

}  // namespace
}  // namespace platform::rpc
