/*
 * Keeps a mutex-guarded list of named probes and derives readiness from their flags. AddProbe
 * hands the caller the same object the list holds, so marking it shows in later IsReady and Probes
 * calls.
 */
#include "platform/process/health.h"

#include <fmt/format.h>

#include <utility>

namespace platform::process {

std::shared_ptr<Probe> HealthRegistry::AddProbe(std::string name) {
  auto probe = std::make_shared<Probe>(std::move(name));
  std::lock_guard lock(mu_);
  probes_.push_back(probe);
  return probe;
}

bool HealthRegistry::IsReady() const {
  std::lock_guard lock(mu_);
  for (const auto& p : probes_) {
    if (!p->IsReady()) return false;
  }
  return true;
}

std::vector<ProbeState> HealthRegistry::Probes() const {
  std::lock_guard lock(mu_);
  std::vector<ProbeState> out;
  out.reserve(probes_.size());
  // The lock holds the list still, not the flags: a probe may be marked while the states are
  // copied.
  for (const auto& p : probes_) out.push_back({p->Name(), p->IsReady()});
  return out;
}

HealthRegistry& Health() {
  static HealthRegistry* registry = new HealthRegistry();  // outlives every thread at exit
  return *registry;
}

std::string RestProbeName(std::string_view host, int64_t port) {
  return fmt::format("{}-{}:{}", "rest", host, port);
}

}  // namespace platform::process
