// The action service under load, each of its figures beside a baseline in
// the same run, at 1, 16 and 64 concurrent callers:
//   Ping              our server  vs a bare grpc++ server answering the same message
//                                 (grpc's asynchronous API, one completion queue, one thread)
//   AddActionLog      our server  vs a plain C client (Connector/C, prepared statements)
//   GetActionLogByIp  our server  vs the same C client
// Under each cell a line weighs our server's CPU per call against what the
// libraries allow: for Ping the bare server's CPU per Ping, for a database
// method that plus the C client's own CPU per statement (its process, not
// mariadbd's), from the same run.
// The database is a real MariaDB started here. Each server runs in a process
// of its own, forked before any gRPC state exists, as in a deployment: the
// callers' gRPC client then shares no poller threads with the server, and
// the CPU time of callers, server and database is read per process. The
// callers are threads with blocking stubs or their own C connections.
//
//   action_rpc_bench [--db-status] [--general-log=FILE] [--paced-baseline] [--sync-bare]
//                    [seconds-per-cell] [channels] [threads|chains]
//
// `channels`: how many gRPC channels (each its own connection) the callers of
// our server and of the bare one share, round robin; 0 gives each caller its
// own. The default, 1, is what a client process holds. `threads` (the
// default) runs each gRPC caller as a thread with a blocking stub, `chains`
// as a chain of callback calls (the same number outstanding, no caller
// threads). The C callers are always threads: Connector/C blocks.
//
// Prints throughput (calls/s), p99 latency and CPU time per call of each
// process: callers (this process), server, and mariadbd.
//
// `--db-status` also prints, under each database cell, the server's status
// counters (SHOW GLOBAL STATUS: statements by command, handler calls, bytes,
// connections) per call, ours beside the C client's, to tell what the
// database is asked to do per call. `--general-log=FILE` has the server log
// every command it receives to FILE for the whole run (it slows mariadbd:
// its CPU figures then do not compare with other runs). `--paced-baseline`
// runs the C client once more after each of its database cells, its callers
// paced to the rate ours reached: the database's CPU per call at the same
// call rate, which tells a cost of the rate (a connection thread that sleeps
// between calls wakes at a price) from a cost of what ours sends.
//
// `--sync-bare` makes the bare `Ping` server one on grpc's synchronous API
// (its thread pool) instead of the asynchronous one.
#include <dirent.h>
#include <grpcpp/grpcpp.h>
#include <mysql.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/proto/action.grpc.pb.h"
#include "cmd/action/rpc/server/config.h"
#include "cmd/action/rpc/server/service.h"
#include "platform/log/log.h"
#include "platform/process/cgroup.h"
#include "tests/support/mariadb.h"
#include "tests/support/process.h"

using Clock = std::chrono::steady_clock;

namespace {

class BarePing final : public action::Action::Service {
  grpc::Status Ping(grpc::ServerContext*, const action::Request* in,
                    action::Response* out) override {
    out->set_pong(in->ping());
    return grpc::Status::OK;
  }
};

// The same answer from grpc's asynchronous API: one completion queue, one
// thread that polls it and answers. Runs until the process ends.
class AsyncBarePing {
 public:
  int Start() {
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service_);
    cq_ = builder.AddCompletionQueue();
    server_ = builder.BuildAndStart();
    if (!server_) return 0;
    std::thread([this] { Serve(); }).detach();
    return port;
  }

 private:
  struct Call {
    grpc::ServerContext ctx;
    action::Request req;
    action::Response resp;
    grpc::ServerAsyncResponseWriter<action::Response> writer{&ctx};
    bool answered = false;
  };
  void Request() {
    auto* c = new Call;
    service_.RequestPing(&c->ctx, &c->req, &c->writer, cq_.get(), cq_.get(), c);
  }
  // Each call's tag comes back twice: when it arrives, and when its answer
  // has gone.
  void Serve() {
    Request();
    void* tag;
    bool ok;
    while (cq_->Next(&tag, &ok)) {
      auto* c = static_cast<Call*>(tag);
      if (!ok || c->answered) {
        delete c;
        continue;
      }
      Request();
      c->resp.set_pong(c->req.ping());
      c->answered = true;
      c->writer.Finish(c->resp, grpc::Status::OK, c);
    }
  }

