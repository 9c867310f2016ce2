// The "k8s" source: k8s://namespace/service[:port] names the ready
// addresses of a Kubernetes service's endpoints object, read once at start
// and then watched (with a full re-read every resync period).
//
// The process must run inside the cluster: see platform/kube/client.h for
// the environment it reads (KUBERNETES_SERVICE_HOST/PORT, and the token and
// CA files, ACTION_K8S_TOKEN_FILE / ACTION_K8S_CA_FILE for tests).
//
// Errors: construction fails (a value) on a bad target, outside a cluster,
// on an unreadable token or CA file, or when the endpoints object cannot be
// read (or, with no port in the target, gives none). Later failures are log
// records; the watch starts again after a back-off and nothing is retried
// by the caller.
//
// Threads: the watch runs on the source's own thread and io_context, never
// on the caller's event loop. Destroying the source stops that thread
// promptly (its pending socket operations are abandoned and the socket
// closed) and joins it; the listener is not called afterwards.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/core/result.h"
#include "platform/discovery/source.h"
#include "platform/kube/client.h"

namespace platform::discovery {

// A "k8s" target taken apart. `port` is 0 when the target gives none.
struct K8sTarget {
  std::string ns;       // "default" when the target leaves it empty
  std::string service;  // never empty
  int port = 0;
  bool operator==(const K8sTarget&) const = default;
};

// The namespace is the authority; the endpoint, slashes trimmed, is
// service[:port]. A port that is not a number gives the number parser's
// error, e.g. `strconv.Atoi: parsing "x": invalid syntax`; a number outside
// 1..65535 and an empty service name are errors too.
Result<K8sTarget> ParseK8sTarget(const ParsedTarget& target);

struct K8sOptions {
  // Every period the watch is ended and the object read again.
  std::chrono::milliseconds resync_period{std::chrono::minutes(5)};
  // Wait after a failed read or watch, doubled per failure up to the maximum.
  std::chrono::milliseconds first_backoff{std::chrono::seconds(1)};
  std::chrono::milliseconds max_backoff{std::chrono::seconds(30)};
  kube::ClientOptions client;
};

// The source of one "k8s" target; the registry's factory calls it with the
// default options.
Result<std::unique_ptr<AddressSource>> NewK8sSource(const ParsedTarget& target,
                                                    AddressListener& listener,
                                                    const K8sOptions& options = {});

}  // namespace platform::discovery
