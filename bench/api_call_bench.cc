// What action-api spends on its side of a call to the action service, each
// figure beside its references in the same run.
//
//   api_call_bench [--seconds=N] [--rounds=N] [--concurrency=1,16,64] [--threads]
//                  [NAME=PATH ...]
//
// Starts a MariaDB server (the API opens its pool at start), a stand-in
// action service that answers at once (action_stand_in, a process of its
// own), and one action-api per NAME=PATH (default: the build tree's, named
// "api"), every one calling the stand-in. Then, at each concurrency, for
// `rounds` rounds, each cell `seconds` long after a one-second warm-up:
//   empty   wrk on GET /from/me, the route with no work of its own
//   add     wrk on POST /add-actions (one AddActionLog call per request)
//   by-ip   wrk on GET /get-actions-by-ip (one GetActionLogByIp, ten rows)
// for every API in turn, and then the reference client: one thread of this
// process on grpc's asynchronous API (one completion queue, N calls
// outstanding, the request encoded and the answer decoded by protobuf)
// making the same two calls to the same stand-in.
//
// Per cell: requests/s, p50 and p99 latency, errors (non-2xx answers and
// socket errors; a figure counts only when 0), and the CPU time per request
// of each process over the cell (/proc/PID/stat before and after): the API,
// the stand-in, and the load generator (wrk, from this process's reaped
// children's usage; or this process for the reference client), with the
// load average at the cell's end. Then per API and concurrency the medians
// over the rounds and the goal check
//   API CPU per add (by-ip) request <= 1.3 x (API CPU per empty request +
//                                            client CPU per AddActionLog (by-ip) call)
// `--threads` also prints, under each API cell, the API's CPU per request
// by thread name (/proc/PID/task), to tell which of its threads the
// figure comes from.
// ACTION_BUILD_DIR names the build tree (the stand-in and the default API).
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "api/proto/action.grpc.pb.h"
#include "tests/support/action_services.h"
#include "tests/support/mariadb.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  bool threads = false;
  int seconds = 3;
  int rounds = 3;
  std::vector<int> concurrency{1, 16, 64};
  std::vector<std::pair<std::string, std::string>> apis;  // name, program
};

struct Cell {
  double rate = 0;  // requests per second
  double p50_us = 0;
  double p99_us = 0;
  long requests = 0;
  long errors = 0;
  // CPU time per request, microseconds.
  double api_us = 0;
  double stand_in_us = 0;
  double load_us = 0;
  std::string load_average;
  // With --threads: the API's CPU per request by thread name.
  std::map<std::string, double> api_threads_us;
};

// CPU seconds of each thread of `pid`, summed by thread name.
std::map<std::string, double> ThreadCpu(pid_t pid) {
  std::map<std::string, double> out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
    std::string comm = testsupport::ReadFile(e.path().string() + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    const pid_t tid = static_cast<pid_t>(std::stol(e.path().filename().string()));
    out[comm] += testsupport::CpuSeconds(pid, tid);
  }
  return out;
}

std::string LoadAverage() {
  std::string text = testsupport::ReadFile("/proc/loadavg");
  // The three averages; the rest is run queue and last pid.
  size_t end = 0;
  for (int i = 0; i < 3 && end != std::string::npos; ++i) end = text.find(' ', end + 1);
  return text.substr(0, end);
}

// CPU time of this process's children that have been waited for.
double ReapedChildrenCpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// A latency as wrk prints it ("812.00us", "1.20ms", "2.01s"), in microseconds.
double WrkMicros(const std::string& value, const std::string& unit) {
  const double v = std::stod(value);
  if (unit == "us") return v;
  if (unit == "ms") return v * 1e3;
  if (unit == "s") return v * 1e6;
  return v * 6e7;  // "m"
}

struct Route {
  const char* name;
  const char* method;
  const char* path;
  const char* body;
};

