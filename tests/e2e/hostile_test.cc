// Hostile callers against the whole system through real processes: a
// MariaDB server with a few thousand seeded actions, action-rpc and
// action-api, started once for every test of this binary.
//
// - Clients that go away in the middle of a request (during the head, during
//   the body, or right after the request, with an orderly close or a reset)
//   leave nothing behind: no descriptor, no statement, no request in flight.
// - Idle connections by the thousand, bodies that stop half-way and pipelined
//   requests whose answers are never read do not keep well-behaved callers
//   from being answered in time.
// - Many distinct condition texts keep the database's prepared statements
//   well under its limit while the other routes go on working.
//
// Nothing exposes the API's requests in flight as a figure, so they are
// probed through its per-route in-flight limit (see ProbeInFlight). A handler
// cut off by the time limit runs on without a place; what it could keep is
// seen in the descriptors of both services and in the database's process list.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/reader.h"
#include "tests/support/action_services.h"
#include "tests/support/http_client.h"
#include "tests/support/mariadb.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::json::Value;
using testsupport::ChildProcess;
using testsupport::HttpConnection;
using testsupport::JsonQuote;

const std::string kSource = ACTION_SOURCE_DIR;
const std::string kOk = "{\"success\":true,\"code\":200,\"msg\":\"OK\",\"data\":{}}";

// The API's per-route limit of requests in flight, as configured here: low
// enough for a probe to take every place, far above what the well-behaved
// callers and the hostile bodies of one route need at once.
constexpr int kMaxConns = 128;
// The API's time limit (its Timeout), and what an answer may take beyond it.
constexpr auto kTimeLimit = 3s;
constexpr auto kSlack = 2s;
// Descriptors a service may hold beyond its count before the test, besides
// connections to the database (its pool grows and shrinks on its own).
constexpr int kFdSlack = 16;
// Database connections of one service at most: its pool and the connection
// that sends KILL QUERY.
constexpr int kPoolMax = 64 + 1;
// Seeded actions: a full listing is an answer of about 900 KB.
constexpr int kSeedRows = 2500;
constexpr int kIdleConnections = 10000;

std::string Text(const Value* v) {
  return v && (v->is_string() || v->is_number()) ? v->text() : "";
}

std::optional<Value> ParseJson(const std::string& text) {
  auto v = platform::json::Parse(text);
  if (!v.ok()) return std::nullopt;
  return *v;
}

