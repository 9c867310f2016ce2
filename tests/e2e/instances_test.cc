// The system on several action service instances found through etcd: real
// MariaDB, etcd, action-rpc processes that register themselves, and the API
// with an etcd target, under a steady stream of requests.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/escape.h"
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
const std::string kKey = "action.rpc";
// A query that goes through the action service and finds nothing.
const std::string kQuery = "{\"ip\":\"10.250.0.1\"}";
const std::string kAnswer =
    "{\"success\":true,\"code\":200,\"msg\":\"OK\",\"data\":{\"actions\":[],\"total\":0}}";

std::string Quote(const std::string& s) {
  std::string out;
  platform::json::AppendQuoted(out, s);
  return out;
}

struct Outcome {
  Clock::time_point at;
  bool ok = false;
  std::string what;  // the answer when not ok
};

// Requests from a few client threads until stopped; every outcome kept.
class Load {
 public:
  explicit Load(int api_port) {
    for (int i = 0; i < 3; ++i) {
      threads_.emplace_back([this, api_port] {
        while (!stop_.load()) {
          auto r = testsupport::Fetch(
              api_port,
              testsupport::BuildRequest("GET", "/get-actions-by-ip",
                                        {{"Content-Type", "application/json"}}, kQuery),
              10s);
          Outcome o{Clock::now(), r && r->status == 200 && r->body == kAnswer,
                    r ? std::to_string(r->status) + " " + r->body : "no answer"};
          std::lock_guard lock(mu_);
          outcomes_.push_back(std::move(o));
        }
      });
    }
  }
  ~Load() { Stop(); }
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
  size_t Count() const {
    std::lock_guard lock(mu_);
    return outcomes_.size();
  }
  // Waits until `n` more requests have been answered.
  bool Pass(size_t n) const {
    size_t target = Count() + n;
    return testsupport::WaitUntil([&] { return Count() >= target; }, 30s);
  }

 private:
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Outcome> outcomes_;
  std::vector<std::thread> threads_;
};

class InstancesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(testsupport::MakeTempDir("instances"));
    std::string error;
    testsupport::MariaDbOptions o;
    o.schema_file = kSource + "/model/schema/action.sql";
    db_ = testsupport::MariaDb::Start(o, &error).release();
    ASSERT_NE(db_, nullptr) << error;
    etcd_ = testsupport::Etcd::Start({}, &error).release();
    ASSERT_NE(etcd_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    delete etcd_;
    delete db_;
    std::error_code ignored;
    if (dir_) std::filesystem::remove_all(*dir_, ignored);
    delete dir_;
  }

  // An action-rpc that registers under kKey; nullptr (and a failure) when it
  // does not listen and register.
  static std::unique_ptr<ChildProcess> StartRpc(int* port_out) {
    static int n = 0;
    const std::string cfg = *dir_ + "/action-rpc-" + std::to_string(++n) + ".yaml";
    testsupport::ServingProcess s = testsupport::StartOnFreePort(
        [&](int port) {
          testsupport::WriteFile(
              cfg, "Name: action.rpc\nListenOn: 127.0.0.1:" + std::to_string(port) +
                       "\nMysql:\n  DataSource: " + Quote(db_->DataSource("?charset=utf8mb4")) +
                       "\nLog:\n  Mode: console\nEtcd:\n  Hosts:\n    - " + etcd_->endpoint() +
                       "\n  Key: " + kKey + "\n");
          return std::make_unique<ChildProcess>(
              testsupport::BuildPath("cmd/action/rpc/server/action-rpc"),
              std::vector<std::string>{"-f", cfg});
        },
        "Starting rpc server at");
    if (!s.process || s.process->exited()) {
      ADD_FAILURE() << "action-rpc did not start: "
                    << (s.process ? s.process->Stdout() + s.process->Stderr() : "");
      return nullptr;
    }
    *port_out = s.port;
    return std::move(s.process);
  }

  static std::unique_ptr<ChildProcess> StartApi(int* port_out) {
    const std::string cfg = *dir_ + "/action-api.yaml";
    testsupport::ServingProcess s = testsupport::StartOnFreePort(
        [&](int port) {
          testsupport::WriteFile(
              cfg, "Name: action-api\nHost: 127.0.0.1\nPort: " + std::to_string(port) +
                       "\nTimeout: 3000\nLog:\n  Mode: console\n  Level: error\n"
                       "Mysql:\n  DataSource: " +
                       Quote(db_->DataSource("?charset=utf8mb4&parseTime=true")) +
                       "\nCacheRedis: []\n"
                       "Auth:\n  AccessSecret: s\n  AccessExpire: 1\n  VornTokenExpire: 1\n"
                       "ActionRpc:\n  Timeout: 2000\n  Etcd:\n    Hosts:\n      - " +
                       etcd_->endpoint() + "\n    Key: " + kKey + "\n");
          return std::make_unique<ChildProcess>(testsupport::BuildPath("cmd/action/api/action-api"),
                                                std::vector<std::string>{"-f", cfg});
        },
        "Starting server at");
    if (!s.process || s.process->exited()) {
      ADD_FAILURE() << "action-api did not start: "
                    << (s.process ? s.process->Stdout() + s.process->Stderr() : "");
      return nullptr;
    }
    *port_out = s.port;
    return std::move(s.process);
  }

  // The addresses registered under kKey.
  static std::string Registered() {
    std::string out;
    etcd_->Ctl({"get", kKey + "/", "--prefix", "--print-value-only"}, &out);
    return out;
  }

  static inline std::string* dir_ = nullptr;
  static inline testsupport::MariaDb* db_ = nullptr;
  static inline testsupport::Etcd* etcd_ = nullptr;
};