  action::Action::AsyncService service_;
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::unique_ptr<grpc::Server> server_;
};

using testsupport::CpuSeconds;

// Context switches (voluntary and not) of all of a process's threads so
// far; a thread that ended takes its own with it.
double Switches(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  if (!tasks) return 0;
  double total = 0;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::atof(line.substr(line.find(':') + 1).c_str());
      }
    }
  }
  closedir(tasks);
  return total;
}

// The mariadbd the support library started: a child of this process.
pid_t FindMariadbd() {
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  pid_t found = 0;
  const pid_t self = getpid();
  while (dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto open = text.find('(');
    auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == self && text.substr(open + 1, close - open - 1) == "mariadbd") found = pid;
  }
  closedir(proc);
  return found;
}

// Threads of this process: a fork is only safe while there is one.
int ThreadCount() {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return 0;
  int n = 0;
  while (dirent* e = readdir(tasks)) n += e->d_name[0] != '.';
  closedir(tasks);
  return n;
}

// A server in a forked child: `serve` runs there, returns the port it
// listens on (0 on failure) and keeps serving until this process closes the
// control pipe or dies.
struct ServerProcess {
  pid_t pid = 0;
  int port = 0;
  int control = -1;  // write end; closing it stops the child

  static ServerProcess Fork(const std::function<int()>& serve, const std::function<void()>& stop) {
    int port_pipe[2];
    int control_pipe[2];
    if (pipe(port_pipe) != 0 || pipe(control_pipe) != 0) return {};
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      close(port_pipe[0]);
      close(control_pipe[1]);
      int port = serve();
      if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(1);
      close(port_pipe[1]);
      char c;
      while (read(control_pipe[0], &c, 1) > 0) {
      }
      stop();
      std::fflush(nullptr);
      _exit(0);
    }
    close(port_pipe[1]);
    close(control_pipe[0]);
    ServerProcess out;
    out.pid = pid;
    out.control = control_pipe[1];
    if (pid < 0 || read(port_pipe[0], &out.port, sizeof out.port) != sizeof out.port) out.port = 0;
    close(port_pipe[0]);
    return out;
  }
  void Stop() {
    if (control >= 0) close(control);
    control = -1;
    if (pid > 0) waitpid(pid, nullptr, 0);
    pid = 0;
  }
};

// Status counters of the database server, by name.
using Counters = std::map<std::string, double>;