// A request that keeps its connection open (BuildRequest asks for a close).
std::string KeepAliveRequest(const std::string& method, const std::string& target,
                             const std::string& body) {
  return method + " " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string JsonRequest(const std::string& method, const std::string& target,
                        const std::string& body) {
  return testsupport::BuildRequest(method, target, {{"Content-Type", "application/json"}}, body);
}

// A route, with a body it binds.
struct Route {
  std::string method, path, body;
};

const std::vector<Route>& QueryRoutes() {
  static const std::vector<Route> routes = {
      // Scans the table in the action service's statement.
      {"POST", "/get-actions-by-conditions",
       "{\"conditions\":" + JsonQuote("requestUrl like \"%/7\" and subjectType = \"user\"") + "}"},
      // The listing scans the table in the API's own statement.
      {"GET", "/get-actions", "{\"ip\":\"10.90.0.7\"}"},
      {"GET", "/get-actions-by-ip", "{\"ip\":\"10.90.0.7\"}"},
  };
  return routes;
}

std::string AddBody(const std::string& id, const std::string& ip) {
  return "{\"id\":" + JsonQuote(id) +
         ",\"subjectId\":\"u\",\"subjectName\":\"n\",\"subjectDescription\":\"\","
         "\"subjectType\":\"user\",\"subjectAction\":\"login\",\"objectId\":\"o\","
         "\"objectName\":\"\",\"objectDescription\":\"\",\"ip\":" +
         JsonQuote(ip) + ",\"requestUrl\":\"/\",\"executeDate\":\"2024\",\"data\":\"\"}";
}

// A body each route answers quickly with success, also when it is sent
// many times.
std::string QuietBody(const Route& r) {
  if (r.path == "/get-actions-by-conditions") return "{\"conditions\":\"id = \\\"none\\\"\"}";
  if (r.path == "/get-actions") return "{\"id\":\"none\"}";
  // The same add again is answered as the first one was.
  if (r.path == "/add-actions") return AddBody("quiet", "10.99.9.8");
  return "{\"ip\":\"10.99.9.9\"}";
}

// What the services and the database hold at one moment.
struct Footprint {
  int api_files = 0, api_db = 0;  // open files; of them, connections to the database
  int rpc_files = 0, rpc_db = 0;
};

// Many connections to the API held by one thread: each sends `opening` once
// (possibly nothing), then never sends nor reads again. One that the server
// closes (read or write time limit) is replaced, so that `size` stay open
// until Stop.
class Crowd {
 public:
  Crowd(int port, size_t size, std::string opening)
      : port_(port), size_(size), opening_(std::move(opening)), thread_([this] { Run(); }) {}
  ~Crowd() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  size_t held() const { return held_.load(); }
  size_t replaced() const { return replaced_.load(); }
  size_t failed() const { return failed_.load(); }

 private:
  void Run() {
    std::vector<pollfd> open;
    while (!stop_.load()) {
      if (open.size() < size_) Open(open, std::min<size_t>(256, size_ - open.size()));
      // A peer that closed (or reset) shows as RDHUP, HUP or ERR; answers
      // waiting unread show as IN and are left alone.
      if (poll(open.data(), open.size(), 20) > 0) {
        for (size_t i = 0; i < open.size();) {
          if (open[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
            close(open[i].fd);
            open[i] = open.back();
            open.pop_back();
            ++replaced_;
          } else {
            ++i;
          }
        }
      }
      held_.store(open.size());
    }
    for (const pollfd& p : open) close(p.fd);
    held_.store(0);
  }

  // Opens up to `n` connections at once, without blocking on any.
  void Open(std::vector<pollfd>& open, size_t n) {
    std::vector<pollfd> pending;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (size_t i = 0; i < n; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        ++failed_;
        continue;
      }
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
          errno != EINPROGRESS) {
        close(fd);
        ++failed_;
        continue;
      }
      pending.push_back({fd, POLLOUT, 0});
    }
    const auto deadline = Clock::now() + 5s;
    while (!pending.empty() && Clock::now() < deadline && !stop_.load()) {
      if (poll(pending.data(), pending.size(), 50) <= 0) continue;
      for (size_t i = 0; i < pending.size();) {
        if (!pending[i].revents) {
          ++i;
          continue;
        }
        const int fd = pending[i].fd;
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        bool ok = err == 0;
        if (ok && !opening_.empty()) {
          ok = send(fd, opening_.data(), opening_.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(opening_.size());
        }
        if (ok) {
          open.push_back({fd, POLLRDHUP, 0});
        } else {
          close(fd);
          ++failed_;
        }
        pending[i] = pending.back();
        pending.pop_back();
      }
    }
    for (const pollfd& p : pending) {
      close(p.fd);
      ++failed_;
    }
  }

  const int port_;
  const size_t size_;
  const std::string opening_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> held_{0}, replaced_{0}, failed_{0};
  std::thread thread_;  // last: starts once the rest is set
};

// Well-behaved callers: each thread adds an action under an IP address of
// its own, asks for it by IP and lists it by id, one connection per request,
// until Stop. Every answer must be the success envelope with the right rows,
// within the time limit and the slack.
class WellBehaved {
 public:
  WellBehaved(int port, int threads, const std::string& tag) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, port, t, tag] { Run(port, tag + std::to_string(t)); });
    }
  }
  ~WellBehaved() { Stop(); }
  void Stop() {
    stop_.store(true);
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  size_t calls() const { return calls_.load(); }
  // One line per call that failed or came late; "" when none did.
  std::string Faults() const {
    std::lock_guard lock(mu_);
    return faults_;
  }
  // The slowest answer, and the longest wait for a connection to open.
  std::string Slowest() const {
    std::lock_guard lock(mu_);
    auto ms = [](Clock::duration d) {
      return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    return "the slowest answer " + ms(slowest_) + " ms, the slowest connection " +
           ms(slowest_connect_) + " ms";
  }

 private:
  void Run(int port, const std::string& who) {
    for (int n = 0; !stop_.load(); ++n) {
      const std::string id = "wb-" + who + "-" + std::to_string(n);
      const std::string ip = "10.91." + who + "." + std::to_string(n);
      Call(port, "add " + id, JsonRequest("POST", "/add-actions", AddBody(id, ip)),
           [](const Value&, const std::string& body) { return body == kOk; });
      Call(port, "by-ip " + ip, JsonRequest("GET", "/get-actions-by-ip", "{\"ip\":\"" + ip + "\"}"),
           [](const Value& v, const std::string&) { return Found(v, 1); });
      Call(port, "list " + id, JsonRequest("GET", "/get-actions", "{\"id\":\"" + id + "\"}"),
           [](const Value& v, const std::string&) { return Found(v, 1); });
    }
  }

  // The success envelope with `rows` actions.
  static bool Found(const Value& v, int rows) {
    return v.Find("success") && v.Find("success")->as_bool() && v.Find("data") &&
           Text(v.Find("data")->Find("total")) == std::to_string(rows);
  }

  // The answer's time runs from the request sent on an open connection: a
  // connection waits in the kernel's queue of the listener until the API
  // takes it, and under the crowds that queue overflows now and then, so a
  // connection may take a retried SYN (1 s, then 2 s more) to open; that
  // wait is the kernel's, reported apart.
  template <class Check>
  void Call(int port, const std::string& what, const std::string& request, Check check) {
    const auto dial = Clock::now();
    HttpConnection c(port);
    const auto start = Clock::now();
    std::optional<testsupport::HttpResponse> r;
    if (c.connected() && c.Send(request)) r = c.Read(30s);
    const auto took = Clock::now() - start;
    ++calls_;
    std::optional<Value> v = r ? ParseJson(r->body) : std::nullopt;
    const bool ok = r && r->status == 200 && v && check(*v, r->body);
    std::lock_guard lock(mu_);
    slowest_ = std::max(slowest_, took);
    slowest_connect_ = std::max(slowest_connect_, start - dial);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    if (!c.connected()) {
      faults_ += what + ": no connection\n";
    } else if (!ok) {
      faults_ += what + ": " +
                 (r ? std::to_string(r->status) + " " + r->body.substr(0, 200)
                    : std::string("no answer (reset, closed or none in 30 s)")) +
                 " after " + std::to_string(ms) + " ms\n";
    } else if (took > kTimeLimit + kSlack) {
      faults_ += what + ": answered after " + std::to_string(ms) + " ms\n";
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<size_t> calls_{0};
  mutable std::mutex mu_;
  std::string faults_;
  Clock::duration slowest_{}, slowest_connect_{};
  std::vector<std::thread> threads_;
};

class HostileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The idle connections need as many descriptors here and in the API,
    // which inherits this limit.
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      setrlimit(RLIMIT_NOFILE, &lim);
    }

    dir_ = new std::string(testsupport::MakeTempDir("hostile"));
    std::string error;
    testsupport::MariaDbOptions o;
    o.schema_file = kSource + "/model/schema/action.sql";
    o.migrations_dir = kSource + "/model/schema/migrations";
    db_ = testsupport::MariaDb::Start(o, &error).release();
    ASSERT_NE(db_, nullptr) << error;
    ASSERT_TRUE(db_->Admin(
        "INSERT INTO `" + db_->database() +
            "`.`action` (`id`, `subject_id`, `subject_name`, `subject_description`,"
            " `subject_type`, `ip`, `subject_action`, `object_id`, `object_name`,"
            " `object_description`, `request_url`, `execute_date`, `data`)"
            " SELECT CONCAT('seed-', seq), CONCAT('subject-', seq), 'seeded subject',"
            " 'a subject seeded for the hostile callers', 'user', CONCAT('10.90.0.', seq % 50),"
            " 'login', CONCAT('object-', seq), 'console', 'an object seeded beside it',"
            " CONCAT('/seed/', seq), '2024-06-30 10:00:00', 'payload' FROM `" +
            db_->database() + "`.seq_0_to_" + std::to_string(kSeedRows - 1),
        nullptr, &error))
        << error;

    testsupport::ServingProcess rpc = testsupport::StartOnFreePort(
        [](int port) { return testsupport::StartActionRpc(*dir_, *db_, port); }, "");
    ASSERT_TRUE(rpc.process && !rpc.process->exited());
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return testsupport::ListensOn(rpc.process->pid(), rpc.port); }, 20s))
        << rpc.process->Stderr();
    rpc_ = rpc.process.release();

    // Mode dev: load shedding never refuses, so what is measured is how the
    // service copes with its callers, not how busy this machine is.
    testsupport::ServingProcess api = testsupport::StartActionApi(
        *dir_, *db_, "  Endpoints:\n    - 127.0.0.1:" + std::to_string(rpc.port) + "\n",
        "Mode: dev\nMaxConns: " + std::to_string(kMaxConns) + "\n");
    ASSERT_TRUE(api.process && !api.process->exited())
        << (api.process ? api.process->Stdout() + api.process->Stderr() : "");
    api_port_ = api.port;
    api_ = api.process.release();
  }

  static void TearDownTestSuite() {
    for (ChildProcess* p : {api_, rpc_}) {
      if (!p) continue;
      p->Signal(SIGTERM);
      p->WaitExit(10s);
      delete p;
    }
    api_ = rpc_ = nullptr;
    delete db_;
    db_ = nullptr;
    std::error_code ignored;
    if (dir_) std::filesystem::remove_all(*dir_, ignored);
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(api_, nullptr);
    ASSERT_NE(rpc_, nullptr);
    api_pid_ = api_->pid();
    rpc_pid_ = rpc_->pid();
    // Every route of the tests has answered once, so that the services'
    // connections to each other and to the database exist before counting.
    for (const Route& r : QueryRoutes()) {
      auto got = testsupport::Fetch(api_port_, JsonRequest(r.method, r.path, QuietBody(r)));
      ASSERT_TRUE(got && got->status == 200) << r.path;
    }
    auto added = testsupport::Fetch(
        api_port_, JsonRequest("POST", "/add-actions", AddBody("warm-" + Name(), "10.92.0.1")));
    ASSERT_TRUE(added && added->body == kOk) << (added ? added->body : "no answer");
    base_ = Measure();
  }

  // Neither service ended or was replaced.
  void TearDown() override {
    EXPECT_FALSE(api_->WaitExit(0ms)) << "action-api ended:\n" << api_->Stderr();
    EXPECT_FALSE(rpc_->WaitExit(0ms)) << "action-rpc ended:\n" << rpc_->Stderr();
    EXPECT_EQ(api_->pid(), api_pid_);
    EXPECT_EQ(rpc_->pid(), rpc_pid_);
  }

  static std::string Name() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  static Footprint Measure() {
    return {testsupport::OpenFileCount(api_->pid()),
            testsupport::ConnectionsTo(api_->pid(), db_->port()),
            testsupport::OpenFileCount(rpc_->pid()),
            testsupport::ConnectionsTo(rpc_->pid(), db_->port())};
  }

  // What is left since the footprint `base` was taken, one line each; ""
  // when nothing is: descriptors other than database connections back
  // within the slack, database connections within the pools, and no
  // statement of the services still running on the server.
  static std::string Leftovers(const Footprint& base) {
    std::string out;
    const Footprint now = Measure();
    auto files = [&](const char* who, int files, int db, int base_files, int base_db) {
      if (files - db > base_files - base_db + kFdSlack) {
        out += std::string(who) + " holds " + std::to_string(files - db) +
               " files besides its database connections, " + std::to_string(base_files - base_db) +
               " before\n";
      }
      if (db > kPoolMax) {
        out += std::string(who) + " holds " + std::to_string(db) + " database connections\n";
      }
    };
    files("action-api", now.api_files, now.api_db, base.api_files, base.api_db);
    files("action-rpc", now.rpc_files, now.rpc_db, base.rpc_files, base.rpc_db);

    std::vector<std::string> rows;
    std::string error;
    if (!db_->Admin("SELECT `ID`, `COMMAND`, `TIME`, `STATE`, `INFO` IS NULL, LEFT(`INFO`, 120)"
                    " FROM information_schema.PROCESSLIST WHERE `USER` = '" +
                        db_->user() + "' AND `ID` <> CONNECTION_ID()",
                    &rows, &error)) {
      return out + "cannot read the process list: " + error + "\n";
    }
    if (rows.size() > 2 * kPoolMax) {
      out += "the database has " + std::to_string(rows.size()) + " connections of the services\n";
    }
    for (const std::string& row : rows) {
      std::vector<std::string> f;
      for (size_t at = 0;;) {
        const size_t tab = row.find('\t', at);
        f.push_back(row.substr(at, tab - at));
        if (tab == std::string::npos) break;
        at = tab + 1;
      }
      // A connection between statements sleeps. One whose KILL QUERY came
      // just after its statement had ended shows "Killed" without a
      // statement until its next one, which runs normally.
      const bool idle = f[1] == "Sleep" || (f[1] == "Killed" && f[4] == "1");
      if (!idle) out += "still running: " + row + "\n";
    }
    return out;
  }

  // Polls until nothing is left over since `base_`; the last finding
  // otherwise.
  static std::string Settle(const Footprint& base) {
    std::string last;
    testsupport::WaitUntil(
        [&] {
          last = Leftovers(base);
          return last.empty();
        },
        15s);
    return last;
  }

  // Takes every place of the in-flight limit of `route` at once, to see
  // that none is still held by a request whose client has gone. Requests
  // that announce their body with "Expect: 100-continue" are told to go on
  // ("100 Continue") only once their handler reads the body, that is while
  // they hold a place, and are refused at once (503) otherwise. Of
  // kMaxConns + kOver such requests exactly kOver must be refused; the
  // others then send their bodies and must be answered. The faults found,
  // one a line.
  static std::string ProbeInFlight(const Route& route) {
    constexpr int kOver = 4;
    const std::string body = QuietBody(route);
    const std::string head = route.method + " " + route.path +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Expect: 100-continue\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    std::vector<std::unique_ptr<HttpConnection>> conns;
    for (int i = 0; i < kMaxConns + kOver; ++i) {
      conns.push_back(std::make_unique<HttpConnection>(api_port_));
      if (!conns.back()->connected() || !conns.back()->Send(head)) {
        return route.path + ": probe connection " + std::to_string(i) + " failed\n";
      }
    }
    std::vector<HttpConnection*> holding;
    int refused = 0;
    std::string out;
    for (auto& c : conns) {
      auto first = c->Read(5s);
      if (first && first->status == 100) {
        holding.push_back(c.get());
      } else if (first && first->status == 503) {
        ++refused;
      } else {
        out += route.path + ": probe got " + (first ? std::to_string(first->status) : "nothing") +
               " before its body\n";
      }
    }
    if (refused != kOver) {
      out += route.path + ": " + std::to_string(refused) + " of " +
             std::to_string(kMaxConns + kOver) + " probes refused, " + std::to_string(kOver) +
             " expected: " + std::to_string(refused - kOver) +
             " places are held by requests that are gone\n";
    }
    for (HttpConnection* c : holding) c->Send(body);
    for (HttpConnection* c : holding) {
      auto r = c->Read(10s);
      std::optional<Value> v = r ? ParseJson(r->body) : std::nullopt;
      if (!r || r->status != 200 || !v || !v->Find("success") || !v->Find("success")->as_bool()) {
        out += route.path + ": a probe holding a place was answered " +
               (r ? std::to_string(r->status) + " " + r->body : "nothing") + "\n";
      }
    }
    return out;
  }

  static inline std::string* dir_ = nullptr;
  static inline testsupport::MariaDb* db_ = nullptr;
  static inline ChildProcess* rpc_ = nullptr;
  static inline ChildProcess* api_ = nullptr;
  static inline int api_port_ = 0;
  pid_t api_pid_ = 0, rpc_pid_ = 0;
  Footprint base_;
};

