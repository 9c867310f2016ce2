// Discovery through etcd, against a real etcd server on loopback.
//
//   discovery_bench [repetitions=10] [rate=400] [changes=1000]
//
// 1. Registration to first call and graceful stop to last call, through the
//    built services: MariaDB, one action-rpc registering itself, action-api
//    with an etcd target, and a paced stream of `rate` requests per second
//    (GET /get-actions-by-ip). A grpc++ generic server in this process answers
//    the action service's calls with an empty message and stamps each call;
//    each repetition registers it (Registration::Start), waits for its calls,
//    revokes it (Stop) and waits until no call has come for a second. A
//    subscription of this process to the same key shows the watch's share.
// 2. The cost of a change of the address set with 32 and with 1,000 keys
//    registered: a subscription (NewEtcdSource) whose listener stamps each
//    set, then `changes` single-key puts, each waited for; the reference is
//    the same number of puts of a key nobody watches through the same client.
//
// ACTION_BUILD_DIR names the build tree holding the services. The run is
// bounded: every wait has a limit and the whole run stops after 15 minutes.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/context.h"
#include "platform/discovery/source.h"
#include "platform/etcd/client.h"
#include "platform/etcd/registration.h"
#include "platform/etcd/source.h"
#include "platform/log/log.h"
#include "tests/support/etcd.h"
#include "tests/support/http_client.h"
#include "tests/support/mariadb.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::Context;
using platform::Error;
using platform::Result;
namespace discovery = platform::discovery;
namespace etcd = platform::etcd;

const std::string kKey = "action.rpc";
const std::string kMethod = "/action.Action/GetActionLogByIp";
const std::string kQuery = "{\"ip\":\"10.250.0.1\"}";
const std::string kAnswer =
    "{\"success\":true,\"code\":200,\"msg\":\"OK\",\"data\":{\"actions\":[],\"total\":0}}";
// The whole run stops after this long, whatever is left.
const Clock::time_point kRunDeadline = Clock::now() + 15min;

bool TimeLeft() { return Clock::now() < kRunDeadline; }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The value below which `p` (0 to 1) of the sorted samples lie.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}
double Max(const std::vector<double>& v) { return v.empty() ? 0 : *std::ranges::max_element(v); }

// User plus system CPU time of this process so far, in seconds.
double SelfCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Fields of /proc/<pid>/stat after the command name: state, ppid, and the
// user and system times in seconds.
struct Stat {
  pid_t ppid = 0;
  double cpu = 0;
};
std::optional<Stat> ReadStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  Stat st;
  unsigned long utime = 0, stime = 0;
  if (std::sscanf(text.c_str() + close + 1, " %*c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                  &st.ppid, &utime, &stime) != 3) {
    return std::nullopt;
  }
  st.cpu = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return st;
}

// CPU seconds of the live threads of `pid`, from the scheduler's own
// nanosecond count (/proc/<pid>/stat counts in clock ticks, too coarse for a
// few hundred puts).
double ThreadCpu(pid_t pid) {
  double total = 0;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(e.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) total += static_cast<double>(ns) / 1e9;
  }
  return total;
}

// CPU seconds of every process descended from this one, by command name
// (the servers it started; several of one name are added up). Live threads
// only: the servers keep theirs.
std::map<std::string, double> ChildCpu() {
  std::map<pid_t, Stat> all;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (auto st = ReadStat(pid)) all[pid] = *st;
  }
  std::map<std::string, double> out;
  const pid_t self = getpid();
  for (const auto& [pid, st] : all) {
    // Bounded walk up the parents: is `self` an ancestor?
    pid_t p = st.ppid;
    bool mine = false;
    for (int depth = 0; depth < 8 && p > 1; ++depth) {
      if (p == self) {
        mine = true;
        break;
      }
      auto it = all.find(p);
      if (it == all.end()) break;
      p = it->second.ppid;
    }
    if (!mine) continue;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string c;
    std::getline(comm, c);
    out[c] += ThreadCpu(pid);
  }
  return out;
}

// Runs a coroutine on the etcd client's thread and waits for its result.
template <class T>
T Sync(const std::shared_ptr<etcd::Client>& client, asio::awaitable<T> work) {
  auto result = std::make_shared<std::promise<T>>();
  auto future = result->get_future();
  asio::co_spawn(
      client->Executor(),
      [result, work = std::move(work)]() mutable -> asio::awaitable<void> {
        result->set_value(co_await std::move(work));
      },
      asio::detached);
  return future.get();
}

