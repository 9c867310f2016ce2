#include "platform/discovery/p2c.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "platform/log/log.h"

namespace platform::discovery {

Outcome OutcomeOfStatus(int code) {
  return IsServerFailureCode(code) ? Outcome::kFailed : Outcome::kAccepted;
}

// Per-server state. Zero latency means no call has finished yet.
struct P2cPicker::Node {
  std::atomic<int64_t> inflight{0};
  std::atomic<int64_t> lag{0};
  std::atomic<int64_t> success{kInitSuccess};
  std::atomic<int64_t> last_finish{0};
  std::atomic<int64_t> last_pick{0};
  std::atomic<int64_t> requests{0};
};

P2cPicker::P2cPicker(std::vector<Server> ready, PickerOptions options)
    : servers_(std::move(ready)),
      nodes_(std::make_unique<Node[]>(servers_.size())),
      options_(std::move(options)) {
  if (!options_.now) {
    options_.now = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
  if (!options_.random) {
    options_.random = [g = std::mt19937_64(std::random_device{}())]() mutable { return g(); };
  }
  if (!options_.stat) {
    options_.stat = [](std::string_view content) { log::Stat(content); };
  }
  // Every server counts as chosen now, so none is forced before it has had
  // a second's chance, and the first record comes a full interval later.
  const int64_t now = options_.now();
  for (size_t i = 0; i < servers_.size(); ++i) {
    nodes_[i].last_finish.store(now, std::memory_order_relaxed);
    nodes_[i].last_pick.store(now, std::memory_order_relaxed);
  }
  last_stat_.store(now, std::memory_order_relaxed);
}

P2cPicker::~P2cPicker() = default;

int64_t P2cPicker::Load(const Node& n, int64_t now) {
  const int64_t active = std::max(n.last_pick.load(std::memory_order_relaxed),
                                  n.last_finish.load(std::memory_order_relaxed));
  const int64_t idle = std::max<int64_t>(0, now - active);
  // Untried (0) stays 0: the server is tried first. A figure left unrenewed
  // fades so the server is tried again.
  const double lag = static_cast<double>(n.lag.load(std::memory_order_relaxed)) *
                     std::exp(-static_cast<double>(idle) / static_cast<double>(kIdleNs));
  const int64_t inflight = std::max<int64_t>(0, n.inflight.load(std::memory_order_relaxed));
  // The root keeps latency from drowning out the calls in flight.
  const auto root = static_cast<int64_t>(std::sqrt(lag / 1000));
  return (root + 1) * (inflight + 1);
}

bool P2cPicker::Healthy(const Node& n) {
  return n.success.load(std::memory_order_relaxed) > kHealthySuccess;
}

std::optional<Picked> P2cPicker::Pick() {
  const size_t n = servers_.size();
  if (n == 0) return std::nullopt;
  size_t chosen = 0;
  if (n == 1) {
    nodes_[0].last_pick.store(options_.now(), std::memory_order_relaxed);
  } else {
    std::lock_guard lock(mu_);
    const int64_t now = options_.now();
    size_t a = 0, b = 1;
    for (int draw = 0; draw < kPairDraws; ++draw) {
      a = options_.random() % n;
      b = options_.random() % (n - 1);
      if (b >= a) ++b;
      if (Healthy(nodes_[a]) && Healthy(nodes_[b])) break;
    }
    size_t other = b;
    chosen = a;
    if (Load(nodes_[b], now) < Load(nodes_[a], now)) std::swap(chosen, other);
    if (now - nodes_[other].last_pick.load(std::memory_order_relaxed) > kForcePickNs) {
      chosen = other;
    }
    nodes_[chosen].last_pick.store(now, std::memory_order_relaxed);
  }
  nodes_[chosen].inflight.fetch_add(1, std::memory_order_relaxed);
  nodes_[chosen].requests.fetch_add(1, std::memory_order_relaxed);
  return Picked{chosen, servers_[chosen].handle};
}

void P2cPicker::Done(size_t slot, Outcome outcome, std::chrono::nanoseconds latency) {
  if (slot >= servers_.size()) return;
  Node& node = nodes_[slot];
  node.inflight.fetch_sub(1, std::memory_order_relaxed);
  const int64_t now = options_.now();
  const int64_t elapsed =
      std::max<int64_t>(0, now - node.last_finish.exchange(now, std::memory_order_relaxed));

  // Clamped so the averages stay far from the int64 range.
  int64_t lat = std::clamp<int64_t>(latency.count(), 1, kMaxLatencyNs);
  if (outcome == Outcome::kFailed) lat = std::max(lat, kPenaltyNs);
  // Concurrent finishes may overwrite each other's fold; the averages stay
  // averages, and no lock is taken on this path.
  const int64_t old_lag = node.lag.load(std::memory_order_relaxed);
  // Weight of what came before: the longer the server was quiet, the less;
  // never so much that a call in a fast stream is lost. The first answer
  // stands alone in both averages.
  const double keep =
      old_lag == 0
          ? 0.0
          : std::min(std::exp(-static_cast<double>(elapsed) / static_cast<double>(kDecayNs)),
                     1.0 - kMinWeight);
  node.lag.store(std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(old_lag) * keep +
                                                           static_cast<double>(lat) * (1 - keep))),
                 std::memory_order_relaxed);
  const int64_t old_success = node.success.load(std::memory_order_relaxed);
  const double sample = outcome == Outcome::kAccepted ? 1000.0 : 0.0;
  node.success.store(std::llround(static_cast<double>(old_success) * keep + sample * (1 - keep)),
                     std::memory_order_relaxed);

  MaybeWriteStat(now);
}

void P2cPicker::MaybeWriteStat(int64_t now) {
  int64_t last = last_stat_.load(std::memory_order_relaxed);
  if (now - last < kStatIntervalNs) return;
  // Exactly one finishing call wins the interval.
  if (!last_stat_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  std::string content = "p2c - ";
  for (size_t i = 0; i < servers_.size(); ++i) {
    if (i > 0) content += "; ";
    fmt::format_to(std::back_inserter(content), "conn: {}, load: {}, reqs: {}", servers_[i].address,
                   Load(nodes_[i], now), nodes_[i].requests.exchange(0, std::memory_order_relaxed));
  }
  options_.stat(content);
}

ServerState P2cPicker::State(size_t slot) const {
  const Node& n = nodes_[slot];
  return ServerState{n.inflight.load(), n.lag.load(), n.success.load(), Load(n, options_.now()),
                     n.requests.load()};
}

}  // namespace platform::discovery
