// Micro benchmarks of the logger: JSON encoding of an access record, a whole
// console record, the console behind a slow reader, and the file-mode
// enqueue with its writer thread.
//
// Built twice: log_bench with the standard operator new, log_bench_counted
// with the counting one of platform_alloc; comparing the two shows what
// counting allocations costs (BM_NewDelete alone, and inside a record).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/core.h"
#include "platform/log/encoding.h"
#include "platform/log/timefmt.h"

namespace platform::log {
namespace {

// What the access log writes for one request: duration plus four fields.
std::vector<LogField> AccessFields() {
  return {
      {"duration", MillisText(std::chrono::microseconds(1234))},
      {"method", std::string("POST")},
      {"path", std::string("/action/v1/add")},
      {"status", int64_t{200}},
      {"remote", std::string("127.0.0.1:53412")},
  };
}

void BM_JsonAccessRecord(benchmark::State& state) {
  std::vector<LogField> fields = AccessFields();
  std::string out;
  out.reserve(512);
  for (auto _ : state) {
    out.clear();
    std::string ts;
    AppendTimestamp(ts, std::chrono::system_clock::now(), "");
    RecordView r;
    r.kind = Kind::kInfo;
    r.timestamp = ts;
    r.content = "[HTTP] 200 - POST /action/v1/add - 127.0.0.1:53412 - Go-http-client/1.1";
    r.fields = &fields;
    r.caller = "handler/loghandler.go:160";
    r.trace = "0af7651916cd43dd8448eb211c80319c";
    r.span = "b7ad6b7169203331";
    Error e = AppendJson(out, r);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_JsonAccessRecord);

// A whole record through the logger to a console descriptor (/dev/null):
// filter, time stamp, encoding and the write(2).
void BM_ConsoleRecord(benchmark::State& state) {
  int fd = open("/dev/null", O_WRONLY);
  CoreOptions o;
  o.out_fd = fd;
  o.err_fd = fd;
  o.colour = false;
  LogCore core(o);
  std::vector<LogField> fields = AccessFields();
  SpanContext span;
  span.trace_id[0] = 1;
  span.span_id[0] = 1;
  Caller caller{"/src/platform/pipeline/access_log.cc", 42};
  for (auto _ : state) {
    core.Write(Kind::kInfo, "[HTTP] 200 - POST /action/v1/add - 127.0.0.1:53412", &fields, &caller,
               &span);
  }
  close(fd);
}
BENCHMARK(BM_ConsoleRecord)->Threads(1)->Threads(2);

// Two threads log 1000-byte records to a pipe, each one record and then
// 300 µs of other work (a sleep, as a loop thread waiting on I/O). The reader
// of the pipe takes turns: it stalls for 20 ms, then reads everything for
// 20 ms (a log shipper that falls behind now and then but keeps up on
// average). A stall outlasts the room in the pipe, so the question is what a
// logging thread pays while the pipe is full. Counters: the mean, 99th
// percentile and longest time one call took, over both threads, in
// microseconds.
void BM_ConsoleSlowPipe(benchmark::State& state) {
  static LogCore* core = nullptr;
  static int fds[2];
  static std::thread reader;
  // One list per thread, filled inside the timed loop only (between the
  // barriers that start and stop it), so no list is touched by two threads.
  static std::vector<double> took[8];
  const size_t me = static_cast<size_t>(state.thread_index());
  if (me == 0) {
    if (pipe(fds) != 0) state.SkipWithError("pipe failed");
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    reader = std::thread([] {
      using Clock = std::chrono::steady_clock;
      std::vector<char> buf(1 << 16);
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto until = Clock::now() + std::chrono::milliseconds(20);
        for (auto now = Clock::now(); now < until; now = Clock::now()) {
          struct pollfd p = {fds[0], POLLIN, 0};
          int wait_ms = static_cast<int>(
              std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count());
          if (poll(&p, 1, wait_ms) <= 0) continue;
          ssize_t n = read(fds[0], buf.data(), buf.size());
          if (n == 0) return;  // every writer is gone
          if (n < 0 && errno != EINTR && errno != EAGAIN) return;
        }
      }
    });
    CoreOptions o;
    o.out_fd = fds[1];
    o.err_fd = fds[1];
    o.colour = false;
    core = new LogCore(o);
    for (auto& t : took) {
      t.clear();
      t.reserve(static_cast<size_t>(state.max_iterations));
    }
  }
  const std::string content(930, 'x');  // about 1000 bytes as a JSON record
  Caller caller{"/src/platform/pipeline/access_log.cc", 42};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    core->Write(Kind::kInfo, content, nullptr, &caller, nullptr);
    auto end = std::chrono::steady_clock::now();
    took[me].push_back(std::chrono::duration<double, std::micro>(end - start).count());
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  state.SetItemsProcessed(state.iterations());
  if (me == 0) {
    delete core;  // drains what is queued into the pipe
    core = nullptr;
    close(fds[1]);
    reader.join();
    close(fds[0]);
    std::vector<double> all;
    for (const auto& t : took) all.insert(all.end(), t.begin(), t.end());
    std::sort(all.begin(), all.end());
    double sum = 0;
    for (double v : all) sum += v;
    if (!all.empty()) {
      state.counters["mean_us"] = sum / static_cast<double>(all.size());
      state.counters["p99_us"] = all[all.size() * 99 / 100];
      state.counters["max_us"] = all.back();
    }
  }
}
BENCHMARK(BM_ConsoleSlowPipe)->Threads(2)->Iterations(3000)->UseRealTime();

// File mode: records are queued to the writer thread of access.log; the
// figure is the rate the writer sustains, since a full queue of 100 makes
// the callers wait for it.
void BM_FileRecord(benchmark::State& state) {
  static LogCore* core = nullptr;
  static std::string dir;
  if (state.thread_index() == 0) {
    char tmpl[] = "/tmp/logbench-XXXXXX";
    dir = mkdtemp(tmpl);
    CoreOptions o;
    o.colour = false;
    core = new LogCore(o);
    LogConf conf;
    conf.Mode = "file";
    conf.Encoding = "json";
    conf.Path = dir;
    conf.Level = "info";
    conf.Stat = true;
    conf.Rotation = "daily";
    if (Error e = core->Configure(conf)) state.SkipWithError(e.Text().c_str());
  }
  std::vector<LogField> fields = AccessFields();
  Caller caller{"/src/platform/pipeline/access_log.cc", 42};
  for (auto _ : state) {
    core->Write(Kind::kInfo, "[HTTP] 200 - POST /action/v1/add - 127.0.0.1:53412", &fields, &caller,
                nullptr);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    core->Close();  // the drain is part of the cost
    delete core;
    core = nullptr;
    std::string cmd = "rm -rf " + dir;
    if (system(cmd.c_str()) != 0) state.SkipWithError("cleanup failed");
  }
}
BENCHMARK(BM_FileRecord)->Threads(1)->UseRealTime();

// One operator new and delete of the given size.
void BM_NewDelete(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = ::operator new(size);
    benchmark::DoNotOptimize(p);
    ::operator delete(p);
  }
}
BENCHMARK(BM_NewDelete)->Arg(64)->Arg(1024)->Threads(1)->Threads(2);

}  // namespace
}  // namespace platform::log

BENCHMARK_MAIN();
