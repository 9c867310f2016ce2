/*
 * Asks one shared shedder about each request before the inner chain runs, answers 503 on refusal,
 * and feeds the result of admitted requests back to it. Admit counts the decisions in atomics,
 * which Report drains into a statistic line, normally from the periodic task.
 */
#include "platform/pipeline/shedding.h"

#include <fmt/format.h>

#include <utility>

#include "platform/log/log.h"
#include "platform/pipeline/request_text.h"
#include "platform/process/cpu.h"

namespace platform::pipeline {
namespace {

// Fills the empty callbacks so that Admit and Report can call them unchecked; clock and stats may
// stay null.
SheddingOptions WithDefaults(SheddingOptions o) {
  if (!o.cpu) o.cpu = [] { return process::CpuUsage(); };
  if (!o.error) o.error = [](std::string_view t) { log::Err(t); };
  if (!o.alert) o.alert = [](std::string_view t) { log::Alert(t); };
  if (!o.stat) o.stat = [](std::string_view t) { log::Stat(t); };
  return o;
}

}  // namespace

// The later initialisers read options_, not the moved-from parameter, so options_ must stay
// declared before clock_ and shedder_.
LoadShedding::LoadShedding(SheddingOptions options)
    : options_(WithDefaults(std::move(options))),
      clock_(options_.clock ? *options_.clock : resilience::Clock::System()),
      shedder_(resilience::ShedderOptions{
          .cpu_threshold = options_.cpu_threshold,
          .cpu = options_.cpu,
          .never_drop = options_.never_drop,
          .clock = &clock_,
      }) {
  // Started last, because Report may run on the task as soon as it exists.
  if (options_.every.count() > 0) {
    task_ = std::make_unique<Periodic>(options_.every, [this] { Report(); });
  }
}

LoadShedding::~LoadShedding() {
  if (task_) task_->Stop();
}

bool LoadShedding::Admit(const http::Request& r) {
  total_.fetch_add(1, std::memory_order_relaxed);
  resilience::ShedFigures figures;
  if (shedder_.Allow(&figures)) {
    pass_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  drop_.fetch_add(1, std::memory_order_relaxed);
  if (options_.stats) options_.stats->AddDrop();
  const std::string message = resilience::DropMessage(figures);
  options_.error(message);
  options_.alert(message);
  options_.error(DroppedRecord(r));
  return false;
}

std::string LoadShedding::Report() {
  // Three separate exchanges: a request counted between them lands in the
  // next minute's figures for some counts; the minute's records are
  // estimates, not a ledger.
  const int64_t total = total_.exchange(0, std::memory_order_relaxed);
  const int64_t pass = pass_.exchange(0, std::memory_order_relaxed);
  const int64_t drop = drop_.exchange(0, std::memory_order_relaxed);
  // With 10 asked, 7 allowed and 3 refused, the line says shedding_stat_drop, total: 10, pass: 7,
  // drop: 3. The "[1m]" is fixed text, whatever options_.every is.
  std::string text = fmt::format("({}) {} [1m], cpu: {}, total: {}, pass: {}, drop: {}", kStatName,
                                 drop > 0 ? "shedding_stat_drop" : "shedding_stat", options_.cpu(),
                                 total, pass, drop);
  options_.stat(text);
  return text;
}

http::Middleware SheddingWrapper(std::shared_ptr<LoadShedding> shedding) {
  return [shedding](http::Handler next) -> http::Handler {
    // The coroutine reads shedding and next from this closure, so the handler must outlive each
    // call it starts.
    return [shedding, next = std::move(next)](
               http::Request& r, http::ResponseWriter& w) -> http::asio::awaitable<void> {
      if (!shedding->Admit(r)) {
        w.WriteHeader(503);
        co_return;
      }
      // Exactly one outcome per admitted request, also when a fault unwinds
      // the inner chain (a failure: it gave no answer of its own).
      struct Outcome {
        LoadShedding& s;
        std::chrono::steady_clock::time_point start;
        bool done = false;
        ~Outcome() {
          if (!done) s.shedder().Fail();
        }
      } outcome{*shedding, shedding->clock().Monotonic()};
      co_await next(r, w);
      // Set before the status is judged, so the destructor does not report a second outcome.
      outcome.done = true;
      // Only 503 counts as a failure here; a 500 is a pass with its elapsed time.
      if (w.Status() == 503) {
        shedding->shedder().Fail();
      } else {
        shedding->shedder().Pass(shedding->clock().Monotonic() - outcome.start);
      }
    };
  };
}

}  // namespace platform::pipeline
