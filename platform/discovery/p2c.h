// The p2c_ewma picker: chooses one ready server for each call and learns from
// how the call went.
//
// Use: Pick() a server, make the call, then Done() with the picked slot, the
// outcome and the call's latency, exactly once per successful Pick(). A
// picker belongs to one set of ready servers; when that set changes, make a
// new picker (fresh state, a statistics clock of its own) and drop the old
// one once its calls have finished.
//
// Servers are opaque handles the picker never dereferences and does not own
// (an index, or a pointer to a connection the caller keeps alive).
//
// Thread-safety: every member is safe to call from any thread. Pick() draws
// under the picker's lock; Done() updates the server's state with atomic
// operations and takes no lock. Neither allocates, except the Done() that
// writes the statistics record (at most once a minute).
//
// Errors: Pick() on an empty set returns nullopt; the caller waits for the
// next set of ready servers. Nothing else fails.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::discovery {

// How a finished call went, as the balancer judges it.
enum class Outcome : uint8_t { kAccepted, kFailed };

// A gRPC status code's outcome: the codes of IsServerFailureCode are
// failures; every other code, including errors that are not statuses, is
// accepted.
Outcome OutcomeOfStatus(int code);

// One ready server: its opaque handle and its address for the statistics.
struct Server {
  void* handle = nullptr;
  std::string address;
};

// What Pick() chose: the slot to hand back to Done(), and the server.
struct Picked {
  size_t slot = 0;
  void* handle = nullptr;
};

// Injectable time and randomness, so the picker is testable without waiting.
// `now` and `stat` are called from any thread that picks or finishes a call.
struct PickerOptions {
  // Monotonic time in nanoseconds; default: the steady clock.
  std::function<int64_t()> now;
  // Uniform 64-bit draws, called under the picker's lock; default: a
  // generator seeded from the system.
  std::function<uint64_t()> random;
  // Receives each statistics record's content; default: the log's stat record.
  std::function<void(std::string_view)> stat;
};

// One server's state as the picker sees it now (for tests and diagnostics).
struct ServerState {
  int64_t inflight = 0;
  int64_t latency_ns = 0;  // moving average; 0 before the first answer
  int64_t success = 0;     // moving average, 0 to 1000
  int64_t load = 0;        // now, with the latency aged
  int64_t requests = 0;    // chosen since the last statistics record
};

class P2cPicker {
 public:
  // Tuning. The weights and the drawing rule are ours to choose.
  //
  // A server's first finished call sets its averages outright. Each later
  // one is folded in with weight max(1 - exp(-elapsed / kDecay), kMinWeight),
  // elapsed being the time since the server's previous finished call: after
  // a quiet spell the old figures count for little, and in a fast stream
  // every call still moves them (the last few calls dominate).
  static constexpr int64_t kDecayNs = 10'000'000'000;
  static constexpr double kMinWeight = 0.125;
  // A server that has not finished a call yet has latency 0, so it is tried
  // before any server that has answered: a fresh set of ready servers gives
  // each of them a first call instead of feeding the first to answer.
  //
  // The latency that enters the load ages with the server's last activity
  // (chosen or answered): it shrinks by exp(-idle / kIdle), so a server left
  // aside on an old, worse figure is tried again soon and its figure renewed.
  static constexpr int64_t kIdleNs = 100'000'000;
  // The more loaded server of a pair is chosen anyway after this long unchosen.
  static constexpr int64_t kForcePickNs = 1'000'000'000;
  // A failed call counts at least this latency, so a server that fails fast
  // does not look fast.
  static constexpr int64_t kPenaltyNs = 250'000'000;
  // Success average before the first answer, and the floor of a healthy server.
  static constexpr int64_t kInitSuccess = 1000;
  static constexpr int64_t kHealthySuccess = 500;
  // Draws of a pair before settling for one with an unhealthy member.
  static constexpr int kPairDraws = 3;
  // Latencies above an hour count as an hour.
  static constexpr int64_t kMaxLatencyNs = 3'600'000'000'000;
  static constexpr int64_t kStatIntervalNs = 60'000'000'000;

  explicit P2cPicker(std::vector<Server> ready, PickerOptions options = {});
  P2cPicker(const P2cPicker&) = delete;
  P2cPicker& operator=(const P2cPicker&) = delete;
  ~P2cPicker();

  std::optional<Picked> Pick();
  // Latency is the call's duration as the caller measured it.
  void Done(size_t slot, Outcome outcome, std::chrono::nanoseconds latency);

  size_t size() const { return servers_.size(); }
  ServerState State(size_t slot) const;

 private:
  struct Node;

  static int64_t Load(const Node& n, int64_t now);
  static bool Healthy(const Node& n);
  void MaybeWriteStat(int64_t now);

  std::vector<Server> servers_;
  std::unique_ptr<Node[]> nodes_;
  PickerOptions options_;
  std::mutex mu_;  // guards the drawing
  std::atomic<int64_t> last_stat_;
};

}  // namespace platform::discovery