// The counters worth comparing per call: what was sent, how it was run,
// what it cost the storage engine, and how the client connected.
bool Interesting(const std::string& name) {
  static const char* const kPrefixes[] = {"Com_stmt_", "Handler_",     "Bytes_",      "Select_",
                                          "Sort_",     "Created_tmp_", "Innodb_rows_"};
  static const char* const kNames[] = {
      "Com_select",         "Com_insert",          "Com_set_option",     "Com_commit",
      "Com_rollback",       "Com_begin",           "Com_admin_commands", "Com_show_status",
      "Com_kill",           "Questions",           "Connections",        "Threads_created",
      "Innodb_data_fsyncs", "Innodb_os_log_fsyncs"};
  for (const char* p : kPrefixes) {
    if (name.rfind(p, 0) == 0) return true;
  }
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

Counters ReadStatus(const testsupport::MariaDb& db) {
  std::vector<std::string> rows;
  std::string error;
  Counters out;
  if (!db.Admin("SHOW GLOBAL STATUS", &rows, &error)) {
    std::fprintf(stderr, "status: %s\n", error.c_str());
    return out;
  }
  for (const std::string& row : rows) {
    const auto tab = row.find('\t');
    if (tab == std::string::npos) continue;
    std::string name = row.substr(0, tab);
    char* end = nullptr;
    const double v = std::strtod(row.c_str() + tab + 1, &end);
    if (end != row.c_str() + tab + 1 && (Interesting(name) || name == "Threads_connected")) {
      out[name] = v;
    }
  }
  return out;
}

// after - before - what one reading itself adds, as a rate per call.
Counters PerCall(const Counters& before, const Counters& after, const Counters& reading,
                 long calls) {
  Counters out;
  if (calls <= 0) return out;
  for (const auto& [name, v] : after) {
    if (!Interesting(name)) continue;
    auto b = before.find(name);
    auto r = reading.find(name);
    double d = v - (b == before.end() ? 0 : b->second) - (r == reading.end() ? 0 : r->second);
    out[name] = d / static_cast<double>(calls);
  }
  return out;
}

struct Result {
  double per_second = 0;
  double p99_us = 0;
  long errors = 0;
  long calls = 0;
  // CPU time per call, microseconds.
  double callers_cpu_us = 0;
  double server_cpu_us = 0;
  double db_cpu_us = 0;
  double server_switches = 0;  // per call, all of the server's threads
  Counters db_per_call;        // with --db-status
  double db_connections = 0;   // open at the end of the cell, with --db-status
};

struct Pids {
  pid_t server = 0;  // 0: no server in the path
  pid_t db = 0;
};

// One measured cell: latencies per caller, errors, and the CPU time the
// processes used from its start to Finish.
class Cell {
 public:
  Cell(int callers, Pids pids) : lat(callers), pids_(pids) {
    for (auto& l : lat) l.reserve(1 << 16);
    self0_ = CpuSeconds(getpid());
    server0_ = pids_.server ? CpuSeconds(pids_.server) : 0;
    switches0_ = pids_.server ? Switches(pids_.server) : 0;
    db0_ = pids_.db ? CpuSeconds(pids_.db) : 0;
    start_ = Clock::now();
  }

  void Record(int caller, Clock::time_point t0, bool ok) {
    lat[caller].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!ok) errors++;
  }

  Result Finish() {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    Result r;
    r.calls = static_cast<long>(all.size());
    r.per_second = all.size() / elapsed;
    r.p99_us = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
    r.errors = errors;
    if (r.calls > 0) {
      const double per = 1e6 / static_cast<double>(r.calls);
      r.callers_cpu_us = (CpuSeconds(getpid()) - self0_) * per;
      if (pids_.server) {
        r.server_cpu_us = (CpuSeconds(pids_.server) - server0_) * per;
        r.server_switches = (Switches(pids_.server) - switches0_) / static_cast<double>(r.calls);
      }
      if (pids_.db) r.db_cpu_us = (CpuSeconds(pids_.db) - db0_) * per;
    }
    return r;
  }

  std::vector<std::vector<double>> lat;  // each caller writes only its own
  std::atomic<long> errors{0};

 private:
  Pids pids_;
  double self0_ = 0, server0_ = 0, db0_ = 0, switches0_ = 0;
  Clock::time_point start_;
};

// Runs `call(caller, seq)` from `callers` threads for `seconds`. With a
// `rate` (calls/s in all), each caller starts its calls on a fixed schedule
// of its share of that rate, sleeping between them, and records the time
// from the call's start.
Result Run(int callers, double seconds, Pids pids, const std::function<bool(int, long)>& call,
           double rate = 0) {
  Cell cell(callers, pids);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(rate > 0 ? callers / rate : 0));
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      // Callers spread over the interval, not all at its start.
      auto next = start + interval * c / callers;
      for (long seq = 0; !stop.load(std::memory_order_relaxed); ++seq) {
        if (rate > 0) {
          std::this_thread::sleep_until(next);
          next += interval;
        }
        auto t0 = Clock::now();
        cell.Record(c, t0, call(c, seq));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  return cell.Finish();
}

