// Counters and histograms with labels, one process-wide registry, and the
// Prometheus text exposition format (version 0.0.4).
//
// Metrics collection is a process-wide switch, off at start. While it is off
// every observation returns at once; the Prometheus agent and the dev
// server's metrics page turn it on, and nothing turns it off again.
//
// Hot path: finding the series of a label set seen before takes no lock and
// allocates nothing (a lock-free open-addressing index whose slots, once set,
// never change); the update itself is one or two atomic additions. A label
// set seen for the first time takes the vector's mutex and allocates its
// series once. Series live as long as their vector.
//
// Thread-safety: every member function may be called from any thread.
// Errors: registration returns an Error (bad name, duplicate name); a wrong
// number of label values is a programming error: it asserts in debug builds
// and is ignored otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/result.h"

namespace platform::metrics {

// The Content-Type of the exposition.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The metrics collection switch.
bool CollectionEnabled();
void EnableCollection();
// Only for tests: switches collection off again.
void DisableCollectionForTest();

// "namespace_subsystem_name", leaving out empty parts.
std::string FullName(std::string_view ns, std::string_view subsystem, std::string_view name);

// Label values in the order of the vector's label names.
using LabelValues = std::initializer_list<std::string_view>;

// One metric family: knows its name and writes itself in the exposition.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual const std::string& Name() const = 0;
  // Appends the family ("# HELP", "# TYPE" and its series in a stable order)
  // to `out`; writes nothing when the family has no series yet.
  virtual void Expose(std::string& out) const = 0;
};

namespace internal {

// One label set of a vector: its values and the vector's payload.
struct SeriesBase {
  virtual ~SeriesBase() = default;  // owned through this base by the index
  std::vector<std::string> values;
  uint64_t hash = 0;
};

// The label-set index shared by both vector kinds.
class SeriesIndex {
 public:
  explicit SeriesIndex(size_t label_count);
  ~SeriesIndex();
  SeriesIndex(const SeriesIndex&) = delete;
  SeriesIndex& operator=(const SeriesIndex&) = delete;

  size_t label_count() const { return label_count_; }

  // The series of `values`, or nullptr when it does not exist yet. Lock-free.
  SeriesBase* Find(LabelValues values, uint64_t hash) const;
  // The series of `values`, created by `make` under the mutex when missing.
  template <class Make>
  SeriesBase* FindOrAdd(LabelValues values, uint64_t hash, Make make);
  // Every series, sorted by label values.
  std::vector<const SeriesBase*> Sorted() const;

  static uint64_t Hash(LabelValues values);

 private:
  struct Table {
    size_t mask;
    std::unique_ptr<std::atomic<SeriesBase*>[]> slots;
  };
  SeriesBase* Insert(std::unique_ptr<SeriesBase> series);  // mutex held

  size_t label_count_;
  std::atomic<Table*> table_;
  mutable std::mutex mu_;
  // Every table ever published stays alive until the index dies, so a reader
  // never follows a freed table; they hold at most twice the last one's slots.
  std::vector<std::unique_ptr<Table>> tables_;
  std::vector<std::unique_ptr<SeriesBase>> series_;
};

template <class Make>
SeriesBase* SeriesIndex::FindOrAdd(LabelValues values, uint64_t hash, Make make) {
  if (SeriesBase* s = Find(values, hash)) return s;
  std::lock_guard<std::mutex> lock(mu_);
  if (SeriesBase* s = Find(values, hash)) return s;
  std::unique_ptr<SeriesBase> s = make();
  s->values.assign(values.begin(), values.end());
  s->hash = hash;
  return Insert(std::move(s));
}

}  // namespace internal

struct CounterOpts {
  std::string Namespace;
  std::string Subsystem;
  std::string Name;
  std::string Help;
  std::vector<std::string> Labels;
};

struct HistogramOpts {
  std::string Namespace;
  std::string Subsystem;
  std::string Name;
  std::string Help;
  std::vector<std::string> Labels;
  std::vector<double> Buckets;  // upper bounds, strictly increasing; +Inf is implied
};

// A counter per label set: a count of events, only ever increased.
class CounterVec final : public Collector {
 public:
  // The series of one label set; stable for the life of the vector.
  class Series {
   public:
    void Inc() { Add(1); }
    void Add(uint64_t n) {
      if (CollectionEnabled()) value_.fetch_add(n, std::memory_order_relaxed);
    }
    uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

   private:
    std::atomic<uint64_t> value_{0};
  };

  // Checks the names; see Registry::Register for errors.
  static Result<std::shared_ptr<CounterVec>> New(CounterOpts opts);

  // Adds to the series of `values` (one per label name, in order); no-op while
  // collection is off.
  void Inc(LabelValues values) { Add(values, 1); }
  void Add(LabelValues values, uint64_t n);
  // The series of `values`, created when missing; nullptr on a wrong count.
  Series* With(LabelValues values);
  // The current count of `values`, 0 when the series does not exist.
  uint64_t Value(LabelValues values) const;

  const std::string& Name() const override { return name_; }
  const std::vector<std::string>& Labels() const { return labels_; }
  void Expose(std::string& out) const override;

  explicit CounterVec(std::string name, CounterOpts opts);

 private:
  struct Node;
  std::string name_;
  std::string help_;
  std::vector<std::string> labels_;
  internal::SeriesIndex index_;
};

// A histogram per label set: cumulative buckets, a sum and a count.
class HistogramVec final : public Collector {
 public:
  class Series {
   public:
    void Observe(double v);
    // Count of observations (the +Inf bucket) and their sum.
    uint64_t Count() const;
    double Sum() const { return sum_.load(std::memory_order_relaxed); }
    // Observations per bucket, not cumulative; the last one is +Inf.
    std::vector<uint64_t> BucketCounts() const;

   private:
    friend class HistogramVec;
    Series(const std::vector<double>* bounds);
    const std::vector<double>* bounds_;
    std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // bounds_->size() + 1
    std::atomic<double> sum_{0};
  };

  static Result<std::shared_ptr<HistogramVec>> New(HistogramOpts opts);

  void Observe(LabelValues values, double v);
  Series* With(LabelValues values);
  // The series of `values`, or nullptr when it does not exist.
  const Series* Find(LabelValues values) const;

  const std::string& Name() const override { return name_; }
  const std::vector<std::string>& Labels() const { return labels_; }
  const std::vector<double>& Buckets() const { return bounds_; }
  void Expose(std::string& out) const override;

  explicit HistogramVec(std::string name, HistogramOpts opts);

 private:
  struct Node;
  std::string name_;
  std::string help_;
  std::vector<std::string> labels_;
  std::vector<double> bounds_;
  internal::SeriesIndex index_;
};

// A set of metric families exposed together, in order of name.
class Registry {
 public:
  // Errors: "duplicate metrics collector registration attempted: %s".
  Error Register(std::shared_ptr<const Collector> c);
  // Removes the family of that name; false when there was none.
  bool Unregister(std::string_view name);
  // The exposition of every family, sorted by name.
  std::string Expose() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const Collector>> collectors_;  // sorted by name
};

// The process-wide registry.
Registry& DefaultRegistry();

// Exposition helpers, public for the tests and for other collectors.
// A sample value as the shortest text that reads back the same ("+Inf",
// "-Inf", "NaN"; exponent form below 1e-4 and from 1e+06 on, as %g does).
void AppendValue(std::string& out, double v);
// A label value with \ " and line feed escaped.
void AppendLabelValue(std::string& out, std::string_view v);
// A help text with \ and line feed escaped.
void AppendHelp(std::string& out, std::string_view v);

// Name rules of the format.
bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);

}  // namespace platform::metrics