// Where a client stops, and how it goes.
enum class Point { kHead, kBody, kAfterRequest };

struct Cut {
  Point point;
  const Route* route;
  bool reset;                      // SO_LINGER 0: a reset instead of an orderly close
  std::chrono::milliseconds wait;  // before going, once the bytes are sent
};

// Client `i` of the thousand: every combination of point, route and way of
// going, after a pause of 0 to 9 ms that lands the end of the requests sent
// whole on different steps of their handling.
Cut CutOf(int i) {
  static const Point kPoints[] = {Point::kHead, Point::kBody, Point::kAfterRequest,
                                  Point::kAfterRequest};
  const auto& routes = QueryRoutes();
  return {kPoints[i % 4], &routes[(i / 4) % routes.size()], (i / 12) % 2 == 1,
          std::chrono::milliseconds(i % 10)};
}

// Sends what the cut allows and goes; false when the connection or the
// send failed (the server refused it, or dropped it early).
bool RunCut(int port, const Cut& cut) {
  HttpConnection c(port);
  if (!c.connected()) return false;
  const std::string full = JsonRequest(cut.route->method, cut.route->path, cut.route->body);
  const size_t head_end = full.find("\r\n\r\n") + 4;
  size_t upto = full.size();
  if (cut.point == Point::kHead) upto = head_end / 2;
  if (cut.point == Point::kBody) upto = head_end + cut.route->body.size() / 2;
  const bool sent = c.Send(full.substr(0, upto));
  if (cut.wait.count() > 0) std::this_thread::sleep_for(cut.wait);
  if (cut.reset) c.Abort();
  return sent;
}