// The same load without a thread per caller: `callers` chains of calls,
// each call started by `start(caller, seq, done)` and the next one started
// from its completion (`done(ok)`, on grpc's thread). As many calls are
// outstanding as with `callers` blocking threads, and the callers cost no
// thread switch of their own.
using Done = std::function<void(bool)>;
Result RunChains(int callers, double seconds, Pids pids,
                 const std::function<void(int, long, Done)>& start) {
  Cell cell(callers, pids);
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  int running = callers;
  std::vector<long> seq(callers, 0);
  std::function<void(int)> next = [&](int c) {
    const auto t0 = Clock::now();
    start(c, seq[c]++, [&, c, t0](bool ok) {
      cell.Record(c, t0, ok);
      if (!stop.load(std::memory_order_relaxed)) return next(c);
      std::lock_guard lock(mu);
      if (--running == 0) cv.notify_all();
    });
  };
  for (int c = 0; c < callers; ++c) next(c);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return running == 0; });
  return cell.Finish();
}

const char* kInsert =
    "insert into `action` (`id`,`subject_id`,`subject_name`,`subject_description`,`subject_type`,"
    "`ip`,`subject_action`,`object_id`,`object_name`,`object_description`,`request_url`,"
    "`execute_date`,`data`) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
const char* kByIp =
    "select `id`,`subject_id`,`subject_name`,`subject_description`,`subject_type`,`ip`,"
    "`subject_action`,`object_id`,`object_name`,`object_description`,`request_url`,"
    "`execute_date`,`data` from `action` where `ip` = ? order by `execute_date`, `id`";

// One C connection with the two statements prepared, as a plain client would.
struct CClient {
  MYSQL* db = nullptr;
  MYSQL_STMT* insert = nullptr;
  MYSQL_STMT* by_ip = nullptr;
  char out[13][1024];
  unsigned long out_len[13];
  my_bool out_null[13];

  bool Open(const testsupport::MariaDb& m) {
    db = mysql_init(nullptr);
    if (!mysql_real_connect(db, "127.0.0.1", m.user().c_str(), m.password().c_str(),
                            m.database().c_str(), m.port(), nullptr, CLIENT_FOUND_ROWS)) {
      std::fprintf(stderr, "connect: %s\n", mysql_error(db));
      return false;
    }
    mysql_set_character_set(db, "utf8mb4");
    insert = mysql_stmt_init(db);
    by_ip = mysql_stmt_init(db);
    return mysql_stmt_prepare(insert, kInsert, std::strlen(kInsert)) == 0 &&
           mysql_stmt_prepare(by_ip, kByIp, std::strlen(kByIp)) == 0;
  }
  ~CClient() {
    if (insert) mysql_stmt_close(insert);
    if (by_ip) mysql_stmt_close(by_ip);
    if (db) mysql_close(db);
  }
  bool Insert(const std::vector<std::string>& values) {
    MYSQL_BIND b[13];
    std::memset(b, 0, sizeof b);
    unsigned long len[13];
    for (int i = 0; i < 13; ++i) {
      len[i] = values[i].size();
      b[i].buffer_type = MYSQL_TYPE_STRING;
      b[i].buffer = const_cast<char*>(values[i].data());
      b[i].buffer_length = len[i];
      b[i].length = &len[i];
    }
    return mysql_stmt_bind_param(insert, b) == 0 && mysql_stmt_execute(insert) == 0;
  }
  bool ByIp(const std::string& ip, int* rows) {
    MYSQL_BIND p;
    std::memset(&p, 0, sizeof p);
    unsigned long len = ip.size();
    p.buffer_type = MYSQL_TYPE_STRING;
    p.buffer = const_cast<char*>(ip.data());
    p.buffer_length = len;
    p.length = &len;
    if (mysql_stmt_bind_param(by_ip, &p) || mysql_stmt_execute(by_ip)) return false;
    MYSQL_BIND r[13];
    std::memset(r, 0, sizeof r);
    for (int i = 0; i < 13; ++i) {
      r[i].buffer_type = MYSQL_TYPE_STRING;
      r[i].buffer = out[i];
      r[i].buffer_length = sizeof out[i];
      r[i].length = &out_len[i];
      r[i].is_null = &out_null[i];
    }
    if (mysql_stmt_bind_result(by_ip, r) || mysql_stmt_store_result(by_ip)) return false;
    *rows = 0;
    while (mysql_stmt_fetch(by_ip) == 0) ++*rows;
    mysql_stmt_free_result(by_ip);
    return true;
  }
};

