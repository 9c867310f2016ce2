// action-rpc: the action service program.
//
//   action-rpc [-f config-file]   (default etc/action-rpc.yaml)
//
// Serves until SIGTERM or SIGINT, then stops taking calls, gives those in
// flight half a second, cancels the rest and ends.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/action/rpc/server/config.h"
#include "cmd/action/rpc/server/service.h"
#include "platform/log/log.h"
#include "platform/process/cgroup.h"

namespace {

constexpr std::string_view kDefaultConfigFile = "etc/action-rpc.yaml";

// Ends without static destructors: grpc's and the pool's threads still run.
[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  _exit(status);
}

[[noreturn]] void Usage(int status) {
  std::fprintf(stderr, "Usage: action-rpc [-f config-file]  (default %s)\n",
               std::string(kDefaultConfigFile).c_str());
  Exit(status);
}

std::string ConfigFile(int argc, char** argv) {
  std::string file(kDefaultConfigFile);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "-help" || arg == "--help") Usage(0);
    if (arg == "-f" || arg == "--f") {
      if (i + 1 >= argc) Usage(2);
      file = argv[++i];
    } else if (arg.starts_with("-f=")) {
      file = std::string(arg.substr(3));
    } else {
      std::fprintf(stderr, "flag provided but not defined: %s\n", argv[i]);
      Usage(2);
    }
  }
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every later thread (grpc's, the
  // pool's, the log's) inherits the mask and only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const std::string file = ConfigFile(argc, argv);
  auto loaded = actionserver::LoadConfig(file);
  if (!loaded.ok()) {
    platform::log::PrintError("error: config file " + file + ", " + loaded.error().Text());
    Exit(1);
  }
  const std::shared_ptr<const actionserver::RpcServerConf> conf = std::move(loaded).value();
  if (platform::Error err = platform::log::SetUp(conf->Log)) platform::log::Fatal(err.Text());
  if (conf->Etcd) {
    platform::log::Infof("Etcd section read (key {}); this build does not register in etcd",
                         conf->Etcd->Key);
  }

  auto server = actionserver::Server::Start(*conf, platform::process::LoopThreadCount());
  if (!server.ok()) {
    platform::log::Err(server.error().Text());
    platform::log::Close();
    platform::log::PrintError(server.error().Text());
    Exit(2);
  }
  platform::log::Infof("Starting rpc server at {}...", conf->ListenOn);

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  platform::log::Infof("Got signal {}, shutting down...", sig == SIGINT ? "SIGINT" : "SIGTERM");
  (*server)->Shutdown(std::chrono::milliseconds(500));
  platform::log::Close();
  Exit(0);
}