TEST_F(HostileTest, ClientsThatLeaveMidRequestLeaveNothingBehind) {
  constexpr int kClients = 1000;
  constexpr int kAtOnce = 50;
  std::atomic<int> next{0};
  std::mutex mu;
  std::vector<int> failed;
  std::vector<std::thread> threads;
  for (int t = 0; t < kAtOnce; ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < kClients;) {
        if (!RunCut(api_port_, CutOf(i))) {
          std::lock_guard lock(mu);
          failed.push_back(i);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(failed.empty()) << failed.size() << " clients could not send, the first: client "
                              << failed.front();

  EXPECT_EQ(Settle(base_), "");
  for (const Route& r : QueryRoutes()) EXPECT_EQ(ProbeInFlight(r), "");

  // And a caller who waits for the answer gets it.
  auto added = testsupport::Fetch(
      api_port_, JsonRequest("POST", "/add-actions", AddBody("after-cuts", "10.92.0.2")));
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->body, kOk);
  auto listed =
      testsupport::Fetch(api_port_, JsonRequest("GET", "/get-actions", "{\"id\":\"after-cuts\"}"));
  ASSERT_TRUE(listed.has_value());
  std::optional<Value> v = ParseJson(listed->body);
  ASSERT_TRUE(v && v->Find("data")) << listed->body;
  EXPECT_EQ(Text(v->Find("data")->Find("total")), "1") << listed->body;
}

TEST_F(HostileTest, HostileCallersDoNotKeepOthersWaiting) {
  // The idle connections take a descriptor each here and in the API.
  constexpr rlim_t kNeeded = kIdleConnections + 2000;
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < kNeeded) {
    GTEST_SKIP() << "the open-files limit is " << lim.rlim_cur << " (hard " << lim.rlim_max << "); "
                 << kNeeded << " are needed for " << kIdleConnections << " idle connections";
  }

  Crowd idle(api_port_, kIdleConnections, "");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return idle.held() >= kIdleConnections; }, 60s))
      << "held " << idle.held() << ", failed " << idle.failed();
  // Bodies that stop half-way and then say nothing, on routes the
  // well-behaved callers use.
  const std::string add = JsonRequest("POST", "/add-actions", AddBody("never", "10.93.0.1"));
  const std::string by_ip = JsonRequest("GET", "/get-actions-by-ip", "{\"ip\":\"10.93.0.1\"}");
  Crowd half_adds(api_port_, 32, add.substr(0, add.size() - 40));
  Crowd half_by_ip(api_port_, 32, by_ip.substr(0, by_ip.size() - 5));
  // Pipelined full listings (about 900 KB each) whose answers are never read.
  std::string pipelined;
  for (int i = 0; i < 16; ++i) pipelined += "GET /get-actions HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  Crowd unread(api_port_, 8, pipelined);

  {
    WellBehaved callers(api_port_, 3, "h");
    std::this_thread::sleep_for(8s);  // the length of the run, not a wait for a state
    callers.Stop();
    EXPECT_EQ(callers.Faults(), "");
    EXPECT_GT(callers.calls(), 0u);
    std::cout << callers.calls() << " well-behaved calls, " << callers.Slowest()
              << "; idle connections replaced after the server closed them: " << idle.replaced()
              << ", failed to open: " << idle.failed() << "\n";
  }
  for (Crowd* c : {&idle, &half_adds, &half_by_ip, &unread}) c->Stop();

  EXPECT_EQ(Settle(base_), "");
  for (const Route& r : {Route{"POST", "/add-actions", ""}, QueryRoutes()[1], QueryRoutes()[2]}) {
    EXPECT_EQ(ProbeInFlight(r), "");
  }
}