const Route kRoutes[] = {
    {"empty", "GET", "/from/me", ""},
    {"add", "POST", "/add-actions",
     R"({"id":"bench-1","subjectId":"s-1","subjectName":"a subject","subjectDescription":"d",)"
     R"("subjectType":"user","subjectAction":"login","objectId":"o-1","objectName":"an object",)"
     R"("objectDescription":"d","ip":"10.0.0.1","requestUrl":"/bench",)"
     R"("executeDate":"2024-01-01 00:00:00","data":""})"},
    {"by-ip", "GET", "/get-actions-by-ip", R"({"ip":"10.0.0.1"})"},
};

// One wrk run of `route` against the API on `port`: the API's and the
// stand-in's CPU over it, and wrk's own.
Cell WrkCell(const std::string& dir, int port, const Route& route, int connections, int seconds,
             pid_t api, pid_t stand_in, bool per_thread) {
  const std::string script = dir + "/" + route.name + ".lua";
  testsupport::WriteFile(script, std::string("wrk.method = \"") + route.method +
                                     "\"\nwrk.body = '" + route.body +
                                     "'\nwrk.headers[\"Content-Type\"] = \"application/json\"\n");
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + route.path;
  const std::string threads = "-t" + std::to_string(std::min(connections, 2));
  const std::string conns = "-c" + std::to_string(connections);
  {
    testsupport::ChildProcess warm("/usr/bin/wrk", {threads, conns, "-d1s", "-s", script, url});
    warm.WaitExit(30s);
  }
  const std::map<std::string, double> threads0 =
      per_thread ? ThreadCpu(api) : std::map<std::string, double>();
  const double api0 = testsupport::CpuSeconds(api);
  const double stand0 = testsupport::CpuSeconds(stand_in);
  const double load0 = ReapedChildrenCpu();
  testsupport::ChildProcess wrk(
      "/usr/bin/wrk",
      {threads, conns, "-d" + std::to_string(seconds) + "s", "--latency", "-s", script, url});
  // Read before wrk is reaped: the figures then cover no more than its run.
  const bool ended =
      testsupport::WaitUntil([&] { return wrk.Stdout().find("Transfer/sec") != std::string::npos; },
                             std::chrono::seconds(seconds + 30));
  const double api_cpu = testsupport::CpuSeconds(api) - api0;
  const double stand_cpu = testsupport::CpuSeconds(stand_in) - stand0;
  std::map<std::string, double> thread_cpu;
  if (per_thread) {
    thread_cpu = ThreadCpu(api);
    for (const auto& [name, cpu] : threads0) thread_cpu[name] -= cpu;
  }
  wrk.WaitExit(10s);
  const double load_cpu = ReapedChildrenCpu() - load0;

  Cell c;
  c.load_average = LoadAverage();
  const std::string out = wrk.Stdout();
  std::smatch m;
  if (!ended || !std::regex_search(out, m, std::regex("([0-9]+) requests in"))) {
    std::fprintf(stderr, "wrk: %s%s\n", out.c_str(), wrk.Stderr().c_str());
    c.errors = 1;
    return c;
  }
  c.requests = std::stol(m[1]);
  if (std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) c.rate = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex("50%\\s+([0-9.]+)(us|ms|s|m)"))) {
    c.p50_us = WrkMicros(m[1], m[2]);
  }
  if (std::regex_search(out, m, std::regex("99%\\s+([0-9.]+)(us|ms|s|m)"))) {
    c.p99_us = WrkMicros(m[1], m[2]);
  }
  if (std::regex_search(out, m, std::regex("Non-2xx or 3xx responses: ([0-9]+)"))) {
    c.errors += std::stol(m[1]);
  }
  if (std::regex_search(out, m,
                        std::regex("Socket errors: connect ([0-9]+), read ([0-9]+), write "
                                   "([0-9]+), timeout ([0-9]+)"))) {
    for (int i = 1; i <= 4; ++i) c.errors += std::stol(m[i]);
  }
  if (c.requests > 0) {
    c.api_us = 1e6 * api_cpu / static_cast<double>(c.requests);
    c.stand_in_us = 1e6 * stand_cpu / static_cast<double>(c.requests);
    c.load_us = 1e6 * load_cpu / static_cast<double>(c.requests);
    for (const auto& [name, cpu] : thread_cpu) {
      c.api_threads_us[name] = 1e6 * cpu / static_cast<double>(c.requests);
    }
  }
  return c;
}