std::string Failures(const std::vector<Outcome>& outcomes, Clock::time_point from,
                     Clock::time_point to) {
  std::string out;
  for (const Outcome& o : outcomes) {
    if (!o.ok && o.at >= from && o.at <= to) out += o.what + "\n";
  }
  return out;
}

TEST_F(InstancesTest, InstancesComeAndGoUnderLoad) {
  int p1 = 0, p2 = 0, p3 = 0, api_port = 0;
  auto rpc1 = StartRpc(&p1);
  auto rpc2 = StartRpc(&p2);
  ASSERT_TRUE(rpc1 && rpc2);
  const std::string a1 = "127.0.0.1:" + std::to_string(p1);
  const std::string a2 = "127.0.0.1:" + std::to_string(p2);
  ASSERT_NE(Registered().find(a1), std::string::npos) << Registered();
  ASSERT_NE(Registered().find(a2), std::string::npos) << Registered();
  auto api = StartApi(&api_port);
  ASSERT_TRUE(api);

  Load load(api_port);
  const auto start = Clock::now();
  ASSERT_TRUE(load.Pass(100));

  // A graceful stop: the registration goes first, so no request fails.
  rpc1->Signal(SIGTERM);
  ASSERT_TRUE(rpc1->WaitExit(10s));
  EXPECT_EQ(rpc1->exit_code(), 0) << rpc1->Stderr();
  EXPECT_EQ(Registered().find(a1), std::string::npos);
  ASSERT_TRUE(load.Pass(100));

  // A newcomer takes calls without a restart of the API: after it
  // registered, the one that was there is killed and the stream goes on.
  auto rpc3 = StartRpc(&p3);
  ASSERT_TRUE(rpc3);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::HasConnectionTo(p3); }, 20s));
  ASSERT_TRUE(load.Pass(100));
  const auto before_kill = Clock::now();
  EXPECT_EQ(Failures(load.Outcomes(), start, before_kill), "")
      << "no failed request while an instance stays";

  rpc2->Signal(SIGKILL);
  ASSERT_TRUE(rpc2->WaitExit(10s));
  const auto killed = Clock::now();
  ASSERT_TRUE(load.Pass(200));
  load.Stop();

  // Requests in flight on the killed instance fail; the rest move on. The
  // last failure comes soon after the kill (generous for a loaded machine).
  Clock::time_point last_failure = killed;
  size_t ok_after = 0;
  for (const Outcome& o : load.Outcomes()) {
    if (o.at < killed) continue;
    if (!o.ok) last_failure = std::max(last_failure, o.at);
    if (o.ok) ++ok_after;
  }
  EXPECT_LT(last_failure - killed, 5s) << Failures(load.Outcomes(), killed, Clock::now());
  EXPECT_GE(ok_after, 150u);

  rpc3->Signal(SIGTERM);
  EXPECT_TRUE(rpc3->WaitExit(10s));
  api->Signal(SIGTERM);
  EXPECT_TRUE(api->WaitExit(10s));
}

TEST_F(InstancesTest, EtcdRestartedUnderRunningServices) {
  int pa = 0, pb = 0, api_port = 0;
  auto a = StartRpc(&pa);
  ASSERT_TRUE(a);
  auto api = StartApi(&api_port);
  ASSERT_TRUE(api);
  const std::string address_a = "127.0.0.1:" + std::to_string(pa);

  Load load(api_port);
  const auto start = Clock::now();
  ASSERT_TRUE(load.Pass(50));
  // Calls need etcd only to learn of changes: they go on while it is away.
  etcd_->Stop();
  ASSERT_TRUE(load.Pass(50));
  std::string error;
  ASSERT_TRUE(etcd_->Restart(&error)) << error;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return Registered().find(address_a) != std::string::npos; }, 20s))
      << "the registration is back: " << Registered();

  // The API follows the restarted etcd without a restart of its own: a
  // newcomer registered there takes over from the first instance.
  auto b = StartRpc(&pb);
  ASSERT_TRUE(b);
  // The watch comes back a moment after etcd does; what changed meanwhile
  // arrives then.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::HasConnectionTo(pb); }, 20s))
      << "the API learned of the newcomer";
  ASSERT_TRUE(load.Pass(50));
  a->Signal(SIGTERM);
  ASSERT_TRUE(a->WaitExit(10s));
  ASSERT_TRUE(load.Pass(100));
  load.Stop();
  EXPECT_EQ(Failures(load.Outcomes(), start, Clock::now()), "");
  EXPECT_EQ(api->exited(), false) << "no process restarted";

  b->Signal(SIGTERM);
  EXPECT_TRUE(b->WaitExit(10s));
  api->Signal(SIGTERM);
  EXPECT_TRUE(api->WaitExit(10s));
}

}  // namespace
