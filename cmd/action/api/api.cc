#include "cmd/action/api/api.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/action/api/diagnostics.h"
#include "cmd/action/api/internal/config/config.h"
#include "cmd/action/api/internal/handler/routes.h"
#include "cmd/action/api/internal/svc/servicecontext.h"
#include "cmd/action/api/pipeline_settings.h"
#include "platform/log/log.h"
#include "platform/pipeline/chain.h"
#include "platform/process/cgroup.h"
#include "platform/process/cpu.h"
#include "platform/process/health.h"
#include "platform/process/hooks.h"
#include "platform/process/signals.h"
#include "platform/process/thread_dump.h"
#include "platform/trace/agent.h"

namespace api {

namespace {

constexpr std::string_view kDefaultConfigFile = "etc/action-api.yaml";
// What the end of the process waits for queued spans, at most.
constexpr std::chrono::milliseconds kTraceFlushLimit{500};

// Ends the process without running static destructors: background threads
// (signal watcher, CPU sampler) are still running and own process-wide state.
[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  _exit(status);
}

void PrintUsage(FILE* out, std::string_view program) {
  std::string text =
      fmt::format("Usage of {}:\n  -f string\n    \tthe config file (default \"{}\")\n", program,
                  kDefaultConfigFile);
  std::fputs(text.c_str(), out);
}

// The single-dash option syntax: -f value, -f=value, --f value; -h and -help
// print the usage. Parsing stops at the first argument that is not an option
// or after "--".
struct CommandLine {
  std::string config_file{kDefaultConfigFile};
};

CommandLine ParseCommandLine(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "action-api";
  if (auto slash = program.rfind('/'); slash != std::string::npos) program.erase(0, slash + 1);
  CommandLine cl;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      PrintUsage(stderr, program);
      Exit(0);
    }
    if (name != "f") {
      std::fprintf(stderr, "flag provided but not defined: -%.*s\n", static_cast<int>(name.size()),
                   name.data());
      PrintUsage(stderr, program);
      Exit(2);
    }
    if (!value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: -f\n");
        PrintUsage(stderr, program);
        Exit(2);
      }
      value = argv[++i];
    }
    cl.config_file = std::string(*value);
  }
  return cl;
}

// Process-wide set-up from the service section, in its fixed order. Values
// derived from other keys (the log's service name, the telemetry name) were
// filled in when the configuration was loaded.
void SetUpService(const config::ServiceConf& service) {
  if (platform::Error err = platform::log::SetUp(service.Log)) {
    platform::log::Fatal(err.Text());
  }
  if (SwitchesOffShedding(service.Mode)) {
    // Load shedding reads the same mode when the pipeline is built.
    platform::log::DisableAlerts();
  }
  SetUpDiagnostics(service);
}

// A start failure after the log is set up: the log gets the error first, then
// standard error, and the process ends with status 2.
[[noreturn]] void FailServing(const platform::Error& err) {
  platform::log::Err(err.Text());
  platform::log::Close();
  platform::log::PrintError(err.Text());
  Exit(2);
}

}  // namespace

int Run(int argc, char** argv, const ExtraRoutes& extra_routes) {
  // Before anything else: the watcher must exist before any other thread so
  // that every later thread inherits the blocked signals.
  if (platform::Error err = platform::process::StartSignalWatcher()) {
    platform::log::PrintError(err.Text());
    Exit(1);
  }
  platform::process::StartCpuSampler();

  CommandLine cl = ParseCommandLine(argc, argv);
  platform::process::SetUsr1Handler(
      [base = platform::process::ProgramBaseName(argc > 0 ? argv[0] : "")] {
        platform::process::DumpThreadsOnSignal(base);
      });

  platform::Result<std::shared_ptr<const config::Config>> loaded = config::Load(cl.config_file);
  if (!loaded.ok()) {
    platform::log::PrintError("error: config file " + cl.config_file + ", " +
                              loaded.error().Text());
    Exit(1);
  }
  const std::shared_ptr<const config::Config> c = std::move(loaded).value();

  SetUpService(c->Rest.Service);
  const auto& rest = c->Rest;
  platform::http::ServerOptions options;
  options.host = rest.Host;
  options.port = rest.Port;  // the listener refuses what is not a port number
  options.cert_file = rest.CertFile;
  options.key_file = rest.KeyFile;
  options.timeout_ms = rest.Timeout;
  options.threads = platform::process::LoopThreadCount();
  platform::http::Server server(options);
  platform::pipeline::Install(server, PipelineSettings(*c));

  auto service_context = svc::NewServiceContext(*c);
  handler::RegisterHandlers(server, service_context);
  if (extra_routes) extra_routes(server);

  auto probe =
      platform::process::Health().AddProbe(platform::process::RestProbeName(rest.Host, rest.Port));
  probe->MarkReady();
  platform::process::HookWaiter drained = platform::process::AddDrainHook([&server, probe] {
    probe->MarkNotReady();
    server.Shutdown();
  });

  std::string start_line = fmt::format("Starting server at {}:{}...\n", rest.Host, rest.Port);
  bool start_line_written = false;
  auto write_start_line = [&start_line, &start_line_written] {
    // Written directly, not through the logger.
    // A closed standard output must not stop the service from serving.
    [[maybe_unused]] ssize_t n = write(STDOUT_FILENO, start_line.data(), start_line.size());
    start_line_written = true;
  };
  // On success the line comes once the port listens, before the first
  // connection is accepted, so a client that waits for it cannot be refused.
  platform::Error err = server.Start(write_start_line);
  if (err) {
    // The start is announced before the reason it failed.
    if (!start_line_written) write_start_line();
    FailServing(err);
  }

  drained.Wait();
  // The shutdown hooks run a second after the signal, and a stop that drains
  // sooner ends the process first: the spans of the last requests go out
  // here instead.
  platform::trace::FlushBeforeExit(kTraceFlushLimit);
  platform::log::Close();
  Exit(0);
}

}  // namespace api