// The reference client: one thread on one completion queue keeping
// `outstanding` calls in flight, each started again as soon as it ends.
class AsyncClient {
 public:
  explicit AsyncClient(int port)
      : stub_(action::Action::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                          grpc::InsecureChannelCredentials()))) {
    add_.set_id("bench-1");
    add_.set_subjectid("s-1");
    add_.set_subjectname("a subject");
    add_.set_subjectdescription("d");
    add_.set_subjecttype("user");
    add_.set_subjectaction("login");
    add_.set_objectid("o-1");
    add_.set_objectname("an object");
    add_.set_objectdescription("d");
    add_.set_ip("10.0.0.1");
    add_.set_requesturl("/bench");
    add_.set_executedate("2024-01-01 00:00:00");
    by_ip_.set_ip("10.0.0.1");
  }

  // Runs for `seconds`; the stand-in's CPU is read over the same interval.
  Cell Run(bool by_ip, int outstanding, std::chrono::duration<double> seconds, pid_t stand_in) {
    std::vector<std::unique_ptr<Call>> calls;
    for (int i = 0; i < outstanding; ++i) calls.push_back(std::make_unique<Call>());
    std::vector<double> latencies;
    latencies.reserve(1 << 18);
    long errors = 0;
    const double self0 = testsupport::CpuSeconds(getpid());
    const double stand0 = testsupport::CpuSeconds(stand_in);
    const auto start = Clock::now();
    const auto stop = start + std::chrono::duration_cast<Clock::duration>(seconds);
    for (auto& c : calls) Start(*c, by_ip);
    int in_flight = outstanding;
    void* tag = nullptr;
    bool ok = false;
    while (in_flight > 0 && cq_.Next(&tag, &ok)) {
      auto* c = static_cast<Call*>(tag);
      const auto now = Clock::now();
      latencies.push_back(std::chrono::duration<double, std::micro>(now - c->started).count());
      const bool good = ok && c->status.ok() &&
                        (by_ip ? c->by_ip_answer.data_size() == 10 : c->add_answer.success());
      if (!good) ++errors;
      if (now < stop) {
        Start(*c, by_ip);
      } else {
        --in_flight;
      }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double self_cpu = testsupport::CpuSeconds(getpid()) - self0;
    const double stand_cpu = testsupport::CpuSeconds(stand_in) - stand0;

    Cell cell;
    cell.load_average = LoadAverage();
    cell.requests = static_cast<long>(latencies.size());
    cell.errors = errors;
    if (cell.requests == 0) return cell;
    std::sort(latencies.begin(), latencies.end());
    cell.rate = static_cast<double>(cell.requests) / elapsed;
    cell.p50_us = latencies[latencies.size() / 2];
    cell.p99_us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    cell.stand_in_us = 1e6 * stand_cpu / static_cast<double>(cell.requests);
    cell.load_us = 1e6 * self_cpu / static_cast<double>(cell.requests);
    return cell;
  }

  void Close() {
    cq_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
    }
  }

 private:
  struct Call {
    std::unique_ptr<grpc::ClientContext> ctx;
    grpc::Status status;
    action::AddActionLogResponse add_answer;
    action::GetActionLogByIpResponse by_ip_answer;
    std::unique_ptr<grpc::ClientAsyncResponseReader<action::AddActionLogResponse>> add;
    std::unique_ptr<grpc::ClientAsyncResponseReader<action::GetActionLogByIpResponse>> by_ip;
    Clock::time_point started;
  };

  void Start(Call& c, bool by_ip) {
    c.ctx = std::make_unique<grpc::ClientContext>();
    c.ctx->set_deadline(std::chrono::system_clock::now() + 2s);  // as the API's client
    c.started = Clock::now();
    if (by_ip) {
      c.by_ip = stub_->PrepareAsyncGetActionLogByIp(c.ctx.get(), by_ip_, &cq_);
      c.by_ip->StartCall();
      c.by_ip->Finish(&c.by_ip_answer, &c.status, &c);
    } else {
      c.add = stub_->PrepareAsyncAddActionLog(c.ctx.get(), add_, &cq_);
      c.add->StartCall();
      c.add->Finish(&c.add_answer, &c.status, &c);
    }
  }

  std::unique_ptr<action::Action::Stub> stub_;
  grpc::CompletionQueue cq_;
  action::AddActionLogRequest add_;
  action::GetActionLogByIpRequest by_ip_;
};