std::vector<std::string> Values(const std::string& id, const std::string& ip) {
  return {id,
          "subject-1",
          "alice",
          "a user",
          "user",
          ip,
          "login",
          "object-1",
          "doc",
          "a document",
          "/api/v1/docs/1",
          "2024-06-30 12:00:00",
          "{\"k\":\"v\"}"};
}

template <class M>
void FillModel(const std::vector<std::string>& v, M* m) {
  m->set_id(v[0]);
  m->set_subjectid(v[1]);
  m->set_subjectname(v[2]);
  m->set_subjectdescription(v[3]);
  m->set_subjecttype(v[4]);
  m->set_ip(v[5]);
  m->set_subjectaction(v[6]);
  m->set_objectid(v[7]);
  m->set_objectname(v[8]);
  m->set_objectdescription(v[9]);
  m->set_requesturl(v[10]);
  m->set_executedate(v[11]);
  m->set_data(v[12]);
}

using Stubs = std::vector<std::unique_ptr<action::Action::Stub>>;

action::Action::Stub* StubOf(const Stubs& stubs, int caller) {
  return stubs[static_cast<size_t>(caller) % stubs.size()].get();
}

// One gRPC method under load: `fill(caller, seq, req)` makes each request,
// `check(resp)` judges each answer; `sync` and `async` call the method on a
// stub blocking or with a callback, as `chains` says.
template <class Req, class Resp, class Fill, class Check, class Sync, class Async>
Result RunGrpc(bool chains, int callers, double seconds, Pids pids, const Stubs& stubs, Fill fill,
               Check check, Sync sync, Async async) {
  if (!chains) {
    return Run(callers, seconds, pids, [&](int c, long seq) {
      grpc::ClientContext ctx;
      Req req;
      fill(c, seq, req);
      Resp resp;
      return sync(StubOf(stubs, c), &ctx, req, &resp).ok() && check(resp);
    });
  }
  return RunChains(callers, seconds, pids, [&](int c, long seq, Done done) {
    struct State {
      grpc::ClientContext ctx;
      Req req;
      Resp resp;
    };
    auto st = std::make_shared<State>();
    fill(c, seq, st->req);
    async(StubOf(stubs, c), &st->ctx, &st->req, &st->resp,
          [st, done = std::move(done), &check](grpc::Status status) {
            done(status.ok() && check(st->resp));
          });
  });
}

void Print(const char* what, int callers, const Result& ours, const Result& base) {
  std::printf(
      "%-17s %3d callers  ours %7.0f/s p99 %7.0f us  base %7.0f/s p99 %7.0f us  ratio %5.2f"
      "  cpu us/call callers/server/db: ours %.0f/%.0f/%.0f base %.0f/%.0f/%.0f%s\n",
      what, callers, ours.per_second, ours.p99_us, base.per_second, base.p99_us,
      base.per_second > 0 ? ours.per_second / base.per_second : 0, ours.callers_cpu_us,
      ours.server_cpu_us, ours.db_cpu_us, base.callers_cpu_us, base.server_cpu_us, base.db_cpu_us,
      ours.errors || base.errors ? "  (errors!)" : "");
  if (!ours.db_per_call.empty() || !base.db_per_call.empty()) {
    // Counters that moved in either cell, per call: ours / C client.
    Counters names = ours.db_per_call;
    names.insert(base.db_per_call.begin(), base.db_per_call.end());
    std::string line;
    int on_line = 0;
    for (const auto& [name, unused] : names) {
      auto get = [&](const Counters& c) {
        auto it = c.find(name);
        return it == c.end() ? 0.0 : it->second;
      };
      const double o = get(ours.db_per_call), b = get(base.db_per_call);
      if (std::abs(o) < 0.005 && std::abs(b) < 0.005) continue;
      char item[128];
      std::snprintf(item, sizeof item, "  %s %.2f/%.2f", name.c_str(), o, b);
      line += item;
      if (++on_line == 4) {
        std::printf("    db per call (ours/base):%s\n", line.c_str());
        line.clear();
        on_line = 0;
      }
    }
    if (!line.empty()) std::printf("    db per call (ours/base):%s\n", line.c_str());
    // Both cells run while the C callers' connections are open (idle in
    // ours), and the reading's own.
    std::printf("    db connections open after the cell (ours/base): %.0f/%.0f\n",
                ours.db_connections, base.db_connections);
  }
  std::fflush(stdout);
}

