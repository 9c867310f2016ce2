// The etcd client, the discovery source over it and self-registration,
// against real etcd servers on loopback (changes made with etcdctl).
#include "tests/support/etcd.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/context.h"
#include "platform/discovery/source.h"
#include "platform/etcd/auth.h"
#include "platform/etcd/client.h"
#include "platform/etcd/registration.h"
#include "platform/etcd/source.h"
#include "platform/rpc/dial.h"
#include "tests/platform/rpc/test_server.h"
#include "tests/support/certs.h"
#include "tests/support/console_capture.h"

namespace platform::etcd {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Addresses = std::vector<std::string>;

// Runs a coroutine on `executor`; its result comes through the future.
template <class T>
std::future<T> Spawn(asio::any_io_executor executor, asio::awaitable<T> work) {
  // The lambda below shares ownership of the promise, which therefore outlives this call and lasts
  // until the coroutine has stored its result. If `work` throws, the promise is destroyed unset
  // and the waiting `get()` throws std::future_error.
  auto result = std::make_shared<std::promise<T>>();
  auto future = result->get_future();
  // co_spawn is given the callable rather than an awaitable made from it, so the captures stay
  // alive for as long as the coroutine body uses them.
  asio::co_spawn(
      executor,
      [result, work = std::move(work)]() mutable -> asio::awaitable<void> {
        result->set_value(co_await std::move(work));
      },
      asio::detached);
  return future;
}

// Runs a coroutine on the client's thread and waits for it.
template <class T>
T Sync(const std::shared_ptr<Client>& client, asio::awaitable<T> work) {
  // This blocks the calling thread, so it must not run on the client's own thread: that thread has
  // to be free to run the coroutine.
  return Spawn(client->Executor(), std::move(work)).get();
}

// The listener side of a source: every set it was handed, sorted. An empty
// set is refused as the real connection refuses it.
class Recorder : public discovery::AddressListener {
 public:
  Error UpdateAddresses(Addresses addresses) override {
    // Subsets arrive in a drawn order; sorting lets a test compare them with a literal list.
    std::sort(addresses.begin(), addresses.end());
    std::lock_guard lock(mu_);
    // Recorded before the refusal, so that an empty set shows up in Sets() and `WaitFor({})` can
    // match it.
    sets_.push_back(addresses);
    if (addresses.empty()) return Error::New(discovery::kBadResolverState);
    return {};
  }
  void ReportError(const Error&) override {}

