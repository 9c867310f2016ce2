// A real etcd server for tests and local runs: one member on two free
// loopback ports (clients and peers), its data in a directory of its own.
// Stop and Restart keep the data and the ports, so a test can take the
// server away under a running client and bring it back. The server is
// killed when the object dies; a fresh temporary directory is removed then,
// a given data directory is kept.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

// Client TLS: the server's certificate and key, the authority its clients'
// certificates must come from, and the client pair etcdctl uses.
struct EtcdTlsFiles {
  std::string ca, cert, key, client_cert, client_key;
};

struct EtcdOptions {
  std::string data_dir;                 // empty: a fresh temporary directory
  std::vector<std::string> extra_args;  // more etcd flags
  EtcdTlsFiles tls;                     // empty ca: clients speak plain HTTP/2
};

class Etcd {
 public:
  // Starts the server and waits until it serves; nullptr and `error` filled
  // on failure.
  static std::unique_ptr<Etcd> Start(const EtcdOptions& options, std::string* error);
  ~Etcd();

  int port() const { return client_port_; }
  // "127.0.0.1:<client port>".
  std::string endpoint() const;
  bool running() const { return server_ != nullptr; }
  pid_t pid() const { return server_ ? server_->pid() : -1; }

  // Stops the server: SIGTERM and a wait, or SIGKILL with `kill`.
  void Stop(bool kill = false);
  // Starts it again on the same data and ports; false and `error` filled
  // when it does not serve.
  bool Restart(std::string* error);

  // Runs etcdctl against this server (with `user` as "name:password" when
  // not empty); true when it exits 0. `out` gets its standard output.
  bool Ctl(const std::vector<std::string>& args, std::string* out = nullptr,
           const std::string& user = "") const;

 private:
  Etcd() = default;
  bool Launch(std::string* error);

  EtcdOptions options_;
  std::string base_dir_;
  bool remove_base_ = false;
  std::string data_dir_;
  int client_port_ = 0;
  int peer_port_ = 0;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace testsupport
