// What callers meet when parts fail, with real processes: under a steady
// stream of adds from several clients through the API (listings beside
// them), the action service is killed and restarted, MariaDB crashes and
// comes back on the same data, and later stops cleanly and comes back.
// Every add answered with success must be in the table exactly once, every
// other add must get an answer within the time limit, the system must come
// back by itself, and nothing but the killed process may restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/action_services.h"
#include "tests/support/etcd.h"
#include "tests/support/http_client.h"
#include "tests/support/mariadb.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using Clock = std::chrono::steady_clock;

const std::string kSource = ACTION_SOURCE_DIR;
const std::string kOk = "{\"success\":true,\"code\":200,\"msg\":\"OK\",\"data\":{}}";
// The API's time limit, and what an answer may take beyond it here.
constexpr auto kTimeLimit = 3s;
constexpr auto kSlack = 2s;

struct Outcome {
  std::string id;
  Clock::time_point sent, answered;
  bool answer = false;  // some HTTP answer came
  bool ok = false;      // the success envelope
  std::string what;
};

class Writers {
 public:
  Writers(int api_port, int threads) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, api_port, t] {
        for (int n = 0; !stop_.load(); ++n) {
          const std::string id = "f" + std::to_string(t) + "-" + std::to_string(n);
          const std::string body =
              "{\"id\":" + testsupport::JsonQuote(id) +
              ",\"subjectId\":\"u\",\"subjectName\":\"n\",\"subjectDescription\":\"\","
              "\"subjectType\":\"user\",\"subjectAction\":\"login\",\"objectId\":\"o\","
              "\"objectName\":\"\",\"objectDescription\":\"\",\"ip\":\"10.77.0.1\","
              "\"requestUrl\":\"/\",\"executeDate\":\"2024\",\"data\":\"\"}";
          Outcome o{id, Clock::now(), {}, false, false, ""};
          auto r = testsupport::Fetch(
              api_port,
              testsupport::BuildRequest("POST", "/add-actions",
                                        {{"Content-Type", "application/json"}}, body),
              20s);
          o.answered = Clock::now();
          o.answer = r.has_value();
          o.ok = r && r->status == 200 && r->body == kOk;
          o.what = r ? std::to_string(r->status) + " " + r->body : "no answer";
          std::lock_guard lock(mu_);
          outcomes_.push_back(std::move(o));
        }
      });
    }
    // A listing beside the writes, through the API's own pool.
    threads_.emplace_back([this, api_port] {
      while (!stop_.load()) {
        testsupport::Fetch(
            api_port,
            testsupport::BuildRequest("GET", "/get-actions", {{"Content-Type", "application/json"}},
                                      "{\"ip\":\"10.77.0.1\"}"),
            20s);
      }
    });
  }
  ~Writers() { Stop(); }
  void Stop() {
    stop_.store(true);
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::vector<Outcome> Outcomes() const {
    std::lock_guard lock(mu_);
    return outcomes_;
  }
  // Waits for the first success sent after `from`; its answer time.
  std::optional<Clock::time_point> FirstSuccessAfter(Clock::time_point from,
                                                     std::chrono::seconds limit) const {
    std::optional<Clock::time_point> found;
    testsupport::WaitUntil(
        [&] {
          for (const Outcome& o : Outcomes()) {
            if (o.ok && o.sent >= from) {
              found = o.answered;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

 private:
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Outcome> outcomes_;
  std::vector<std::thread> threads_;
};

// Every acknowledged add stored exactly once, every other add answered
// within the time limit: the faults found, one a line ("" for none).
std::string Faults(const testsupport::MariaDb& db, const std::vector<Outcome>& outcomes,
                   size_t* acknowledged) {
  std::map<std::string, int> stored;
  std::vector<std::string> rows;
  std::string error;
  if (!db.Admin("SELECT `id` FROM `action`.`action` WHERE `ip` = '10.77.0.1'", &rows, &error)) {
    return "cannot read the table: " + error;
  }
  for (const std::string& id : rows) ++stored[id];
  std::string faults;
  for (const Outcome& o : outcomes) {
    if (o.ok) {
      ++*acknowledged;
      if (stored[o.id] != 1) {
        faults += o.id + " acknowledged, stored " + std::to_string(stored[o.id]) + "\n";
      }
    } else {
      if (!o.answer) faults += o.id + ": no answer\n";
      if (o.answered - o.sent > kTimeLimit + kSlack) faults += o.id + ": late: " + o.what + "\n";
    }
  }
  for (const auto& [id, count] : stored) {
    if (count > 1) faults += id + " stored " + std::to_string(count) + " times\n";
  }
  return faults;
}

TEST(Faults, NothingAcknowledgedIsLostAndTheSystemComesBack) {
  const std::string dir = testsupport::MakeTempDir("faults");
  std::string error;
  testsupport::MariaDbOptions db_options;
  db_options.schema_file = kSource + "/model/schema/action.sql";
  auto db = testsupport::MariaDb::Start(db_options, &error);
  ASSERT_NE(db, nullptr) << error;

  int rpc_port = 0;
  auto start_rpc = [&](int port) { return testsupport::StartActionRpc(dir, *db, port); };
  testsupport::ServingProcess rpc = testsupport::StartOnFreePort(start_rpc, "");
  ASSERT_TRUE(rpc.process && !rpc.process->exited());
  rpc_port = rpc.port;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return testsupport::ListensOn(rpc.process->pid(), rpc_port); }, 20s));

  testsupport::ServingProcess api = testsupport::StartActionApi(
      dir, *db, "  Endpoints:\n    - 127.0.0.1:" + std::to_string(rpc_port) + "\n");
  ASSERT_TRUE(api.process && !api.process->exited())
      << (api.process ? api.process->Stdout() + api.process->Stderr() : "");
  const pid_t api_pid = api.process->pid();

  Writers writers(api.port, 4);
  ASSERT_TRUE(writers.FirstSuccessAfter(Clock::now(), 20s));
  std::this_thread::sleep_for(1s);  // a stretch of normal service

  // 1. The action service is killed, and back 2 s later on the same port.
  rpc.process->Signal(SIGKILL);
  ASSERT_TRUE(rpc.process->WaitExit(10s));
  std::this_thread::sleep_for(2s);
  auto rpc2 = start_rpc(rpc_port);
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return rpc2->exited() || testsupport::ListensOn(rpc2->pid(), rpc_port); }, 20s));
  ASSERT_FALSE(rpc2->exited()) << rpc2->Stderr();
  const auto rpc_back = Clock::now();
  auto first = writers.FirstSuccessAfter(rpc_back, 20s);
  ASSERT_TRUE(first);
  EXPECT_LT(*first - rpc_back, 3s + kSlack)
      << "the first success after the action service's return";

  // 2. MariaDB crashes, and comes back on the same data.
  db->Stop(true);
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(db->Restart(&error)) << error;
  const auto db_back = Clock::now();
  first = writers.FirstSuccessAfter(db_back, 30s);
  ASSERT_TRUE(first);
  EXPECT_LT(*first - db_back, 6s + kSlack) << "the first success after the database's return";

  // 3. MariaDB stops cleanly, and comes back.
  db->Stop(false);
  ASSERT_TRUE(db->Restart(&error)) << error;
  const auto db_back_again = Clock::now();
  first = writers.FirstSuccessAfter(db_back_again, 30s);
  ASSERT_TRUE(first);
  EXPECT_LT(*first - db_back_again, 6s + kSlack);
  std::this_thread::sleep_for(1s);
  writers.Stop();

  size_t acknowledged = 0;
  EXPECT_EQ(Faults(*db, writers.Outcomes(), &acknowledged), "");
  EXPECT_GT(acknowledged, 100u);

  // Nothing restarted but what the test killed.
  EXPECT_FALSE(api.process->exited());
  EXPECT_EQ(api.process->pid(), api_pid);
  EXPECT_FALSE(rpc2->exited()) << rpc2->Stderr();

  rpc2->Signal(SIGTERM);
  rpc2->WaitExit(10s);
  api.process->Signal(SIGTERM);
  api.process->WaitExit(10s);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