  std::vector<Addresses> Sets() const {
    std::lock_guard lock(mu_);
    return sets_;
  }
  Addresses Last() const {
    std::lock_guard lock(mu_);
    // An empty result means either that nothing was handed over or that the last set was empty;
    // Count() tells the two apart.
    return sets_.empty() ? Addresses{} : sets_.back();
  }
  // Polls until the last set handed over is `want`.
  bool WaitFor(const Addresses& want, std::chrono::milliseconds limit = 15s) const {
    // No lock is held here, because Count() and Last() each take `mu_` and a std::mutex cannot be
    // locked twice by one thread. Only the newest set is compared, so one that is replaced between
    // two polls can be missed; wait for a state that lasts.
    return testsupport::WaitUntil([&] { return Count() > 0 && Last() == want; }, limit);
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return sets_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Addresses> sets_;
};

std::unique_ptr<testsupport::Etcd> StartEtcd(const std::vector<std::string>& args = {}) {
  std::string error;
  auto etcd = testsupport::Etcd::Start({"", args}, &error);
  // ASSERT_NE needs a function returning void, so this only records the failure. Callers must
  // check for null before they use the server.
  EXPECT_NE(etcd, nullptr) << error;
  return etcd;
}

Result<std::unique_ptr<discovery::AddressSource>> Subscribe(const testsupport::Etcd& etcd,
                                                            const std::string& key,
                                                            discovery::AddressListener& l) {
  // The key is given without a trailing slash. `l` must outlive the returned source, which goes on
  // handing it sets as keys change.
  return NewEtcdSource(discovery::ParseTarget("etcd://" + etcd.endpoint() + "/" + key), l);
}

TEST(EtcdTextTest, PrefixRangeEnd) {
  // The end is the prefix with its last byte raised by one: '/' (0x2f) becomes '0' (0x30). A
  // trailing 0xff cannot be raised, so it is dropped and the byte before it goes up, which turns
  // "a\xff" into "b". When no byte can be raised, the end is a single zero byte, which etcd reads
  // as having no upper bound.
  const struct {
    std::string prefix, end;
  } rows[] = {
      {"action.rpc/", "action.rpc0"}, {"a", "b"},
      {std::string("a\xff", 2), "b"}, {std::string("\xff\xff", 2), std::string(1, '\0')},
      {"", std::string(1, '\0')},
  };
  for (const auto& r : rows) EXPECT_EQ(PrefixRangeEnd(r.prefix), r.end) << r.prefix;
}

TEST(EtcdTextTest, VersionCheck) {
  // The parts are compared as numbers: 3.10.1 passes although "10" sorts before "2" as text. The
  // minor part decides only for major version 3, so 4.0.0 passes, and text without a readable
  // minor part fails.
  const struct {
    const char* version;
    bool ok;
  } rows[] = {{"3.4.23", true}, {"3.2.0", true},   {"3.10.1", true},
              {"4.0.0", true},  {"3.1.20", false}, {"2.3.8", false},
              {"", false},      {"x.y", false},    {"3", false}};
  for (const auto& r : rows) EXPECT_EQ(VersionAtLeast32(r.version), r.ok) << r.version;
}

// One etcd server serves the whole suite and its keys stay from test to test, so each test works
// under a key prefix of its own. A test that stops the server or changes its settings needs a
// separate one.
class EtcdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { etcd_ = StartEtcd().release(); }
  static void TearDownTestSuite() {
    delete etcd_;
    etcd_ = nullptr;
  }
  // If the server did not start, the pointer is null; a fatal failure in SetUp keeps the test body
  // from running and dereferencing it.
  void SetUp() override { ASSERT_NE(etcd_, nullptr); }

  // A failed ASSERT in this helper ends only the helper. The calling test is marked as failed but
  // carries on.
  static void Put(const std::string& key, const std::string& value) {
    std::string out;
    ASSERT_TRUE(etcd_->Ctl({"put", key, value}, &out)) << out;
  }
  static void Del(const std::string& key) {
    std::string out;
    ASSERT_TRUE(etcd_->Ctl({"del", key}, &out)) << out;
  }