struct TimedPut {
  bool ok = false;
  std::string error;
  Clock::time_point start, done;  // stamped on the client's thread
};

asio::awaitable<TimedPut> PutTimed(etcd::Client& c, std::string key, std::string value) {
  TimedPut t;
  t.start = Clock::now();
  auto r =
      co_await c.Put(Context::Background().WithTimeout(3s), std::move(key), std::move(value), 0);
  t.done = Clock::now();
  t.ok = r.ok();
  if (!r) t.error = r.error().Text();
  co_return t;
}

// Fills `n` keys under `prefix` with distinct addresses, 64 puts in flight.
bool Fill(const std::shared_ptr<etcd::Client>& client, const std::string& prefix, int n) {
  for (int from = 0; from < n && TimeLeft(); from += 64) {
    std::vector<std::future<TimedPut>> batch;
    for (int i = from; i < std::min(n, from + 64); ++i) {
      auto p = std::make_shared<std::promise<TimedPut>>();
      batch.push_back(p->get_future());
      asio::co_spawn(
          client->Executor(),
          [p, c = client, i, prefix]() -> asio::awaitable<void> {
            p->set_value(co_await PutTimed(
                *c, prefix + "/k" + std::to_string(i),
                "10.20." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":8080"));
          },
          asio::detached);
    }
    for (auto& f : batch) {
      TimedPut t = f.get();
      if (!t.ok) {
        fprintf(stderr, "put failed: %s\n", t.error.c_str());
        return false;
      }
    }
  }
  return TimeLeft();
}

// A listener that stamps every set it is handed (on the client's thread).
class StampingListener : public discovery::AddressListener {
 public:
  struct Set {
    Clock::time_point at;
    std::vector<std::string> addresses;
  };
  Error UpdateAddresses(std::vector<std::string> addresses) override {
    const auto now = Clock::now();
    const bool empty = addresses.empty();
    {
      std::lock_guard lock(mu_);
      sets_.push_back({now, std::move(addresses)});
    }
    cv_.notify_all();
    if (empty) return Error::New(discovery::kBadResolverState);
    return {};
  }
  void ReportError(const Error&) override {}

