// The account and TLS settings registered for etcd clusters, kept by cluster
// identity (the endpoints sorted and joined with ","), so one registration
// serves every target that names the same hosts in any order. The client
// registers them at construction; discovery reads them when it connects.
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

namespace platform::rpc {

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

// Loads a PEM certificate and its key (checked to belong together) and a CA
// file (at least one PEM certificate). Errors name the file and the problem.
Result<EtcdTls> LoadEtcdTls(const std::string& cert_file, const std::string& key_file,
                            const std::string& ca_file, bool insecure_skip_verify);

}  // namespace platform::rpc
