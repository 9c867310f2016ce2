/*
 * Turns a fixed list of metric definitions into live histogram and counter vectors, registers them
 * in the default registry and hands them out as one struct of references. The first call of
 * Service() runs Build(), which walks Definitions(), passes each new vector through Must() and
 * groups the results by kind; an entry that fails there ends the process. Later calls return the
 * same object.
 */
#include "platform/metrics/service.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace platform::metrics {

namespace {

const std::vector<double> kDurationBuckets = {5, 10, 25, 50, 100, 250, 500, 1000};
// Goes one bound further than the list above: a 1500 ms statement still falls below 2500 here,
// while the other list ends at 1000.
const std::vector<double> kSqlDurationBuckets = {5, 10, 25, 50, 100, 250, 500, 1000, 2500};

using Definition = std::variant<HistogramOpts, CounterOpts>;

// The one list. The order is that of ServiceMetrics' members.
std::vector<Definition> Definitions() {
  return {
      HistogramOpts{"http_server",
                    "requests",
                    "duration_ms",
                    "http server requests duration(ms).",
                    {"path", "method"},
                    kDurationBuckets},
      // The help says "error" although every status code is counted.
      CounterOpts{"http_server",
                  "requests",
                  "code_total",
                  "http server requests error count.",
                  {"path", "code", "method"}},
      HistogramOpts{"rpc_client",
                    "requests",
                    "duration_ms",
                    "rpc client requests duration(ms).",
                    {"method"},
                    kDurationBuckets},
      CounterOpts{"rpc_client",
                  "requests",
                  "code_total",
                  "rpc client requests code count.",
                  {"method", "code"}},
      HistogramOpts{"sql_client",
                    "requests",
                    "duration_ms",
                    "mysql client requests duration(ms).",
                    {"command"},
                    kSqlDurationBuckets},
      CounterOpts{"sql_client",
                  "requests",
                  "error_total",
                  "mysql client requests error count.",
                  {"command", "error"}},
  };
}

// The list is fixed in this file, so a failure here is a fault of the list.
template <class T>
std::shared_ptr<T> Must(Result<std::shared_ptr<T>> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "metrics list: %s\n", r.error().Text().c_str());
    std::abort();
  }
  if (Error err = DefaultRegistry().Register(*r)) {
    std::fprintf(stderr, "metrics list: %s\n", err.Text().c_str());
    std::abort();
  }
  return std::move(r).value();
}

const ServiceMetrics* Build() {
  std::vector<std::shared_ptr<HistogramVec>> histograms;
  std::vector<std::shared_ptr<CounterVec>> counters;
  // The temporary list lives until the loop ends and is used nowhere else, so the options can be
  // moved out of it.
  for (Definition& d : Definitions()) {
    if (auto* h = std::get_if<HistogramOpts>(&d)) {
      histograms.push_back(Must(HistogramVec::New(std::move(*h))));
    } else {
      counters.push_back(Must(CounterVec::New(std::move(std::get<CounterOpts>(d)))));
    }
  }
  // The vectors stay alive through these never-freed holders, whatever is
  // later unregistered.
  static auto* keep = new std::vector<std::shared_ptr<Collector>>();
  keep->insert(keep->end(), histograms.begin(), histograms.end());
  keep->insert(keep->end(), counters.begin(), counters.end());
  // The indexes count within one kind, not over the whole list: the RPC counter is the fourth
  // definition but counters[1]. Inserting or moving an entry shifts them, and as members of one
  // kind share a type, the compiler would not notice.
  return new ServiceMetrics{*histograms[0], *counters[0],   *histograms[1],
                            *counters[1],   *histograms[2], *counters[2]};
}

}  // namespace

const ServiceMetrics& Service() {
  // A function-local static is initialised once even when several threads race to the first call.
  static const ServiceMetrics* metrics = Build();
  return *metrics;
}

}  // namespace platform::metrics