  static inline testsupport::Etcd* etcd_ = nullptr;
};

TEST_F(EtcdTest, AddressSetFollowsPutsAndDeletes) {
  // Capturing starts before the source exists, so that its records are all seen.
  testsupport::ConsoleCapture console;
  Put("set/a", "10.0.0.1:80");
  Put("set/b", "10.0.0.1:80");   // two keys, one address
  Put("set2/x", "10.9.9.9:80");  // a neighbour of the prefix
  Put("set", "10.9.9.8:80");     // the key itself, without the slash
  Recorder rec;
  auto source = Subscribe(*etcd_, "set", rec);
  ASSERT_TRUE(source.ok()) << source.error().Text();
  // The first set is handed over before Subscribe returns, so no wait is needed. Of the four keys
  // only set/a and set/b lie under "set/", and their shared address comes once.
  EXPECT_EQ(rec.Last(), (Addresses{"10.0.0.1:80"}));

  // Each step ends with a change whose set shows that every earlier event
  // was applied: events are applied in order.
  Del("set/a");
  Put("set/c", "10.0.0.2:80");
  EXPECT_TRUE(rec.WaitFor({"10.0.0.1:80", "10.0.0.2:80"})) << "one key still holds 10.0.0.1";
  Put("set/c", "10.0.0.3:80");
  EXPECT_TRUE(rec.WaitFor({"10.0.0.1:80", "10.0.0.3:80"})) << "a put moves the address";
  Del("set/b");
  EXPECT_TRUE(rec.WaitFor({"10.0.0.3:80"})) << "no key holds 10.0.0.1 any more";
  // This put and the next must leave the set alone: one key is outside the prefix, the other holds
  // no host:port. The put of set/d after them gives a change to wait for.
  Put("set2/y", "10.9.9.7:80");
  Put("set/bad", "not an address");
  Put("set/d", "10.0.0.4:80");
  EXPECT_TRUE(rec.WaitFor({"10.0.0.3:80", "10.0.0.4:80"}));
  // The record is a JSON line: the quotes around key and value are escaped.
  EXPECT_TRUE(console.WaitFor(R"(set/bad\" holds \"not an address\", which is not a host:port)"));

  // set/bad goes too, although its value never gave an address: deleting such a key must not upset
  // the set.
  for (const char* k : {"set/c", "set/d", "set/bad"}) Del(k);
  EXPECT_TRUE(rec.WaitFor({}));
  // The Recorder refuses the empty set, and the text of that refusal is expected in the log. The
  // put that follows shows that the watch goes on after a refusal.
  EXPECT_TRUE(console.WaitFor(discovery::kBadResolverState));
  Put("set/e", "10.0.0.5:80");
  EXPECT_TRUE(rec.WaitFor({"10.0.0.5:80"})) << "a key put after the last one went";

  // Every recorded set is searched, not just the last, since a neighbour's address might have
  // appeared for a moment.
  for (const Addresses& set : rec.Sets()) {
    for (const std::string& a : set) EXPECT_EQ(a.find("10.9.9."), std::string::npos) << a;
  }
}

TEST_F(EtcdTest, FortyAddressesGiveThirtyTwoDrawnAfresh) {
  std::set<std::string> all;
  for (int i = 0; i < 40; ++i) {
    std::string address = "10.1.0." + std::to_string(i + 1) + ":80";
    Put("forty/" + std::to_string(i), address);
    all.insert(address);
  }
  Recorder rec;
  auto source = Subscribe(*etcd_, "forty", rec);
  ASSERT_TRUE(source.ok()) << source.error().Text();
  // Four more changes that keep the same forty addresses.
  for (int i = 0; i < 4; ++i) Put("forty/again" + std::to_string(i), "10.1.0.1:80");
  // One set from subscribing and one for each of the four puts make five. Those puts add no new
  // address, yet each must cause another handover.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rec.Count() >= 5; }, 15s));
  std::set<Addresses> distinct;
  for (const Addresses& set : rec.Sets()) {
    EXPECT_EQ(set.size(), 32u);
    EXPECT_EQ(std::set<std::string>(set.begin(), set.end()).size(), 32u) << "no repeats";
    for (const std::string& a : set) EXPECT_TRUE(all.contains(a)) << a;
    distinct.insert(set);
  }
  // The Recorder sorts each set, so two of them differ only if their members do. A draw may repeat
  // by chance, so the test asks for more than one distinct set and not for five.
  EXPECT_GT(distinct.size(), 1u) << "the subset is drawn again at each change";
}

TEST_F(EtcdTest, EndpointsInEitherOrderShareOneClientAndOneAccount) {
  const std::string a = etcd_->endpoint();
  // The same server under a second name, which gives two different endpoint texts to put in either
  // order.
  const std::string b = "localhost:" + std::to_string(etcd_->port());
  auto first = Client::ForEndpoints({a, b});
  ASSERT_TRUE(first.ok()) << first.error().Text();
  auto second = Client::ForEndpoints({b, a});
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ((*first)->ClusterId(), EtcdClusterId({b, a}));

  // Stored under {b, a} and looked up under {a, b}: the cluster id ignores the order. The pair is
  // an identity apart from the single endpoint the other tests use, so this account does not apply
  // to them.
  ASSERT_FALSE(RegisterCluster({{b, a}, "user", "pass", "", "", "", false}));
  auto account = FindEtcdAccount(EtcdClusterId({a, b}));
  ASSERT_TRUE(account);
  EXPECT_EQ(account->user, "user");
}

TEST_F(EtcdTest, ConnectionErrors) {
  const struct {
    std::string name, target, error;
  } rows[] = {
      {"no endpoints", "etcd:///key", kNoEndpoints},
      {"no key", "etcd://" + etcd_->endpoint() + "/", "etcd target has no key"},
      {"nobody answers", "etcd://127.0.0.1:" + std::to_string(rpc::testing::FreePort()) + "/k",
       "context deadline exceeded"},
  };
  // The rows fail at different stages: in the target's text for the first two, and on connecting
  // for the last, where a port without a server lets the deadline run out. In each case the
  // listener must not have been called.
  for (const auto& r : rows) {
    Recorder rec;
    auto got = NewEtcdSource(discovery::ParseTarget(r.target), rec);
    ASSERT_FALSE(got.ok()) << r.name;
    EXPECT_THAT(got.error().Text(), HasSubstr(r.error)) << r.name;
    EXPECT_EQ(rec.Count(), 0u) << r.name;
  }
}

asio::awaitable<Result<std::string>> PickAddress(rpc::ClientConn& conn) {
  // The deadline bounds the pick, so a connection without a usable server gives an error instead
  // of holding up the test.
  auto p = co_await conn.Pick(Context::Background().WithTimeout(2s));
  if (!p) co_return p.error();
  // Each successful pick is matched by a Done, here with status 0 (OK) and a latency of 1 ms, so
  // no call is left open on the server.
  conn.Done(*p, 0, 1ms);
  co_return p->address;
}

// Picks a server of `conn` once, as a call would.
Result<std::string> PickOnce(rpc::ClientConn& conn) {
  asio::io_context io;
  auto picked = Spawn(io.get_executor(), PickAddress(conn));
  // No other thread drives this io_context, so run() has to come before `get()`, which would
  // otherwise wait for ever. run() returns once the coroutine has finished and no work is left.
  io.run();
  return picked.get();
}

TEST_F(EtcdTest, CallsFailWhileNoKeyIsLeftAndRecoverWhenOneReturns) {
  // Dial can resolve a "discov" target only after the scheme has been registered.
  RegisterDiscoverySchemes();
  rpc::testing::TestServer server;
  Put("calls/1", server.address());
  auto conn = rpc::Dial("discov://" + etcd_->endpoint() + "/calls");
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  auto picked = PickOnce(**conn);
  ASSERT_TRUE(picked.ok()) << picked.error().Text();
  EXPECT_EQ(*picked, server.address());

  Del("calls/1");
  // The deletion reaches the connection through the watch, so picks may go on succeeding for a
  // short while.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !PickOnce(**conn).ok(); }, 15s));
  auto failed = PickOnce(**conn);
  // The status pointer is checked first because the next lines read through it. Code 14 is gRPC's
  // UNAVAILABLE.
  ASSERT_NE(failed.error().Status(), nullptr);
  EXPECT_EQ(failed.error().Status()->code, 14);
  EXPECT_EQ(failed.error().Status()->message, "last resolver error: produced zero addresses");

  // A new key with the old address: recovery has to come from a watch that is still running after
  // the set became empty.
  Put("calls/2", server.address());
  EXPECT_TRUE(testsupport::WaitUntil([&] { return PickOnce(**conn).ok(); }, 15s));
}

// Watches `prefix` until the stream ends or is cancelled.
asio::awaitable<Result<WatchBatch>> FirstCancel(Client& client, std::string prefix, int64_t from) {
  auto stream = co_await client.WatchPrefix(Context::Background().WithTimeout(3s), prefix, from);
  if (!stream) co_return stream.error();
  for (;;) {
    auto b = co_await (*stream)->Next();
    // A failed Next() is tested first, since it holds no batch to look at. Batches that carry only
    // events are passed over.
    if (!b || b->canceled) co_return b;
  }
}

TEST_F(EtcdTest, WatchFromACompactedRevisionSaysSo) {
  auto client = Client::ForEndpoints({etcd_->endpoint()});
  ASSERT_TRUE(client.ok()) << client.error().Text();
  // Two writes to one key leave an older revision behind for the compaction to discard.
  Put("compact/a", "1");
  Put("compact/a", "2");
  // The read is made for its revision, which is the store's current one and the point to compact
  // at.
  auto read =
      Sync(*client, (*client)->RangePrefix(Context::Background().WithTimeout(3s), "compact/"));
  ASSERT_TRUE(read.ok()) << read.error().Text();
  std::string out;
  ASSERT_TRUE(etcd_->Ctl({"compact", std::to_string(read->revision)}, &out)) << out;

  // Revision 1 lies below the compacted one, so the server cancels the watch and names the
  // compaction revision in the batch.
  auto batch = Sync(*client, FirstCancel(**client, "compact/", 1));
  ASSERT_TRUE(batch.ok()) << batch.error().Text();
  EXPECT_TRUE(batch->canceled);
  EXPECT_EQ(batch->compact_revision, read->revision);
}

TEST_F(EtcdTest, RegistrationPutsItsKeyAndRevokesItOnStop) {
  auto reg = Registration::Start({{etcd_->endpoint()}, "reg", "10.2.0.1:8080", 10s});
  ASSERT_TRUE(reg.ok()) << reg.error().Text();
  const std::string key = (*reg)->Key();
  EXPECT_THAT(key, ::testing::StartsWith("reg/"));
  std::string out;
  ASSERT_TRUE(etcd_->Ctl({"get", key, "--print-value-only"}, &out));
  // etcdctl prints a newline after the value; it is not part of what was stored.
  EXPECT_EQ(out, "10.2.0.1:8080\n");

  Recorder rec;
  auto source = Subscribe(*etcd_, "reg", rec);
  ASSERT_TRUE(source.ok()) << source.error().Text();
  EXPECT_EQ(rec.Last(), (Addresses{"10.2.0.1:8080"}));

  // The lease taken away: the key comes back on a new one.
  std::string lease_hex = key.substr(4);
  // What follows the four characters of "reg/" is the lease id in decimal, as std::stoll reads it
  // here, while etcdctl expects it in hexadecimal.
  ASSERT_TRUE(etcd_->Ctl({"lease", "revoke", fmt::format("{:x}", std::stoll(lease_hex))}, &out))
      << out;
  // The key contains the lease id, so a changed Key() shows that the registration has moved to a
  // new lease.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return (*reg)->Key() != key; }, 15s));
  EXPECT_TRUE(rec.WaitFor({"10.2.0.1:8080"}));
  ASSERT_TRUE(etcd_->Ctl({"get", (*reg)->Key(), "--print-value-only"}, &out));
  EXPECT_EQ(out, "10.2.0.1:8080\n");

  const auto stop_start = std::chrono::steady_clock::now();
  (*reg)->Stop(2s);
  // The 2 s given to Stop is its time limit; returning sooner shows that the revoke was answered
  // rather than given up.
  EXPECT_LT(std::chrono::steady_clock::now() - stop_start, 2s);
  ASSERT_TRUE(etcd_->Ctl({"get", "reg/", "--prefix", "--keys-only"}, &out));
  EXPECT_EQ(out, "") << "the revoke took the key at once";
  EXPECT_TRUE(rec.WaitFor({}));
}

TEST(EtcdRestartTest, SubscriptionAndRegistrationSurviveARestart) {
  // A server of its own, because stopping the shared one would break the other tests.
  auto etcd = StartEtcd();
  ASSERT_NE(etcd, nullptr);
  auto reg = Registration::Start({{etcd->endpoint()}, "svc", "10.3.0.1:8080", 10s});
  ASSERT_TRUE(reg.ok()) << reg.error().Text();
  Recorder rec;
  auto source = Subscribe(*etcd, "svc", rec);
  ASSERT_TRUE(source.ok()) << source.error().Text();
  EXPECT_EQ(rec.Last(), (Addresses{"10.3.0.1:8080"}));

  // Capturing starts only now, after the subscription is up, so a watch error found below belongs
  // to the stop that follows.
  testsupport::ConsoleCapture console;
  etcd->Stop();
  // The watch ends with the server's going; it says so and is watched again.
  EXPECT_TRUE(console.WaitFor(kWatchErrorRecord));
  std::string error;
  ASSERT_TRUE(etcd->Restart(&error)) << error;
  std::string out;
  // This put happens after the restart, so its address can reach the Recorder only through a
  // renewed watch. The first address must still be in the set beside it.
  ASSERT_TRUE(etcd->Ctl({"put", "svc/other", "10.3.0.2:8080"}, &out)) << out;
  EXPECT_TRUE(rec.WaitFor({"10.3.0.1:8080", "10.3.0.2:8080"}, 20s)) << console.Text();

  // Killed and back on the same data: the lease and the key are still there.
  etcd->Stop(true);
  ASSERT_TRUE(etcd->Restart(&error)) << error;
  // Deleting the other key gives a change to wait for after the second restart; only the
  // registered address should remain.
  ASSERT_TRUE(etcd->Ctl({"del", "svc/other"}, &out)) << out;
  EXPECT_TRUE(rec.WaitFor({"10.3.0.1:8080"}, 20s)) << console.Text();
  // The key is read from etcd itself as well, because the Recorder shows only addresses. `out` is
  // compared after Ctl has filled it, and the loop allows for a key that takes time to appear.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        return etcd->Ctl({"get", (*reg)->Key(), "--print-value-only"}, &out) &&
               out == "10.3.0.1:8080\n";
      },
      20s));
}