// Condition `n` of the many: distinct texts that also compile into distinct
// statements, two comparisons (one of 132 fields and operators each) joined
// by "and" or "or", behind a comparison that never holds, so that each
// matches exactly one seeded action.
std::string Condition(int n) {
  static const char* const kFields[] = {
      "id",         "subjectId",     "subjectName", "subjectDescription", "subjectType",
      "ip",         "subjectAction", "objectId",    "objectName",         "objectDescription",
      "requestUrl", "executeDate"};
  static const char* const kTests[] = {"= \"a\"",           "!= \"a\"", "< \"a\"",     "<= \"a\"",
                                       "> \"a\"",           ">= \"a\"", "like \"a%\"", "in (\"a\")",
                                       "in (\"a\", \"b\")", "is null",  "is not null"};
  constexpr int kKinds = 12 * 11;
  auto comparison = [&](int k) { return std::string(kFields[k % 12]) + " " + kTests[k / 12]; };
  return "id = \"seed-" + std::to_string(n % kSeedRows) + "\" or (id = \"-\" and (" +
         comparison(n % kKinds) + (n / kKinds / kKinds % 2 ? " or " : " and ") +
         comparison(n / kKinds % kKinds) + "))";
}

TEST_F(HostileTest, ManyDistinctConditionsKeepStatementsBounded) {
  constexpr int kConditions = 20000;
  constexpr int kThreads = 4;
  std::vector<std::string> rows;
  std::string error;
  ASSERT_TRUE(db_->Admin("SELECT @@GLOBAL.max_prepared_stmt_count", &rows, &error)) << error;
  ASSERT_EQ(rows.size(), 1u);
  const long limit = std::stol(rows[0]);

  std::atomic<bool> done{false};
  std::atomic<long> peak{0};
  std::thread watch([&] {
    while (!done.load()) {
      std::vector<std::string> status;
      std::string ignored;
      if (db_->Admin("SHOW GLOBAL STATUS LIKE 'Prepared_stmt_count'", &status, &ignored) &&
          status.size() == 1) {
        long now = std::stol(status[0].substr(status[0].find('\t') + 1));
        peak.store(std::max(peak.load(), now));
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  WellBehaved others(api_port_, 1, "c");

  std::atomic<int> next{0};
  std::mutex mu;
  std::string faults;
  int fault_count = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      auto conn = std::make_unique<HttpConnection>(api_port_);
      for (int n; (n = next.fetch_add(1)) < kConditions;) {
        const std::string request =
            KeepAliveRequest("POST", "/get-actions-by-conditions",
                             "{\"conditions\":" + JsonQuote(Condition(n)) + "}");
        std::optional<testsupport::HttpResponse> r;
        if (conn->Send(request)) r = conn->Read(30s);
        if (!r) {
          // The connection was closed under this request: a fault, and a new
          // connection for the next one.
          conn = std::make_unique<HttpConnection>(api_port_);
        }
        std::optional<Value> v = r ? ParseJson(r->body) : std::nullopt;
        const Value* answer = v ? v->Find("data") : nullptr;
        const Value* info = answer && answer->is_object() ? answer->Find("data") : nullptr;
        const bool ok = r && r->status == 200 && v && v->Find("success") &&
                        v->Find("success")->as_bool() && Text(v->Find("code")) == "200" && info &&
                        Text(answer->Find("code")) == "0" && info->is_object() &&
                        Text(info->Find("total")) == "1";
        if (!ok) {
          std::lock_guard lock(mu);
          if (++fault_count <= 5) {
            faults += "condition " + std::to_string(n) + ": " +
                      (r ? std::to_string(r->status) + " " + r->body.substr(0, 300)
                         : std::string("no answer")) +
                      "\n";
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  others.Stop();
  done.store(true);
  watch.join();

  EXPECT_EQ(fault_count, 0) << faults;
  EXPECT_EQ(others.Faults(), "");
  EXPECT_GT(others.calls(), 0u);
  EXPECT_GT(peak.load(), 0);
  EXPECT_LT(peak.load(), limit / 2) << "prepared statements at their peak, of " << limit;
  std::cout << "prepared statements at their peak: " << peak.load() << " of " << limit << "\n";
  EXPECT_EQ(Settle(base_), "");
}

}  // namespace
