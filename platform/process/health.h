// The health registry: named readiness probes. The process is ready when every
// probe is ready, and when there is none.
//
// Thread-safety: the registry has one lock; probes are shared handles whose
// flag is an atomic, so marking never waits for a reader of the registry.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::process {

class Probe {
 public:
  explicit Probe(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  void MarkReady() { ready_.store(true, std::memory_order_release); }
  void MarkNotReady() { ready_.store(false, std::memory_order_release); }
  bool IsReady() const { return ready_.load(std::memory_order_acquire); }

 private:
  const std::string name_;
  std::atomic<bool> ready_{false};  // a new probe is not ready until marked
};

struct ProbeState {
  std::string name;
  bool ready = false;
  bool operator==(const ProbeState&) const = default;
};

class HealthRegistry {
 public:
  // Adds a probe (not ready) and returns it; the registry keeps it for good.
  std::shared_ptr<Probe> AddProbe(std::string name);
  bool IsReady() const;
  // Every probe in the order of adding.
  std::vector<ProbeState> Probes() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Probe>> probes_;
};

// The process-wide registry.
HealthRegistry& Health();

// The name of the HTTP server's probe: "rest-<host>:<port>".
std::string RestProbeName(std::string_view host, int64_t port);

}  // namespace platform::process
