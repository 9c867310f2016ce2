/*
 * Runs a small HTTP listener that serves the default registry and a JSON document of process
 * figures. StartAgent passes a once-only flag, switches collection on, adds its routes to a side
 * server and hands that server to a detached thread. The handlers build the whole body on each
 * request, so an answer shows the values of that moment. The dev server is built from the same
 * handler and server helpers.
 */
#include "platform/metrics/agent.h"

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/http/server.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"
#include "platform/metrics/internal/handlers.h"
#include "platform/metrics/metrics.h"
#include "platform/process/cpu.h"

namespace platform::metrics {

namespace {

// Never reset, so a listener that failed is not started again by a later call.
std::atomic<bool> g_started{false};

// The command line as the kernel keeps it: arguments separated by NUL bytes.
std::vector<std::string> CommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  // "a\0b\0" gives "a" and "b". An empty argument between two NULs is kept, and a file that can't
  // be opened gives an empty list.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return args;
}

http::Handler VarsHandler() {
  return [](http::Request&, http::ResponseWriter& w) -> http::asio::awaitable<void> {
    std::string body = DebugVars();
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    co_await w.Write(body);
  };
}

}  // namespace

http::Handler MetricsHandler() {
  return [](http::Request&, http::ResponseWriter& w) -> http::asio::awaitable<void> {
    std::string body = DefaultRegistry().Expose();
    w.Header().Set("Content-Type", std::string(kContentType));
    co_await w.Write(body);
  };
}

std::string DebugVars() {
  // The counter is shared by all calls, so the mutex covers its use; the text is built from the
  // copy in mem after the lock is released.
  static std::mutex mu;
  static process::TotalAllocTracker counter;
  process::MemoryFigures mem;
  {
    std::lock_guard<std::mutex> lock(mu);
    mem = process::ReadMemoryFigures(counter);
  }
  std::string out = "{\n\"cmdline\": ";
  json::Writer w(out);
  w.BeginArray();
  for (const std::string& arg : CommandLine()) w.String(arg);
  w.EndArray();
  out += fmt::format(
      ",\n\"memstats\": {{\"Alloc\":{},\"TotalAlloc\":{},\"Sys\":{},\"NumGC\":{}}}\n}}\n",
      mem.alloc, mem.total_alloc, mem.sys, mem.num_gc);
  return out;
}

void StartAgent(const AgentOptions& options) {
  // exchange sets the flag and returns its old value in one atomic step, so of two racing callers
  // just one goes on.
  if (g_started.exchange(true)) return;
  EnableCollection();
  std::string addr = fmt::format("{}:{}", options.host, options.port);
  log::Infof("Starting prometheus agent at {}", addr);

  auto server = SideServer(options.host, options.port);
  // Both routes are in place before the serving thread exists, so nothing here changes the server
  // while it runs.
  server->AddRoute("GET", options.path, MetricsHandler());
  server->AddRoute("GET", "/debug/vars", VarsHandler());
  ServeInBackground(std::move(server));
}

std::shared_ptr<http::Server> SideServer(const std::string& host, int64_t port) {
  http::ServerOptions so;
  so.host = host;
  so.port = port;
  so.threads = 1;
  return std::make_shared<http::Server>(so);
}

void ServeInBackground(std::shared_ptr<http::Server> server) {
  // The listener runs for the life of the process; its thread owns it.
  std::thread([server] {
    if (Error err = server->Start()) log::Err(err.Text());
  }).detach();
}

}  // namespace platform::metrics