  size_t Count() const {
    std::lock_guard lock(mu_);
    return sets_.size();
  }
  // The set at `index`, waiting at most `limit` for it.
  std::optional<Set> Wait(size_t index, Clock::duration limit) const {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return sets_.size() > index; })) return std::nullopt;
    return sets_[index];
  }
  // The time of the first set from `index` on for which `want` holds.
  std::optional<Clock::time_point> First(size_t index, bool want_present,
                                         const std::string& address) const {
    std::lock_guard lock(mu_);
    for (size_t i = index; i < sets_.size(); ++i) {
      const auto& a = sets_[i].addresses;
      if ((std::find(a.begin(), a.end(), address) != a.end()) == want_present) return sets_[i].at;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Set> sets_;
};

// A grpc++ generic server that answers every unary call with an empty
// message and stamps the arrival of each call.
class RecordingServer {
 public:
  RecordingServer() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~RecordingServer() { Shutdown(); }
  bool ok() const { return server_ != nullptr && port_ != 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void Shutdown() {
    if (!server_) return;
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    server_->Wait();
    server_.reset();
  }
  std::vector<Clock::time_point> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Foreign() const { return foreign_.load(); }

 private:
  class Service : public grpc::CallbackGenericService {
   public:
    explicit Service(RecordingServer* owner) : owner_(owner) {}
    grpc::ServerGenericBidiReactor* CreateReactor(
        grpc::GenericCallbackServerContext* ctx) override {
      class Reactor : public grpc::ServerGenericBidiReactor {
       public:
        Reactor() : empty_(&slice_, 1) { StartRead(&request_); }
        void OnReadDone(bool ok) override {
          if (ok) {
            StartWriteAndFinish(&empty_, grpc::WriteOptions(), grpc::Status::OK);
          } else {
            Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
          }
        }
        void OnDone() override { delete this; }

       private:
        grpc::ByteBuffer request_;
        grpc::Slice slice_;  // no bytes: an empty message
        grpc::ByteBuffer empty_;
      };
      owner_->Record(ctx->method());
      return new Reactor();
    }

   private:
    RecordingServer* owner_;
  };

  void Record(const std::string& method) {
    const auto now = Clock::now();
    if (method != kMethod) {
      foreign_.fetch_add(1);
      return;
    }
    std::lock_guard lock(mu_);
    calls_.push_back(now);
  }

  Service service_{this};
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mu_;
  std::vector<Clock::time_point> calls_;
  std::atomic<int> foreign_{0};
};

// A paced stream of requests at the API from a few threads, each on its own
// keep-alive connection (opened again after a failure).
class Load {
 public:
  Load(int port, int rate, int threads) {
    const auto period = std::chrono::nanoseconds(1'000'000'000LL * threads / std::max(rate, 1));
    const std::string request =
        "GET /get-actions-by-ip HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/json\r\nContent-Length: " +
        std::to_string(kQuery.size()) + "\r\n\r\n" + kQuery;
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, port, period, request, t, threads] {
        std::unique_ptr<testsupport::HttpConnection> conn;
        // Threads start spread over one period.
        auto next = Clock::now() + period * t / threads;
        while (!stop_.load() && TimeLeft()) {
          std::this_thread::sleep_until(next);
          next += period;
          // Behind by more than 100 ms (a stalled answer): do not burst.
          if (Clock::now() - next > 100ms) next = Clock::now();
          if (!conn || !conn->connected())
            conn = std::make_unique<testsupport::HttpConnection>(port);
          const auto start = Clock::now();
          std::optional<testsupport::HttpResponse> r;
          if (conn->Send(request)) r = conn->Read(5s);
          const double ms = Ms(Clock::now() - start);
          std::lock_guard lock(mu_);
          if (r && r->status == 200 && r->body == kAnswer) {
            ++ok_;
            latencies_.push_back(ms);
          } else {
            ++failed_;
            if (first_failure_.empty()) {
              first_failure_ = r ? std::to_string(r->status) + " " + r->body : "no answer";
            }
            conn.reset();
          }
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
  long ok() const {
    std::lock_guard lock(mu_);
    return ok_;
  }
  long failed() const {
    std::lock_guard lock(mu_);
    return failed_;
  }
  std::string first_failure() const {
    std::lock_guard lock(mu_);
    return first_failure_;
  }
  std::vector<double> latencies() const {
    std::lock_guard lock(mu_);
    return latencies_;
  }

 private:
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  long ok_ = 0, failed_ = 0;
  std::string first_failure_;
  std::vector<double> latencies_;
  std::vector<std::thread> threads_;
};

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::unique_ptr<testsupport::ChildProcess> StartRpc(const std::string& dir,
                                                    const testsupport::MariaDb& db,
                                                    const testsupport::Etcd& etcd) {
  testsupport::ServingProcess s = testsupport::StartOnFreePort(
      [&](int port) {
        const std::string cfg = dir + "/action-rpc.yaml";
        testsupport::WriteFile(
            cfg, "Name: action.rpc\nListenOn: 127.0.0.1:" + std::to_string(port) +
                     "\nMysql:\n  DataSource: " + Quote(db.DataSource("?charset=utf8mb4")) +
                     "\nLog:\n  Mode: console\nEtcd:\n  Hosts:\n    - " + etcd.endpoint() +
                     "\n  Key: " + kKey + "\n");
        return std::make_unique<testsupport::ChildProcess>(
            testsupport::BuildPath("cmd/action/rpc/server/action-rpc"),
            std::vector<std::string>{"-f", cfg});
      },
      "Starting rpc server at");
  if (!s.process || s.process->exited()) {
    fprintf(stderr, "action-rpc did not start: %s\n",
            s.process ? (s.process->Stdout() + s.process->Stderr()).c_str() : "");
    return nullptr;
  }
  return std::move(s.process);
}

std::unique_ptr<testsupport::ChildProcess> StartApi(const std::string& dir,
                                                    const testsupport::MariaDb& db,
                                                    const testsupport::Etcd& etcd, int* port_out) {
  testsupport::ServingProcess s = testsupport::StartOnFreePort(
      [&](int port) {
        const std::string cfg = dir + "/action-api.yaml";
        testsupport::WriteFile(
            cfg, "Name: action-api\nHost: 127.0.0.1\nPort: " + std::to_string(port) +
                     "\nTimeout: 3000\nLog:\n  Mode: console\n  Level: error\n"
                     "Mysql:\n  DataSource: " +
                     Quote(db.DataSource("?charset=utf8mb4&parseTime=true")) +
                     "\nCacheRedis: []\n"
                     "Auth:\n  AccessSecret: s\n  AccessExpire: 1\n  VornTokenExpire: 1\n"
                     "ActionRpc:\n  Timeout: 2000\n  Etcd:\n    Hosts:\n      - " +
                     etcd.endpoint() + "\n    Key: " + kKey + "\n");
        return std::make_unique<testsupport::ChildProcess>(
            testsupport::BuildPath("cmd/action/api/action-api"),
            std::vector<std::string>{"-f", cfg});
      },
      "Starting server at");
  if (!s.process || s.process->exited()) {
    fprintf(stderr, "action-api did not start: %s\n",
            s.process ? (s.process->Stdout() + s.process->Stderr()).c_str() : "");
    return nullptr;
  }
  *port_out = s.port;
  return std::move(s.process);
}

struct Repetition {
  std::optional<double> watch_in, first_call;  // ms after the key was put
  std::optional<double> watch_out, last_call;  // ms after the revoke returned
  std::optional<double> last_from_stop;        // ms after Stop was called
  double start_ms = 0, stop_ms = 0;            // how long Start and Stop took
  size_t calls = 0, calls_after_revoke = 0;
  double call_rate = 0;  // calls/s this server took in steady rotation
};

std::string Cell(const std::optional<double>& v) {
  char buf[32];
  if (!v) return "none";
  snprintf(buf, sizeof buf, "%.1f", *v);
  return buf;
}

void Summary(const char* what, const std::vector<Repetition>& reps,
             std::optional<double> Repetition::*field, bool goal) {
  std::vector<double> v;
  size_t missing = 0;
  for (const auto& r : reps) {
    if (r.*field) {
      v.push_back(*(r.*field));
    } else {
      ++missing;
    }
  }
  const double max = Max(v);
  printf("  %-44s median %8.1f ms   max %8.1f ms", what, Percentile(v, 0.5), max);
  if (missing) printf("   (%zu without)", missing);
  if (goal) printf("   goal < 1000 ms: %s", missing == 0 && max < 1000 ? "met" : "NOT met");
  printf("\n");
}

// Measurement 1. Returns false when the system could not be set up.
bool RegistrationToCalls(const testsupport::Etcd& etcd, int repetitions, int rate) {
  std::string error;
  testsupport::MariaDbOptions o;
  o.schema_file = std::string(ACTION_SOURCE_DIR) + "/model/schema/action.sql";
  auto db = testsupport::MariaDb::Start(o, &error);
  if (!db) {
    fprintf(stderr, "MariaDB did not start: %s\n", error.c_str());
    return false;
  }
  const std::string dir = testsupport::MakeTempDir("discovery-bench");
  auto rpc = StartRpc(dir, *db, etcd);
  int api_port = 0;
  auto api = rpc ? StartApi(dir, *db, etcd, &api_port) : nullptr;
  if (!api) return false;

  // This process's own view of the key: the watch's share of the delay.
  StampingListener own;
  auto source =
      etcd::NewEtcdSource(discovery::ParseTarget("etcd://" + etcd.endpoint() + "/" + kKey), own);
  if (!source) {
    fprintf(stderr, "subscription: %s\n", source.error().Text().c_str());
    return false;
  }

  // What each process spends with no request at all, to read the figures
  // per request against.
  const double idle_self0 = SelfCpu();
  const auto idle_child0 = ChildCpu();
  const auto t_idle = Clock::now();
  std::this_thread::sleep_for(2s);
  const double idle_seconds = Ms(Clock::now() - t_idle) / 1000;
  const double idle_self = SelfCpu() - idle_self0;
  const auto idle_child = ChildCpu();

  Load load(api_port, rate, 2);
  std::this_thread::sleep_for(1s);  // warm: connections open, statements prepared
  const long ok0 = load.ok(), failed0 = load.failed();
  const double self0 = SelfCpu();
  const auto child0 = ChildCpu();
  const auto t_begin = Clock::now();
  size_t recorded_calls = 0;

  std::vector<Repetition> reps;
  printf("\n1. Registration to first call, revoke to last call (%d req/s at the API)\n", rate);
  printf(
      "  times in ms; \"in\" from Start's return (the key was put), \"out\" from Stop's return\n"
      "  (the revoke was confirmed), \"from Stop\" from Stop's call; \"late\": calls after "
      "Stop's return\n");
  printf("%4s %9s %9s %9s %9s %9s %9s %9s %7s %5s %8s\n", "rep", "Start", "watch in", "1st call",
         "Stop", "watch out", "last call", "from Stop", "calls", "late", "calls/s");
  for (int i = 0; i < repetitions && TimeLeft(); ++i) {
    RecordingServer server;
    if (!server.ok()) {
      fprintf(stderr, "the recording server did not start\n");
      break;
    }
    Repetition r;
    const size_t index = own.Count();
    const auto t0 = Clock::now();
    auto reg = etcd::Registration::Start({{etcd.endpoint()}, kKey, server.address(), 10s});
    const auto t_put = Clock::now();
    if (!reg) {
      fprintf(stderr, "registration: %s\n", reg.error().Text().c_str());
      break;
    }
    r.start_ms = Ms(t_put - t0);
    testsupport::WaitUntil([&] { return !server.Calls().empty(); }, 10s);
    // Some time in rotation, so the stop finds it taking calls.
    std::this_thread::sleep_for(1s);
    const size_t index_out = own.Count();
    const auto t1 = Clock::now();
    (*reg)->Stop(2s);
    const auto t_revoke = Clock::now();
    r.stop_ms = Ms(t_revoke - t1);
    // Late calls: wait until none has come for a second (at most 5 s).
    testsupport::WaitUntil(
        [&] {
          auto calls = server.Calls();
          Clock::time_point last = calls.empty() ? t_revoke : std::max(calls.back(), t_revoke);
          return Clock::now() - last > 1s;
        },
        5s);
    server.Shutdown();
    const auto calls = server.Calls();
    r.calls = calls.size();
    if (!calls.empty()) {
      r.first_call = Ms(calls.front() - t_put);
      r.last_call = Ms(calls.back() - t_revoke);
      r.last_from_stop = Ms(calls.back() - t1);
      // The rate in rotation: from 100 ms after the first call to the revoke.
      const auto from = calls.front() + 100ms;
      const size_t n =
          std::count_if(calls.begin(), calls.end(), [&](auto t) { return t >= from && t < t1; });
      if (t1 > from) r.call_rate = static_cast<double>(n) / (Ms(t1 - from) / 1000);
      r.calls_after_revoke =
          std::count_if(calls.begin(), calls.end(), [&](auto t) { return t >= t_revoke; });
    }
    if (auto in = own.First(index, true, server.address())) r.watch_in = Ms(*in - t_put);
    if (auto out = own.First(index_out, false, server.address())) r.watch_out = Ms(*out - t_revoke);
    if (server.Foreign()) fprintf(stderr, "%d calls of another method\n", server.Foreign());
    printf("%4d %9.1f %9s %9s %9.1f %9s %9s %9s %7zu %5zu %8.0f\n", i + 1, r.start_ms,
           Cell(r.watch_in).c_str(), Cell(r.first_call).c_str(), r.stop_ms,
           Cell(r.watch_out).c_str(), Cell(r.last_call).c_str(), Cell(r.last_from_stop).c_str(),
           r.calls, r.calls_after_revoke, r.call_rate);
    recorded_calls += r.calls;
    fflush(stdout);
    reps.push_back(r);
    std::this_thread::sleep_for(200ms);
  }
  const auto t_end = Clock::now();
  const double self_cpu = SelfCpu() - self0;
  const auto child1 = ChildCpu();
  const long answered = load.ok() - ok0, failed = load.failed() - failed0;
  load.Stop();

  printf("\n  over %zu repetitions (times from the key's put, and from the revoke's return):\n",
         reps.size());
  Summary("registration -> first call through the API", reps, &Repetition::first_call, true);
  Summary("revoke -> last call through the API", reps, &Repetition::last_call, true);
  Summary("Stop called -> last call through the API", reps, &Repetition::last_from_stop, false);
  Summary("reference: registration -> this process's watch", reps, &Repetition::watch_in, false);
  Summary("reference: revoke -> this process's watch", reps, &Repetition::watch_out, false);
  std::vector<double> rates;
  for (const auto& r : reps) rates.push_back(r.call_rate);
  const auto lat = load.latencies();
  printf(
      "  reference: the API answered %ld requests (%.0f/s), %ld failed%s%s; request latency "
      "median %.2f ms, p99 %.2f ms;\n  the recording server took a median %.0f calls/s in "
      "rotation (one every %.1f ms)\n",
      answered, answered / (Ms(t_end - t_begin) / 1000), failed, failed ? ", first: " : "",
      load.first_failure().c_str(), Percentile(lat, 0.5), Percentile(lat, 0.99),
      Percentile(rates, 0.5), Percentile(rates, 0.5) > 0 ? 1000 / Percentile(rates, 0.5) : 0.0);
  if (answered > 0) {
    const double seconds = Ms(t_end - t_begin) / 1000;
    // action-rpc serves what the recording server does not take.
    const long rpc_calls = std::max<long>(1, answered - static_cast<long>(recorded_calls));
    printf(
        "  CPU, all processes on the same 2 cores (idle: 2 s before the stream, no request):\n"
        "    %-16s %10s %10s %12s  %s\n",
        "process", "idle ms/s", "busy ms/s", "µs per call", "calls counted");
    auto row = [&](const std::string& name, double idle, double busy, long calls,
                   const char* what) {
      printf("    %-16s %10.1f %10.1f %12.1f  %ld %s\n", name.c_str(), 1000 * idle / idle_seconds,
             1000 * busy / seconds, 1e6 * busy / static_cast<double>(calls), calls, what);
    };
    row("discovery_bench", idle_self, self_cpu, answered,
        "API requests (load threads, recording server, etcd client)");
    for (const auto& [name, cpu] : child1) {
      auto at = [&](const std::map<std::string, double>& m) {
        auto it = m.find(name);
        return it == m.end() ? 0.0 : it->second;
      };
      const bool rpc_row = name == "action-rpc";
      row(name, at(idle_child) - at(idle_child0), cpu - at(child0), rpc_row ? rpc_calls : answered,
          rpc_row ? "calls it served (the rest went to the recording server)" : "API requests");
    }
  }
  fflush(stdout);

  source->reset();
  api->Signal(SIGTERM);
  api->WaitExit(10s);
  rpc->Signal(SIGTERM);
  rpc->WaitExit(10s);
  db.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return true;
}

struct PutFigures {
  std::vector<double> latency;     // ms
  std::vector<double> from_start;  // ms, from the put's call (changes only)
  double self_cpu = 0;             // s, this process
  double etcd_cpu = 0;             // s, the etcd server
  int done = 0;
};

// Measurement 2 for one store size.
bool ChangeCost(const std::shared_ptr<etcd::Client>& client, const testsupport::Etcd& etcd,
                int keys, int changes) {
  const std::string prefix = "set" + std::to_string(keys);
  if (!Fill(client, prefix, keys)) return false;
  StampingListener listener;
  auto source = etcd::NewEtcdSource(
      discovery::ParseTarget("etcd://" + etcd.endpoint() + "/" + prefix), listener);
  if (!source) {
    fprintf(stderr, "subscription: %s\n", source.error().Text().c_str());
    return false;
  }
  auto first = listener.Wait(0, 10s);
  if (!first) return false;

  auto etcd_cpu = [&] { return ThreadCpu(etcd.pid()); };
  // One change: a fresh address on the same key, so every put changes the set.
  int serial = 0;
  auto change = [&](PutFigures* f) {
    const size_t index = listener.Count();
    ++serial;
    TimedPut t = Sync(client, PutTimed(*client, prefix + "/change",
                                       "10.30." + std::to_string(serial / 256) + "." +
                                           std::to_string(serial % 256) + ":8080"));
    auto set = listener.Wait(index, 5s);
    if (!t.ok || !set) return false;
    if (f) {
      f->latency.push_back(Ms(set->at - t.done));
      f->from_start.push_back(Ms(set->at - t.start));
    }
    return true;
  };
  auto reference = [&](PutFigures* f) {
    TimedPut t = Sync(client, PutTimed(*client, "ref" + prefix + "/x", std::to_string(serial++)));
    if (!t.ok) return false;
    if (f) f->latency.push_back(Ms(t.done - t.start));
    return true;
  };
  // Each operation's CPU on its own, etcd's read outside this process's
  // window (reading it costs this process CPU).
  auto measure = [&](auto&& one, PutFigures* f) {
    const double e0 = etcd_cpu(), s0 = SelfCpu();
    const bool ok = one(f);
    const double s1 = SelfCpu(), e1 = etcd_cpu();
    if (!ok) return false;
    f->self_cpu += s1 - s0;
    f->etcd_cpu += e1 - e0;
    ++f->done;
    return true;
  };
  for (int i = 0; i < 10; ++i) {  // warm
    reference(nullptr);
    change(nullptr);
  }
  PutFigures ref, chg;
  // Alternated, so a drift of the machine's load reaches both alike.
  for (int i = 0; i < changes && TimeLeft(); ++i) {
    if (!measure(reference, &ref) || !measure(change, &chg)) {
      fprintf(stderr, "a put or its set did not come\n");
      break;
    }
  }
  source->reset();
  if (ref.done == 0 || chg.done == 0) return false;

  auto us = [](double s, int n) { return 1e6 * s / n; };
  printf("%6d %6zu %-28s %9.2f %9.2f %12.1f %12.1f\n", keys, first->addresses.size(),
         "put, nobody watches (ref.)", Percentile(ref.latency, 0.5), Percentile(ref.latency, 0.99),
         us(ref.self_cpu, ref.done), us(ref.etcd_cpu, ref.done));
  printf("%6d %6zu %-28s %9.2f %9.2f\n", keys, first->addresses.size(), "put's call -> new set",
         Percentile(chg.from_start, 0.5), Percentile(chg.from_start, 0.99));
  printf("%6d %6zu %-28s %9.2f %9.2f %12.1f %12.1f\n", keys, first->addresses.size(),
         "put's return -> new set", Percentile(chg.latency, 0.5), Percentile(chg.latency, 0.99),
         us(chg.self_cpu, chg.done), us(chg.etcd_cpu, chg.done));
  printf("%6s %6s %-28s %9s %9s %12.1f %12.1f\n", "", "", "  a change beyond the put", "", "",
         us(chg.self_cpu, chg.done) - us(ref.self_cpu, ref.done),
         us(chg.etcd_cpu, chg.done) - us(ref.etcd_cpu, ref.done));
  fflush(stdout);
  return true;
}

}  // namespace

int Run(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::stoi(argv[1])) : 10;
  const int rate = argc > 2 ? std::max(10, std::stoi(argv[2])) : 400;
  const int changes = argc > 3 ? std::max(10, std::stoi(argv[3])) : 1000;
  signal(SIGPIPE, SIG_IGN);  // a connection the API closed must not end the bench

  platform::log::LogConf log_conf;
  log_conf.Mode = "console";
  log_conf.Encoding = "json";
  log_conf.Level = "error";
  if (Error err = platform::log::SetUp(log_conf)) fprintf(stderr, "log: %s\n", err.Text().c_str());

  std::string error;
  auto etcd_server = testsupport::Etcd::Start({}, &error);
  if (!etcd_server) {
    fprintf(stderr, "etcd did not start: %s\n", error.c_str());
    return 1;
  }
  std::string version;
  etcd_server->Ctl({"version"}, &version);
  printf("etcd on %s (%s)\n", etcd_server->endpoint().c_str(),
         version.substr(0, version.find('\n')).c_str());
  auto client = etcd::Client::ForEndpoints({etcd_server->endpoint()});
  if (!client) {
    fprintf(stderr, "etcd client: %s\n", client.error().Text().c_str());
    return 1;
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  printf("load average at the start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);

  if (!RegistrationToCalls(*etcd_server, repetitions, rate)) return 1;

  printf("\n2. A change of the address set (%d single-key puts each, waited for one by one)\n",
         changes);
  printf("%6s %6s %-28s %9s %9s %12s %12s\n", "keys", "sent", "what", "median ms", "p99 ms",
         "bench CPU µs", "etcd CPU µs");
  for (int keys : {32, 1000}) {
    if (!ChangeCost(*client, *etcd_server, keys, changes)) {
      fprintf(stderr, "the measure with %d keys failed\n", keys);
      return 1;
    }
  }
  getloadavg(load, 3);
  printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}

// The etcd clients and their threads live as long as the process: it ends
// without static destructors running under them, as the services do.
int main(int argc, char** argv) {
  const int status = Run(argc, argv);
  std::fflush(nullptr);
  _exit(status);
}