// Our server's CPU per call against the bare server's per Ping plus the C
// client's own per statement (zero for Ping), and the goal's factor.
void PrintCost(const Result& ours, double bare_ping, double c_client, double goal) {
  const double reference = bare_ping + c_client;
  const double factor = reference > 0 ? ours.server_cpu_us / reference : 0;
  std::printf(
      "    server cpu us/call: ours %.0f, reference %.0f (bare ping %.0f + C client %.0f)"
      "  x%.2f, goal x%.2f: %s; ours %.1f thread switches/call\n",
      ours.server_cpu_us, reference, bare_ping, c_client, factor, goal,
      factor <= goal ? "met" : "not met", ours.server_switches);
  std::fflush(stdout);
}

// The C client held to ours' rate, under the cell it follows.
void PrintPaced(const Result& ours, const Result& paced) {
  std::printf(
      "    C client paced to ours' %.0f/s: %.0f/s p99 %.0f us  cpu us/call callers/db: %.0f/%.0f"
      "  (ours db %.0f)%s\n",
      ours.per_second, paced.per_second, paced.p99_us, paced.callers_cpu_us, paced.db_cpu_us,
      ours.db_cpu_us, paced.errors ? "  (errors!)" : "");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool db_status = false;
  bool paced = false;
  bool async_bare = true;
  std::string general_log;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--db-status") {
      db_status = true;
    } else if (a == "--paced-baseline") {
      paced = true;
    } else if (a == "--sync-bare") {
      async_bare = false;
    } else if (a.rfind("--general-log=", 0) == 0) {
      general_log = a.substr(std::strlen("--general-log="));
    } else {
      args.push_back(a);
    }
  }
  const double seconds = args.size() > 0 ? std::atof(args[0].c_str()) : 2.0;
  const int channels = args.size() > 1 ? std::atoi(args[1].c_str()) : 1;
  const bool chains = args.size() > 2 && args[2] == "chains";
  std::string error;
  testsupport::MariaDbOptions opt;
  opt.schema_file = std::string(ACTION_SOURCE_DIR) + "/model/schema/action.sql";
  auto db = testsupport::MariaDb::Start(opt, &error);
  if (!db) {
    std::fprintf(stderr, "mariadb: %s\n", error.c_str());
    return 1;
  }
  const pid_t db_pid = FindMariadbd();
  if (!db_pid) std::fprintf(stderr, "mariadbd not found: its CPU is not shown\n");

  if (ThreadCount() != 1) {
    std::fprintf(stderr, "%d threads before the servers are forked; need one\n", ThreadCount());
    return 1;
  }
  // Both servers are forked before this process makes any gRPC object.
  // Ours as the action-rpc program runs it: its loop thread count, and log
  // level error, so that statement records do not measure the terminal.
  std::unique_ptr<actionserver::Server> ours_server;
  ServerProcess ours = ServerProcess::Fork(
      [&] {
        platform::log::LogConf log;
        log.Mode = "console";
        log.Encoding = "plain";
        log.Level = "error";
        log.ServiceName = "bench";
        if (platform::Error e = platform::log::SetUp(log)) {
          std::fprintf(stderr, "%s\n", e.Text().c_str());
        }
        actionserver::RpcServerConf conf;
        conf.ListenOn = "127.0.0.1:0";
        conf.Mysql.DataSource = db->DataSource("?charset=utf8mb4");
        conf.MaxRows = 1000;
        auto s = actionserver::Server::Start(conf, platform::process::LoopThreadCount());
        if (!s.ok()) {
          std::fprintf(stderr, "server: %s\n", s.error().Text().c_str());
          return 0;
        }
        ours_server = std::move(s).value();
        return ours_server->port();
      },
      [&] {
        if (ours_server) ours_server->Shutdown(std::chrono::milliseconds(100));
      });
  std::unique_ptr<BarePing> bare;
  std::unique_ptr<grpc::Server> bare_server;
  ServerProcess bare_proc = ServerProcess::Fork(
      [&] {
        if (async_bare) return (new AsyncBarePing)->Start();  // lives until _exit
        bare = std::make_unique<BarePing>();
        int port = 0;
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        builder.RegisterService(bare.get());
        bare_server = builder.BuildAndStart();
        return bare_server ? port : 0;
      },
      [&] {
        if (bare_server) bare_server->Shutdown();
      });
  if (!ours.port || !bare_proc.port) {
    std::fprintf(stderr, "a server did not start\n");
    return 1;
  }

  // Each channel its own connection: channels with equal arguments would
  // share one through grpc's global subchannel pool.
  auto stubs = [channels](int port, int callers) {
    const int n = channels > 0 ? std::min(channels, callers) : callers;
    std::vector<std::unique_ptr<action::Action::Stub>> out;
    for (int i = 0; i < n; ++i) {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      out.push_back(action::Action::NewStub(grpc::CreateCustomChannel(
          "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args)));
    }
    return out;
  };

  // Ten rows behind the address every by-IP call reads.
  {
    CClient c;
    if (!c.Open(*db)) return 1;
    for (int i = 0; i < 10; ++i) c.Insert(Values("seed-" + std::to_string(i), "10.20.30.40"));
  }

  std::printf("each cell %.1f s; %s; gRPC callers as %s; bare server %s; ratio = ours / baseline\n",
              seconds,
              channels > 0 ? (std::to_string(channels) + " channel(s) per server").c_str()
                           : "one channel per caller",
              chains ? "callback chains" : "blocking threads",
              async_bare ? "async, one thread" : "sync");
  if (!general_log.empty()) {
    std::string error;
    // The path goes into a quoted literal: quotes and backslashes are refused.
    if (general_log.find_first_of("'\\") != std::string::npos ||
        !db->Admin(
            "SET GLOBAL general_log_file = '" + general_log + "'; SET GLOBAL general_log = ON",
            nullptr, &error)) {
      std::fprintf(
          stderr, "general log: %s\n",
          error.empty() ? "the path may hold neither quotes nor backslashes" : error.c_str());
      return 1;
    }
  }
  // What one reading of the counters adds to them itself (its own
  // connection and statement), taken off each cell's figures.
  Counters reading;
  if (db_status) {
    Counters a = ReadStatus(*db);
    Counters b = ReadStatus(*db);
    reading = PerCall(a, b, {}, 1);
  }
  // Runs one database cell, with the counters around it when asked.
  auto with_status = [&](const std::function<Result()>& cell) {
    if (!db_status) return cell();
    const Counters before = ReadStatus(*db);
    Result r = cell();
    const Counters after = ReadStatus(*db);
    r.db_per_call = PerCall(before, after, reading, r.calls);
    if (auto it = after.find("Threads_connected"); it != after.end()) r.db_connections = it->second;
    return r;
  };
  const Pids ours_pids{ours.pid, db_pid};
  const Pids bare_pids{bare_proc.pid, db_pid};
  const Pids c_pids{0, db_pid};
  // Before each measured cell of ours, a short unmeasured run at the same
  // concurrency: the pool opens its connections there, as the C callers
  // opened theirs before their cells.
  const double warm = std::min(0.3, seconds / 4);
  for (int callers : {1, 16, 64}) {
    const Stubs our_stubs = stubs(ours.port, callers);
    const Stubs bare_stubs = stubs(bare_proc.port, callers);

    auto ping = [&](double secs, Pids pids, const Stubs& to) {
      return RunGrpc<action::Request, action::Response>(
          chains, callers, secs, pids, to,
          [](int, long, action::Request& req) { req.set_ping("ping"); },
          [](const action::Response& resp) { return resp.pong() == "ping"; },
          [](action::Action::Stub* s, auto* ctx, const auto& req, auto* resp) {
            return s->Ping(ctx, req, resp);
          },
          [](action::Action::Stub* s, auto* ctx, auto* req, auto* resp, auto cb) {
            s->async()->Ping(ctx, req, resp, std::move(cb));
          });
    };
    ping(warm, ours_pids, our_stubs);
    ping(warm, bare_pids, bare_stubs);
    Result o = ping(seconds, ours_pids, our_stubs);
    Result b = ping(seconds, bare_pids, bare_stubs);
    Print("Ping", callers, o, b);
    const double bare_ping_cpu = b.server_cpu_us;
    PrintCost(o, bare_ping_cpu, 0, 1.15);

    std::vector<std::unique_ptr<CClient>> cs;
    for (int i = 0; i < callers; ++i) {
      cs.push_back(std::make_unique<CClient>());
      if (!cs.back()->Open(*db)) return 1;
    }
    const std::string tag = std::to_string(callers);
    auto add = [&](double secs, const char* phase) {
      return RunGrpc<action::AddActionLogRequest, action::AddActionLogResponse>(
          chains, callers, secs, ours_pids, our_stubs,
          [&](int c, long seq, action::AddActionLogRequest& req) {
            FillModel(Values("rpc-" + tag + phase + std::to_string(c) + "-" + std::to_string(seq),
                             "10.1.1.1"),
                      &req);
          },
          [](const action::AddActionLogResponse& resp) { return resp.success(); },
          [](action::Action::Stub* s, auto* ctx, const auto& req, auto* resp) {
            return s->AddActionLog(ctx, req, resp);
          },
          [](action::Action::Stub* s, auto* ctx, auto* req, auto* resp, auto cb) {
            s->async()->AddActionLog(ctx, req, resp, std::move(cb));
          });
    };
    add(warm, "-w-");
    o = with_status([&] { return add(seconds, "-"); });
    auto c_add = [&](double rate, const char* phase) {
      return Run(
          callers, seconds, c_pids,
          [&](int c, long seq) {
            return cs[c]->Insert(Values(
                "c-" + tag + phase + std::to_string(c) + "-" + std::to_string(seq), "10.1.1.1"));
          },
          rate);
    };
    b = with_status([&] { return c_add(0, "-"); });
    Print("AddActionLog", callers, o, b);
    PrintCost(o, bare_ping_cpu, b.callers_cpu_us, 1.3);
    if (paced) PrintPaced(o, c_add(o.per_second, "-p-"));

    auto by_ip = [&](double secs) {
      return RunGrpc<action::GetActionLogByIpRequest, action::GetActionLogByIpResponse>(
          chains, callers, secs, ours_pids, our_stubs,
          [](int, long, action::GetActionLogByIpRequest& req) { req.set_ip("10.20.30.40"); },
          [](const action::GetActionLogByIpResponse& resp) { return resp.total() == 10; },
          [](action::Action::Stub* s, auto* ctx, const auto& req, auto* resp) {
            return s->GetActionLogByIp(ctx, req, resp);
          },
          [](action::Action::Stub* s, auto* ctx, auto* req, auto* resp, auto cb) {
            s->async()->GetActionLogByIp(ctx, req, resp, std::move(cb));
          });
    };
    by_ip(warm);
    o = with_status([&] { return by_ip(seconds); });
    auto c_by_ip = [&](double rate) {
      return Run(
          callers, seconds, c_pids,
          [&](int c, long) {
            int rows = 0;
            return cs[c]->ByIp("10.20.30.40", &rows) && rows == 10;
          },
          rate);
    };
    b = with_status([&] { return c_by_ip(0); });
    Print("GetActionLogByIp", callers, o, b);
    PrintCost(o, bare_ping_cpu, b.callers_cpu_us, 1.3);
    if (paced) PrintPaced(o, c_by_ip(o.per_second));
  }
  // In this order: the bare server's process holds a copy of the other's
  // control pipe, forked after it.
  bare_proc.Stop();
  ours.Stop();
  std::fflush(stdout);
  return 0;
}
