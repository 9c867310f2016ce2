// A small Kubernetes API client for use inside a cluster: it reads the
// pod's in-cluster credentials and makes GET requests and watches over
// HTTPS (Boost.Beast over OpenSSL), verifying the API server's certificate
// against the cluster CA and the server's host name or IP.
//
// In-cluster configuration, read by LoadInClusterConfig:
//   KUBERNETES_SERVICE_HOST, KUBERNETES_SERVICE_PORT  the API server (set by
//       the kubelet in every pod);
//   ACTION_K8S_TOKEN_FILE  the service-account token file, default
//       /var/run/secrets/kubernetes.io/serviceaccount/token;
//   ACTION_K8S_CA_FILE     the cluster CA bundle (PEM), default
//       /var/run/secrets/kubernetes.io/serviceaccount/ca.crt.
// The two file variables exist so tests can point at their own files.
//
// The token is a secret: it goes into the Authorization header and nowhere
// else; no error text or log record carries it. The token file is read
// again for every connection, so a rotated token is picked up.
//
// Errors: values, every text beginning with "k8s: ". Threads: a Client may
// be used from several threads at once; its coroutines run on the caller's
// executor and never block it (except GetBlocking, which runs its own
// io_context on the calling thread and is meant for start-up).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/result.h"
#include "platform/kube/endpoints.h"

namespace platform::kube {

inline constexpr const char* kTokenFileEnv = "ACTION_K8S_TOKEN_FILE";
inline constexpr const char* kCaFileEnv = "ACTION_K8S_CA_FILE";
inline constexpr const char* kDefaultTokenFile =
    "/var/run/secrets/kubernetes.io/serviceaccount/token";
inline constexpr const char* kDefaultCaFile =
    "/var/run/secrets/kubernetes.io/serviceaccount/ca.crt";

struct InClusterConfig {
  std::string host;  // an IP literal or a DNS name, without brackets
  std::string port;
  std::string token_file;
  std::string ca_file;
};

// The configuration from the environment. Errors: not inside a cluster
// (either service variable missing or empty), a token file that cannot be
// read or is empty.
Result<InClusterConfig> LoadInClusterConfig();

struct ClientOptions {
  // Limit of connecting, the TLS handshake and one whole GET.
  std::chrono::milliseconds request_timeout{10000};
  // Beast's limits, set explicitly (its defaults are 8 KiB and 1 MiB).
  uint32_t max_header_bytes = 64 << 10;
  uint64_t max_body_bytes = 16 << 20;
  // A watch answer may stream this much before the watch is started again.
  uint64_t max_watch_bytes = uint64_t{1} << 30;
  size_t max_line_bytes = kMaxWatchLine;
};

class Client {
 public:
  // Loads the CA bundle. Errors: a CA file that cannot be read or holds no
  // usable certificate, a token file that cannot be read.
  static Result<std::unique_ptr<Client>> New(InClusterConfig config, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // GET `path` (with its query); the body of a 200 answer. Errors: the
  // connection or TLS handshake failed (certificate problems named), the
  // time limit passed, any other status ("k8s: GET <path>: 404 Not Found:
  // <the Status message>").
  boost::asio::awaitable<Result<std::string>> Get(std::string path);

  // The same, run to its end on a private io_context on the calling thread.
  Result<std::string> GetBlocking(std::string path);

  // GETs a watch `path` and hands every line of the streamed answer to
  // `on_line` until the server ends the answer or `until` passes; both are
  // a normal end (no error). Errors: as Get, a line over the limit, an
  // unfinished last line when the answer ends, `on_line`'s own error (which
  // stops the watch).
  using LineHandler = std::function<Error(std::string_view line)>;
  boost::asio::awaitable<Error> Watch(std::string path, std::chrono::steady_clock::time_point until,
                                      LineHandler on_line);

  // "https://host:port", for messages.
  std::string BaseUrl() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::kube