TEST(Faults, EtcdAndOneOfTwoInstancesGoingAwayLoseNothing) {
  const std::string dir = testsupport::MakeTempDir("faults-etcd");
  std::string error;
  testsupport::MariaDbOptions db_options;
  db_options.schema_file = kSource + "/model/schema/action.sql";
  auto db = testsupport::MariaDb::Start(db_options, &error);
  ASSERT_NE(db, nullptr) << error;
  auto etcd = testsupport::Etcd::Start({}, &error);
  ASSERT_NE(etcd, nullptr) << error;
  const std::string registration =
      "Etcd:\n  Hosts:\n    - " + etcd->endpoint() + "\n  Key: action.rpc\n";

  std::vector<std::unique_ptr<ChildProcess>> rpcs;
  std::vector<int> ports;
  for (int i = 0; i < 2; ++i) {
    testsupport::ServingProcess s = testsupport::StartOnFreePort(
        [&](int port) { return testsupport::StartActionRpc(dir, *db, port, registration); }, "");
    ASSERT_TRUE(s.process && !s.process->exited());
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return testsupport::ListensOn(s.process->pid(), s.port); }, 20s));
    ports.push_back(s.port);
    rpcs.push_back(std::move(s.process));
  }
  // Both registered before the API looks.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        std::string keys;
        etcd->Ctl({"get", "action.rpc/", "--prefix", "--keys-only"}, &keys);
        return std::count(keys.begin(), keys.end(), '/') == 2;
      },
      20s));
  testsupport::ServingProcess api = testsupport::StartActionApi(
      dir, *db, "  Etcd:\n    Hosts:\n      - " + etcd->endpoint() + "\n    Key: action.rpc\n");
  ASSERT_TRUE(api.process && !api.process->exited())
      << (api.process ? api.process->Stdout() + api.process->Stderr() : "");
  const pid_t api_pid = api.process->pid();

  Writers writers(api.port, 4);
  ASSERT_TRUE(writers.FirstSuccessAfter(Clock::now(), 20s));

  // etcd goes away and comes back: calls need it only to learn of changes.
  etcd->Stop();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(etcd->Restart(&error)) << error;
  ASSERT_TRUE(writers.FirstSuccessAfter(Clock::now(), 20s));

  // One of two instances is killed: the other takes the calls.
  for (int port : ports) {
    ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::HasConnectionTo(port); }, 20s));
  }
  rpcs[0]->Signal(SIGKILL);
  ASSERT_TRUE(rpcs[0]->WaitExit(10s));
  const auto killed = Clock::now();
  auto first = writers.FirstSuccessAfter(killed, 20s);
  ASSERT_TRUE(first);
  EXPECT_LT(*first - killed, 3s + kSlack) << "the first success after the kill";
  std::this_thread::sleep_for(1s);
  writers.Stop();

  size_t acknowledged = 0;
  EXPECT_EQ(Faults(*db, writers.Outcomes(), &acknowledged), "");
  EXPECT_GT(acknowledged, 100u);
  EXPECT_FALSE(api.process->exited());
  EXPECT_EQ(api.process->pid(), api_pid);
  EXPECT_FALSE(rpcs[1]->exited()) << rpcs[1]->Stderr();

  rpcs[1]->Signal(SIGTERM);
  rpcs[1]->WaitExit(10s);
  api.process->Signal(SIGTERM);
  api.process->WaitExit(10s);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
