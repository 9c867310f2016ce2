// action-rpc: the action service program.
//
//   action-rpc [-f config-file]   (default etc/action-rpc.yaml)
//
// With an Etcd section it registers its address there once it listens.
// Serves until SIGTERM or SIGINT; then it revokes its registration, so that
// callers move away, waits kDrainAfterRevoke for them to have done so, stops
// taking calls, gives those in flight half a second, cancels the rest and
// ends.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/action/rpc/server/config.h"
#include "cmd/action/rpc/server/service.h"
#include "platform/etcd/auth.h"
#include "platform/etcd/registration.h"
#include "platform/log/log.h"
#include "platform/process/cgroup.h"
#include "platform/rpc/call.h"

namespace {

constexpr std::string_view kDefaultConfigFile = "etc/action-rpc.yaml";
// Callers follow a revoked registration within milliseconds on loopback;
// this leaves room for a loaded machine before the listener closes.
constexpr auto kDrainAfterRevoke = std::chrono::milliseconds(500);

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
  // protobuf's complaint about a request that does not decode, and grpc's own
  // errors, become records of ours rather than lines on standard error.
  platform::rpc::InstallLibraryLogs();
  std::string advertised;
  if (conf->Etcd) {
    const actionserver::EtcdConf& e = *conf->Etcd;
    auto address = actionserver::AdvertisedAddress(*conf);
    platform::Error err = address.ok() ? platform::Error() : address.error();
    if (!err) {
      advertised = *address;
      err = platform::etcd::RegisterCluster(
          {e.Hosts, e.User, e.Pass, e.CertFile, e.CertKeyFile, e.CACertFile, e.InsecureSkipVerify});
    }
    if (err) {
      platform::log::PrintError("error: config file " + file + ", Etcd: " + err.Text());
      Exit(1);
    }
  }

  auto server = actionserver::Server::Start(*conf, platform::process::LoopThreadCount());
  if (!server.ok()) {
    platform::log::Err(server.error().Text());
    platform::log::Close();
    platform::log::PrintError(server.error().Text());
    Exit(2);
  }
  // Registered only once it listens, so that no caller is sent here early.
  std::unique_ptr<platform::etcd::Registration> registration;
  if (conf->Etcd) {
    auto reg = platform::etcd::Registration::Start(
        {conf->Etcd->Hosts, conf->Etcd->Key, advertised, std::chrono::seconds(10)});
    if (!reg.ok()) {
      platform::log::Fatal("etcd registration of " + advertised + " under " + conf->Etcd->Key +
                           " failed: " + reg.error().Text());
    }
    registration = std::move(reg).value();
  }
  platform::log::Infof("Starting rpc server at {}...", conf->ListenOn);

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  platform::log::Infof("Got signal {}, shutting down...", sig == SIGINT ? "SIGINT" : "SIGTERM");
  if (registration) {
    registration->Stop(std::chrono::seconds(1));
    std::this_thread::sleep_for(kDrainAfterRevoke);
  }
  (*server)->Shutdown(std::chrono::milliseconds(500));
  platform::log::Close();
  Exit(0);
}
