// The account and TLS settings registered for etcd clusters, kept by cluster
// identity (the endpoints sorted and joined with ","), so one registration
// serves every target that names the same hosts in any order. The client
// and the action service register them at start (RegisterCluster); the etcd
// client reads them when it connects.
//
// Secrets live here only in memory; nothing in this file logs them.
// Thread-safety: every function may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/result.h"

namespace platform::etcd {

struct EtcdAccount {
  std::string user;
  std::string pass;
};

struct EtcdTls {
  std::string cert_pem;  // the client certificate
  std::string key_pem;   // its private key
  std::string ca_pem;    // the trusted roots
  bool insecure_skip_verify = false;
};

// The identity of a set of etcd endpoints.
std::string EtcdClusterId(std::vector<std::string> hosts);

void RegisterEtcdAccount(const std::vector<std::string>& hosts, EtcdAccount account);
void RegisterEtcdTls(const std::vector<std::string>& hosts, EtcdTls tls);
std::optional<EtcdAccount> FindEtcdAccount(std::string_view cluster_id);
std::optional<EtcdTls> FindEtcdTls(std::string_view cluster_id);

// What a configuration says about one cluster.
struct ClusterSettings {
  std::vector<std::string> hosts;
  std::string user;
  std::string pass;
  std::string cert_file;
  std::string cert_key_file;
  std::string ca_cert_file;
  bool insecure_skip_verify = false;
};

// Registers the account when `user` and `pass` are both set, and TLS when
// the three files are all named (loading them; their errors come back).
Error RegisterCluster(const ClusterSettings& settings);

// Loads a PEM certificate and its key (checked to belong together) and a CA
// file (at least one PEM certificate). Errors name the file and the problem.
Result<EtcdTls> LoadEtcdTls(const std::string& cert_file, const std::string& key_file,
                            const std::string& ca_file, bool insecure_skip_verify);

}  // namespace platform::etcd