TEST(EtcdAuthTest, AccountSignsInAgainWhenTheTokenExpires) {
  // Tokens live one second, so the client's first token expires while the
  // test waits.
  auto etcd = StartEtcd({"--auth-token-ttl=1"});
  ASSERT_NE(etcd, nullptr);
  std::string out;
  // etcd requires a root user before authentication can be enabled. From then on the etcdctl calls
  // have to carry a user and password.
  ASSERT_TRUE(etcd->Ctl({"user", "add", "root:rootpw"}, &out)) << out;
  ASSERT_TRUE(etcd->Ctl({"auth", "enable"}, &out)) << out;
  ASSERT_TRUE(etcd->Ctl({"put", "auth/1", "10.4.0.1:80"}, &out, "root:rootpw")) << out;

  const std::vector<std::string> hosts = {etcd->endpoint()};
  testsupport::ConsoleCapture console;
  // The account must be in place before ForEndpoints, which signs in while it makes the client and
  // returns the failure from there.
  RegisterEtcdAccount(hosts, {"root", "wrongpw-8d1f"});
  auto refused = Client::ForEndpoints(hosts);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().Text(), HasSubstr("authentication failed"));
  // The password is an unusual string, so finding it in the error or the log could hardly be
  // chance.
  EXPECT_EQ(refused.error().Text().find("wrongpw-8d1f"), std::string::npos);

  // A failed creation is not kept: the right password works next time.
  RegisterEtcdAccount(hosts, {"root", "rootpw"});
  Recorder rec;
  auto source = Subscribe(*etcd, "auth", rec);
  ASSERT_TRUE(source.ok()) << source.error().Text();
  EXPECT_EQ(rec.Last(), (Addresses{"10.4.0.1:80"}));

  // Equal endpoints share one client, so this is the one behind the subscription, and the token
  // that expires is the one it already holds.
  auto client = Client::ForEndpoints(hosts);
  ASSERT_TRUE(client.ok());
  std::this_thread::sleep_for(3s);  // let the token expire (nothing to poll for)
  // After 3 s a token with a life of 1 s is no longer valid. The read must succeed all the same,
  // with no new sign-in asked for by the test.
  auto read = Sync(*client, (*client)->RangePrefix(Context::Background().WithTimeout(3s), "auth/"));
  ASSERT_TRUE(read.ok()) << read.error().Text();
  ASSERT_EQ(read->kvs.size(), 1u);
  EXPECT_EQ(read->kvs[0].value, "10.4.0.1:80");

  etcd->Ctl({"put", "auth/2", "10.4.0.2:80"}, &out, "root:rootpw");
  // The watch was opened with the first token and must still deliver changes after that token has
  // expired.
  EXPECT_TRUE(rec.WaitFor({"10.4.0.1:80", "10.4.0.2:80"})) << "the watch still delivers";
  // Neither password reached a log record.
  for (const char* secret : {"wrongpw-8d1f", "rootpw"}) {
    EXPECT_EQ(console.Text().find(secret), std::string::npos) << secret;
  }
}

