/*
 * Runs a single-member etcd as a child process and drives it with etcdctl. Start picks the
 * directory and ports, then Launch builds the command line and waits for readiness; Restart reuses
 * Launch with the same values, which is why they live in the object. server_ is set only once the
 * server is serving, and Stop clears it, so it doubles as the running state.
 */
#include "tests/support/etcd.h"

#include <signal.h>

#include <filesystem>

namespace testsupport {
namespace {

// Ends the server with the test binary, even when that one dies first.
constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kEtcd = "/usr/bin/etcd";
constexpr const char* kEtcdctl = "/usr/bin/etcdctl";

std::string Url(int port, bool tls = false) {
  return (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port);
}

}  // namespace

std::unique_ptr<Etcd> Etcd::Start(const EtcdOptions& options, std::string* error) {
  std::unique_ptr<Etcd> e(new Etcd());
  e->options_ = options;
  e->base_dir_ = MakeTempDir("etcd");
  e->remove_base_ = true;
  // A given directory lies outside base_dir_, the only tree the destructor removes, and so
  // survives.
  e->data_dir_ = options.data_dir.empty() ? e->base_dir_ + "/data" : options.data_dir;
  // Ports found free may be taken before etcd binds them: try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    e->client_port_ = FreePort();
    // The first port is not bound yet, so FreePort may return it again; etcd needs two different
    // ones.
    do {
      e->peer_port_ = FreePort();
    } while (e->peer_port_ == e->client_port_);
    if (e->Launch(error)) return e;
    // Only a port clash is worth another attempt with new ports; other failures are returned at
    // once.
    if (error->find("address already in use") == std::string::npos) return nullptr;
  }
  return nullptr;
}

bool Etcd::Launch(std::string* error) {
  const EtcdTlsFiles& tls = options_.tls;
  // The authority file alone switches client TLS on. The peer URLs stay plain HTTP either way.
  const bool secure = !tls.ca.empty();
  std::vector<std::string> args = {"--pdeathsig",
                                   "KILL",
                                   "--",
                                   kEtcd,
                                   "--name=test",
                                   "--data-dir=" + data_dir_,
                                   "--listen-client-urls=" + Url(client_port_, secure),
                                   "--advertise-client-urls=" + Url(client_port_, secure),
                                   "--listen-peer-urls=" + Url(peer_port_),
                                   "--initial-advertise-peer-urls=" + Url(peer_port_),
                                   "--initial-cluster=test=" + Url(peer_port_),
                                   "--logger=zap",
                                   "--log-outputs=stderr"};
  if (secure) {
    args.insert(args.end(), {"--cert-file=" + tls.cert, "--key-file=" + tls.key,
                             "--trusted-ca-file=" + tls.ca, "--client-cert-auth"});
  }
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  auto server = std::make_unique<ChildProcess>(kSetpriv, args);
  bool up = WaitUntil(
      [&] {
        // An early exit ends the wait too, so a bad flag does not cost the full 30 seconds. `up`
        // is then true as well, hence the exited() check below.
        if (server->WaitExit(std::chrono::milliseconds(0))) return true;
        // etcd says so once it has a leader and takes client requests.
        return server->Stderr().find("serving client traffic") != std::string::npos;
      },
      std::chrono::seconds(30));
  if (up && !server->exited()) {
    server_ = std::move(server);
    return true;
  }
  *error = "etcd did not start: " + server->Stderr();
  // Needed for the timeout case, where the process is still alive and would hold its ports and
  // data directory.
  server->Signal(SIGKILL);
  server->WaitExit(std::chrono::seconds(10));
  return false;
}

Etcd::~Etcd() {
  // The server must be gone before its directory is removed, or it could still be writing there.
  Stop(true);
  if (remove_base_) {
    std::error_code ec;
    std::filesystem::remove_all(base_dir_, ec);
  }
}

std::string Etcd::endpoint() const { return "127.0.0.1:" + std::to_string(client_port_); }

void Etcd::Stop(bool kill) {
  // Makes a repeated Stop harmless: Restart and the destructor call it whether or not the server
  // runs.
  if (!server_) return;
  server_->Signal(kill ? SIGKILL : SIGTERM);
  // A server that ignores SIGTERM for ten seconds is killed, so its ports and data are free for a
  // restart.
  if (!server_->WaitExit(std::chrono::seconds(10))) {
    server_->Signal(SIGKILL);
    server_->WaitExit(std::chrono::seconds(10));
  }
  server_.reset();
}

bool Etcd::Restart(std::string* error) {
  Stop();
  // The ports were just released; another test may take one first, which
  // fails the restart rather than moving the server elsewhere.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (Launch(error)) return true;
    if (error->find("address already in use") == std::string::npos) return false;
    // The condition is never true, so this is just a 100 ms pause for the port to come free.
    WaitUntil([] { return false; }, std::chrono::milliseconds(100));
  }
  return false;
}

bool Etcd::Ctl(const std::vector<std::string>& args, std::string* out,
               const std::string& user) const {
  std::vector<std::string> all = {"--endpoints=" + endpoint(), "--dial-timeout=5s",
                                  "--command-timeout=10s"};
  if (!user.empty()) all.push_back("--user=" + user);
  // The server demands client certificates whenever it runs with TLS, so etcdctl must present its
  // own pair.
  if (const EtcdTlsFiles& tls = options_.tls; !tls.ca.empty()) {
    all.insert(all.end(),
               {"--cacert=" + tls.ca, "--cert=" + tls.client_cert, "--key=" + tls.client_key});
  }
  all.insert(all.end(), args.begin(), args.end());
  ChildProcess ctl(kEtcdctl, all, "", {{"ETCDCTL_API", "3"}});
  bool ok = ctl.WaitExit(std::chrono::seconds(30)) && ctl.exit_code() == 0;
  // On failure the error output is appended, so a test can print or inspect the reason.
  if (out != nullptr) *out = ctl.Stdout() + (ok ? "" : ctl.Stderr());
  return ok;
}

}  // namespace testsupport