void PrintCell(const std::string& who, const char* what, int conc, const Cell& c) {
  std::printf(
      "%-10s %-6s c=%-3d %8.0f req/s  p50 %8.1f us  p99 %8.1f us  err %ld  CPU/req: api %6.1f "
      "us  stand-in %6.1f us  load %6.1f us  (load avg %s)\n",
      who.c_str(), what, conc, c.rate, c.p50_us, c.p99_us, c.errors, c.api_us, c.stand_in_us,
      c.load_us, c.load_average.c_str());
  if (!c.api_threads_us.empty()) {
    std::printf("%29s API threads:", "");
    for (const auto& [name, us] : c.api_threads_us) {
      // The clock ticks are 10 ms: less than one tick over the cell is noise.
      if (us >= 0.5) std::printf("  %s %.1f us", name.c_str(), us);
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::vector<int> ParseList(const std::string& s) {
  std::vector<int> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t comma = s.find(',', pos);
    if (comma == std::string::npos) comma = s.size();
    out.push_back(std::stoi(s.substr(pos, comma - pos)));
    pos = comma + 1;
  }
  return out;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--seconds=", 0) == 0) {
      o.seconds = std::stoi(a.substr(10));
    } else if (a.rfind("--rounds=", 0) == 0) {
      o.rounds = std::stoi(a.substr(9));
    } else if (a == "--threads") {
      o.threads = true;
    } else if (a.rfind("--concurrency=", 0) == 0) {
      o.concurrency = ParseList(a.substr(14));
    } else if (a.find('=') != std::string::npos && a[0] != '-') {
      o.apis.emplace_back(a.substr(0, a.find('=')), a.substr(a.find('=') + 1));
    } else {
      std::fprintf(stderr,
                   "usage: api_call_bench [--seconds=N] [--rounds=N] [--concurrency=1,16,64] "
                   "[--threads] [NAME=PATH ...]\n");
      std::exit(2);
    }
  }
  if (o.apis.empty()) o.apis.emplace_back("api", "");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = ParseOptions(argc, argv);
  std::string error;
  auto db = testsupport::MariaDb::Start(testsupport::MariaDbOptions{}, &error);
  if (!db) {
    std::fprintf(stderr, "MariaDB did not start: %s\n", error.c_str());
    return 1;
  }
  const std::string dir = testsupport::MakeTempDir("api-call-bench");

  testsupport::ChildProcess stand_in(testsupport::BuildPath("bench/action_stand_in"), {});
  if (!stand_in.WaitForStdout("listening on ", 20s)) {
    std::fprintf(stderr, "stand-in did not start: %s\n", stand_in.Stderr().c_str());
    return 1;
  }
  const int rpc_port = std::stoi(stand_in.Stdout().substr(std::strlen("listening on ")));

  struct Api {
    std::string name;
    testsupport::ServingProcess serving;
  };
  std::vector<Api> apis;
  for (const auto& [name, program] : opt.apis) {
    const std::string api_dir = dir + "/" + name;
    std::filesystem::create_directories(api_dir);
    Api a{name, testsupport::StartActionApi(
                    api_dir, *db, "  Target: 127.0.0.1:" + std::to_string(rpc_port) + "\n", "",
                    3000, program)};
    if (!a.serving.process || a.serving.process->exited()) {
      std::fprintf(stderr, "action-api %s did not start: %s\n", name.c_str(),
                   a.serving.process ? a.serving.process->Stderr().c_str() : "");
      return 1;
    }
    apis.push_back(std::move(a));
  }

  AsyncClient client(rpc_port);
  // Connects and warms the stand-in before the first figure.
  client.Run(false, 1, 0.5s, stand_in.pid());

  std::printf("%d s per cell, %d rounds; load average at start %s\n", opt.seconds, opt.rounds,
              LoadAverage().c_str());
  // Medians per (who, what, concurrency).
  std::map<std::tuple<std::string, std::string, int>, std::vector<Cell>> cells;
  for (int conc : opt.concurrency) {
    for (int round = 0; round < opt.rounds; ++round) {
      for (const Api& a : apis) {
        for (const Route& r : kRoutes) {
          Cell c = WrkCell(dir, a.serving.port, r, conc, opt.seconds, a.serving.process->pid(),
                           stand_in.pid(), opt.threads);
          PrintCell(a.name, r.name, conc, c);
          cells[{a.name, r.name, conc}].push_back(c);
        }
      }
      for (const bool by_ip : {false, true}) {
        const char* what = by_ip ? "by-ip" : "add";
        client.Run(by_ip, conc, 1s, stand_in.pid());  // warm-up
        Cell c = client.Run(by_ip, conc, std::chrono::seconds(opt.seconds), stand_in.pid());
        PrintCell("client", what, conc, c);
        cells[{"client", what, conc}].push_back(c);
      }
    }
  }

  std::printf(
      "\nMedians over the rounds (CPU per request in us; load: wrk, or this process for the "
      "client)\n");
  std::printf("| who | route | c | req/s | p50 us | p99 us | API | stand-in | load |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  auto median = [&](const std::vector<Cell>& v, double Cell::*field) {
    std::vector<double> x;
    for (const Cell& c : v) x.push_back(c.*field);
    return Median(x);
  };
  for (const auto& [key, v] : cells) {
    const auto& [who, what, conc] = key;
    std::printf("| %s | %s | %d | %.0f | %.0f | %.0f | %.1f | %.1f | %.1f |\n", who.c_str(),
                what.c_str(), conc, median(v, &Cell::rate), median(v, &Cell::p50_us),
                median(v, &Cell::p99_us), median(v, &Cell::api_us), median(v, &Cell::stand_in_us),
                median(v, &Cell::load_us));
  }
  std::printf(
      "\nGoal: API CPU per request <= 1.3 x (API CPU per empty request + client CPU per "
      "call)\n");
  for (const Api& a : apis) {
    for (int conc : opt.concurrency) {
      const double empty = median(cells[{a.name, "empty", conc}], &Cell::api_us);
      for (const char* what : {"add", "by-ip"}) {
        const double api = median(cells[{a.name, what, conc}], &Cell::api_us);
        const double client = median(cells[{"client", what, conc}], &Cell::load_us);
        const double bound = 1.3 * (empty + client);
        std::printf(
            "%-10s %-6s c=%-3d API %6.1f us vs 1.3 x (%5.1f + %5.1f) = %6.1f us: %.2f x "
            "the sum, %s\n",
            a.name.c_str(), what, conc, api, empty, client, bound,
            empty + client > 0 ? api / (empty + client) : 0.0, api <= bound ? "met" : "NOT met");
      }
    }
  }
  std::printf("load average at end %s\n", LoadAverage().c_str());

  client.Close();
  for (Api& a : apis) {
    a.serving.process->Signal(SIGTERM);
    a.serving.process->WaitExit(5s);
  }
  stand_in.Signal(SIGTERM);
  stand_in.WaitExit(5s);
  std::filesystem::remove_all(dir);
  return 0;
}