TEST(EtcdTlsTest, ClientCertificateAndTrustedRoots) {
  testsupport::TestCerts certs;
  ASSERT_TRUE(certs.MakeCa("ca") && certs.MakeCa("other-ca") &&
              certs.MakeLeaf("server", "ca", "IP:127.0.0.1,DNS:localhost", "serverAuth") &&
              certs.MakeLeaf("client", "ca", "DNS:client", "clientAuth"));
  std::string error;
  auto etcd = testsupport::Etcd::Start({"",
                                        {},
                                        {certs.crt("ca"), certs.crt("server"), certs.key("server"),
                                         certs.crt("client"), certs.key("client")}},
                                       &error);
  ASSERT_NE(etcd, nullptr) << error;
  std::string out;
  ASSERT_TRUE(etcd->Ctl({"put", "tls/1", "10.5.0.1:80"}, &out)) << out;

  const std::string ip = etcd->endpoint();
  const std::string name = "localhost:" + std::to_string(etcd->port());
  // Each row is a cluster identity of its own (the same server named
  // differently), so every row makes its own client.
  const struct {
    std::string name;
    std::vector<std::string> hosts;
    std::string ca;
    bool insecure_skip_verify;
    bool register_tls;
    bool ok;
  } rows[] = {
      {"roots that signed nothing here", {name}, "other-ca", false, true, false},
      {"not verified", {ip, name}, "other-ca", true, true, true},
      {"the right roots", {ip}, "ca", false, true, true},
      {"no TLS to a TLS server", {name, name}, "", false, false, false},
  };
  // The first two rows use the same wrong roots and differ in the skip flag, so the second one's
  // success comes from leaving out verification. The last row registers nothing, and a client
  // without TLS settings cannot talk to this server.
  for (const auto& r : rows) {
    if (r.register_tls) {
      ASSERT_FALSE(RegisterCluster({r.hosts, "", "", certs.crt("client"), certs.key("client"),
                                    certs.crt(r.ca), r.insecure_skip_verify}))
          << r.name;
    }
    auto client = Client::ForEndpoints(r.hosts);
    // The error is read only when there is one, since a Result that holds a client has no error to
    // print.
    ASSERT_EQ(client.ok(), r.ok) << r.name << ": " << (client.ok() ? "" : client.error().Text());
    if (!r.ok) continue;
    // A read over the new connection shows that it carries requests, beyond the client merely
    // having been made.
    auto read =
        Sync(*client, (*client)->RangePrefix(Context::Background().WithTimeout(3s), "tls/"));
    ASSERT_TRUE(read.ok()) << r.name << ": " << read.error().Text();
    ASSERT_EQ(read->kvs.size(), 1u) << r.name;
    EXPECT_EQ(read->kvs[0].value, "10.5.0.1:80") << r.name;
  }
  // A key file that does not belong to the certificate is refused at once.
  EXPECT_THAT(
      RegisterCluster(
          {{"x:1"}, "", "", certs.crt("client"), certs.key("server"), certs.crt("ca"), false})
          .Text(),
      HasSubstr("private key does not match"));
}

}  // namespace
}  // namespace platform::etcd
