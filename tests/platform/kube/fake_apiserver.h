// A local stand-in of the Kubernetes API server for tests: HTTPS on
// 127.0.0.1 (port 0), with a CA and certificates made in a temporary
// directory by the openssl tool. It serves one endpoints object and watch
// answers whose bytes the test sends, and records every request.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/certs.h"

namespace kubetest {

// TLS files and a token file in a temporary directory, removed at the end.
class TlsFiles {
 public:
  TlsFiles();
  TlsFiles(const TlsFiles&) = delete;
  TlsFiles& operator=(const TlsFiles&) = delete;

  bool ok() const { return ok_; }
  const std::string& dir() const { return certs_.dir(); }
  std::string ca() const { return certs_.crt("ca"); }              // the cluster CA
  std::string other_ca() const { return certs_.crt("other-ca"); }  // a CA that signed nothing here
  std::string cert() const { return certs_.crt("server"); }        // 127.0.0.1, signed by ca()
  std::string key() const { return certs_.key("server"); }
  std::string wrong_host_cert() const { return certs_.crt("wrong"); }  // 10.9.9.9, by ca()
  std::string wrong_host_key() const { return certs_.key("wrong"); }
  std::string token_file() const { return dir() + "/token"; }
  static constexpr const char* kToken = "s3cr3t-token-value-XYZ";

 private:
  testsupport::TestCerts certs_;
  bool ok_ = false;
};

class FakeApiServer {
 public:
  FakeApiServer(const std::string& cert_file, const std::string& key_file);
  ~FakeApiServer();
  FakeApiServer(const FakeApiServer&) = delete;
  FakeApiServer& operator=(const FakeApiServer&) = delete;

  int port() const;
  // The body served for GET .../endpoints/<name>; empty: a 404 Status.
  void SetObject(std::string json);
  // Bytes sent as one chunk on every open watch answer.
  void SendWatch(std::string bytes);
  // Ends every open watch answer (the last chunk).
  void EndWatches();

  int watches_started() const;
  int reads() const;
  // Every request target, and every Authorization header, in arrival order.
  std::vector<std::string> targets() const;
  std::vector<std::string> authorizations() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sets environment variables for the life of the object and puts the old
// values back afterwards. An empty value unsets.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Points the in-cluster configuration at `server` with the files of `files`.
struct ClusterEnv {
  ClusterEnv(const TlsFiles& files, int port, const std::string& ca = "");
  ScopedEnv host, port, token, ca;
};

// An endpoints object in JSON: `ready` and `not_ready` IPs in one subset
// with the port `port` (no ports when 0).
std::string EndpointsJson(const std::string& name, const std::string& rv,
                          const std::vector<std::string>& ready,
                          const std::vector<std::string>& not_ready = {}, int port = 8080);
// One watch line: {"type":..,"object":..} and "\n".
std::string WatchLine(const std::string& type, const std::string& object);

}  // namespace kubetest
