/*
 * Records labelled counters and histograms and renders them as Prometheus text. An observation
 * checks the collection switch, hashes its label values, finds or creates its series in a
 * SeriesIndex and updates atomics there. Readers of the index take no lock: writers work under its
 * mutex and publish finished series and tables with release stores, which Find matches with
 * acquire loads. Exposition goes the other way: the Registry copies its collector list, and each
 * collector takes a sorted snapshot of its series and appends their lines to one string.
 */
#include "platform/metrics/metrics.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

namespace platform::metrics {

namespace {

// Relaxed order is enough because the switch guards no other data; an observation racing with a
// change may be counted or dropped.
std::atomic<bool> g_collection{false};

// Must be a power of two: the mask is the size minus one, and probing wraps with & instead of a
// division. Growth doubles the size, which keeps this true.
constexpr size_t kFirstTableSize = 16;

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "# HELP name help\n# TYPE name type\n".
void AppendHeader(std::string& out, const std::string& name, const std::string& help,
                  std::string_view type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  AppendHelp(out, help);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// `{a="x",b="y"` without the closing brace, so a caller can add "le".
void AppendLabelsOpen(std::string& out, const std::vector<std::string>& names,
                      const std::vector<std::string>& values) {
  out += '{';
  // values is indexed by the position in names, so both need the same length; With turns away
  // other counts before a series exists.
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += names[i];
    out += "=\"";
    AppendLabelValue(out, values[i]);
    out += '"';
  }
}

void AppendLabels(std::string& out, const std::vector<std::string>& names,
                  const std::vector<std::string>& values) {
  // A metric without labels is written bare, as in "hits 3", with no empty braces.
  if (names.empty()) return;
  AppendLabelsOpen(out, names, values);
  out += '}';
}

Error CheckNames(const std::string& name, const std::vector<std::string>& labels, bool histogram) {
  if (!ValidMetricName(name)) return Error::New("invalid metric name \"" + name + "\"");
  for (size_t i = 0; i < labels.size(); ++i) {
    const std::string& l = labels[i];
    // The "__" prefix passes ValidLabelName but is refused here, as Prometheus reserves it for
    // internal labels.
    if (!ValidLabelName(l) || l.rfind("__", 0) == 0) {
      return Error::New("invalid label name \"" + l + "\" of metric " + name);
    }
    // Expose adds its own "le" to each bucket line, so a label of that name would appear twice.
    if (histogram && l == "le") {
      return Error::New("label name \"le\" is reserved in histogram " + name);
    }
    for (size_t j = 0; j < i; ++j) {
      if (labels[j] == l) return Error::New("duplicate label name \"" + l + "\" of metric " + name);
    }
  }
  return Error();
}

bool SameValues(const std::vector<std::string>& a, LabelValues b) {
  // Equal sizes are what allow the loop to advance the second iterator without an end check.
  if (a.size() != b.size()) return false;
  auto it = b.begin();
  for (const std::string& v : a) {
    if (v != *it++) return false;
  }
  return true;
}

}  // namespace

bool CollectionEnabled() { return g_collection.load(std::memory_order_relaxed); }
void EnableCollection() { g_collection.store(true, std::memory_order_relaxed); }
void DisableCollectionForTest() { g_collection.store(false, std::memory_order_relaxed); }

std::string FullName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    // The separator depends on the text so far, so "app", "" and "hits" give "app_hits" with no
    // doubled or leading underscore.
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

bool ValidMetricName(std::string_view name) {
  if (name.empty() || !(IsNameStart(name[0]) || name[0] == ':')) return false;
  for (char c : name) {
    if (!(IsNameStart(c) || IsDigit(c) || c == ':')) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view name) {
  if (name.empty() || !IsNameStart(name[0])) return false;
  for (char c : name) {
    if (!(IsNameStart(c) || IsDigit(c))) return false;
  }
  return true;
}

void AppendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Large enough for both forms: the shortest text of a double has at most 17 significant digits,
  // and the fixed form is used just for exponents -4 to 5.
  char buf[64];
  // The shortest digits that read back the same, in exponent form first to
  // learn the decimal exponent; fixed notation unless it is below -4 or at
  // least 6, which is what readers of this format usually see.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  size_t e = sci.find('e');
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a plus is skipped: "1e+06" is read from "06"
  // and gives 6, "5e-05" from "-05" and gives -5.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // 250000 has exponent 5 and is written "250000"; 1000000 has exponent 6 and stays "1e+06".
  if (exp < -4 || exp >= 6) {
    out.append(sci);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr - buf);
}

void AppendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

// Help text runs unquoted to the end of its line, so a double quote needs no escape here, unlike
// in a label value.
void AppendHelp(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// ---- series index ----

namespace internal {

SeriesIndex::SeriesIndex(size_t label_count) : label_count_(label_count) {
  auto t = std::make_unique<Table>();
  t->mask = kFirstTableSize - 1;
  // make_unique value-initializes the array, so the slots start as null, the mark that ends a
  // probe in Find.
  t->slots = std::make_unique<std::atomic<SeriesBase*>[]>(kFirstTableSize);
  table_.store(t.get(), std::memory_order_release);
  tables_.push_back(std::move(t));
}

SeriesIndex::~SeriesIndex() = default;

uint64_t SeriesIndex::Hash(LabelValues values) {
  // FNV-1a over the values, each followed by a byte that ends it.
  uint64_t h = 1469598103934665603ull;
  for (std::string_view v : values) {
    for (unsigned char c : v) {
      h ^= c;
      h *= 1099511628211ull;
    }
    // The end byte keeps {"ab","c"} and {"a","bc"} from feeding the same bytes to the hash. Equal
    // hashes are still possible, and Find settles them by comparing the values.
    h ^= 0xff;
    h *= 1099511628211ull;
  }
  return h;
}

// Linear probing from the hash's slot. The loop has no bound of its own: it ends because Insert
// keeps at least half the slots null and no slot is ever cleared.
SeriesBase* SeriesIndex::Find(LabelValues values, uint64_t hash) const {
  const Table* t = table_.load(std::memory_order_acquire);
  for (size_t i = hash & t->mask;; i = (i + 1) & t->mask) {
    // Pairs with the release store in Insert, so the values and hash of a series seen here are
    // complete.
    SeriesBase* s = t->slots[i].load(std::memory_order_acquire);
    if (s == nullptr) return nullptr;
    if (s->hash == hash && SameValues(s->values, values)) return s;
  }
}

// The caller holds the mutex and has looked again under it, so the series is not a duplicate. With
// one writer at a time, relaxed loads are enough here.
SeriesBase* SeriesIndex::Insert(std::unique_ptr<SeriesBase> series) {
  Table* t = table_.load(std::memory_order_relaxed);
  // Keeps the table at most half full: with 16 slots the 8th series still fits (16 > 16 is false),
  // while the 9th (18 > 16) first doubles it to 32.
  if ((series_.size() + 1) * 2 > t->mask + 1) {
    // Grow: a new table with every series, published whole; readers still
    // probing the old one find what it had, or miss and take the mutex.
    size_t size = (t->mask + 1) * 2;
    auto bigger = std::make_unique<Table>();
    bigger->mask = size - 1;
    bigger->slots = std::make_unique<std::atomic<SeriesBase*>[]>(size);
    for (const auto& s : series_) {
      size_t i = s->hash & bigger->mask;
      while (bigger->slots[i].load(std::memory_order_relaxed) != nullptr)
        i = (i + 1) & bigger->mask;
      // Relaxed is enough while no reader can reach this table; the release store to table_ below
      // publishes all its slots at once.
      bigger->slots[i].store(s.get(), std::memory_order_relaxed);
    }
    t = bigger.get();
    tables_.push_back(std::move(bigger));
    table_.store(t, std::memory_order_release);
  }
  SeriesBase* s = series.get();
  size_t i = s->hash & t->mask;
  while (t->slots[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & t->mask;
  // Publishes the series, so its values and hash must be set before this store and not changed
  // after it.
  t->slots[i].store(s, std::memory_order_release);
  series_.push_back(std::move(series));
  return s;
}

std::vector<const SeriesBase*> SeriesIndex::Sorted() const {
  std::vector<const SeriesBase*> out;
  {
    // The lock covers just the copying of pointers. Sorting can follow without it because series
    // are never removed and their values never change after insertion.
    std::lock_guard<std::mutex> lock(mu_);
    out.reserve(series_.size());
    for (const auto& s : series_) out.push_back(s.get());
  }
  std::sort(out.begin(), out.end(),
            [](const SeriesBase* a, const SeriesBase* b) { return a->values < b->values; });
  return out;
}

}  // namespace internal

// ---- counters ----

struct CounterVec::Node : internal::SeriesBase {
  Series series;
};

// Members are initialized in declaration order, so index_ reads the size of labels_ once that is
// filled; opts.Labels has been moved from by then.
CounterVec::CounterVec(std::string name, CounterOpts opts)
    : name_(std::move(name)),
      help_(std::move(opts.Help)),
      labels_(std::move(opts.Labels)),
      index_(labels_.size()) {}

Result<std::shared_ptr<CounterVec>> CounterVec::New(CounterOpts opts) {
  std::string name = FullName(opts.Namespace, opts.Subsystem, opts.Name);
  // The names are checked before opts is moved into the new object, and the object is built only
  // when they pass.
  if (Error err = CheckNames(name, opts.Labels, false)) return err;
  return std::make_shared<CounterVec>(std::move(name), std::move(opts));
}

CounterVec::Series* CounterVec::With(LabelValues values) {
  if (values.size() != labels_.size()) {
    // A string literal is a non-null pointer, so its negation is false and the assert fires with
    // this text; with NDEBUG the caller gets nullptr instead.
    assert(!"wrong number of label values");
    return nullptr;
  }
  // The cast below relies on this lambda being the one source of entries in index_, so each of
  // them is a Node.
  auto* base = index_.FindOrAdd(values, internal::SeriesIndex::Hash(values),
                                [] { return std::make_unique<Node>(); });
  return &static_cast<Node*>(base)->series;
}

void CounterVec::Add(LabelValues values, uint64_t n) {
  // Tested before With, so that no series is created while collection is off; Series::Add tests
  // again for callers who keep the pointer.
  if (!CollectionEnabled()) return;
  if (Series* s = With(values)) s->Add(n);
}

uint64_t CounterVec::Value(LabelValues values) const {
  if (values.size() != labels_.size()) return 0;
  // Uses Find rather than With, so reading an unknown label set does not create a series that
  // would then be exposed.
  auto* base = index_.Find(values, internal::SeriesIndex::Hash(values));
  return base ? static_cast<const Node*>(base)->series.Value() : 0;
}

void CounterVec::Expose(std::string& out) const {
  auto series = index_.Sorted();
  if (series.empty()) return;
  AppendHeader(out, name_, help_, "counter");
  for (const auto* base : series) {
    out += name_;
    AppendLabels(out, labels_, base->values);
    out += ' ';
    // A double holds whole counts exactly up to 2^53; larger ones are rounded in the output.
    AppendValue(out, static_cast<double>(static_cast<const Node*>(base)->series.Value()));
    out += '\n';
  }
}

// ---- histograms ----

struct HistogramVec::Node : internal::SeriesBase {
  // The pointer goes to the vector's bounds_, which does not change after construction and, being
  // declared before index_, is destroyed after the series.
  explicit Node(const std::vector<double>* bounds) : series(bounds) {}
  Series series;
};

HistogramVec::Series::Series(const std::vector<double>* bounds)
    : bounds_(bounds), counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds->size() + 1)) {}

void HistogramVec::Series::Observe(double v) {
  if (!CollectionEnabled()) return;
  const std::vector<double>& b = *bounds_;
  // With bounds {1, 5}, the value 1 goes to bucket 0, 3 to bucket 1 and 7 to bucket 2, the extra
  // +Inf one past the last bound.
  size_t i = 0;
  while (i < b.size() && v > b[i]) ++i;  // a bound includes its own value
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

uint64_t HistogramVec::Series::Count() const {
  uint64_t n = 0;
  // The total is summed from the buckets, as no separate count is kept; <= takes in the +Inf
  // bucket.
  for (size_t i = 0; i <= bounds_->size(); ++i) n += counts_[i].load(std::memory_order_relaxed);
  return n;
}

std::vector<uint64_t> HistogramVec::Series::BucketCounts() const {
  std::vector<uint64_t> out(bounds_->size() + 1);
  for (size_t i = 0; i < out.size(); ++i) out[i] = counts_[i].load(std::memory_order_relaxed);
  return out;
}

HistogramVec::HistogramVec(std::string name, HistogramOpts opts)
    : name_(std::move(name)),
      help_(std::move(opts.Help)),
      labels_(std::move(opts.Labels)),
      bounds_(std::move(opts.Buckets)),
      index_(labels_.size()) {}

Result<std::shared_ptr<HistogramVec>> HistogramVec::New(HistogramOpts opts) {
  std::string name = FullName(opts.Namespace, opts.Subsystem, opts.Name);
  if (Error err = CheckNames(name, opts.Labels, true)) return err;
  // The +Inf bucket is always there; a bound written as +Inf is that bucket.
  if (!opts.Buckets.empty() && std::isinf(opts.Buckets.back()) && opts.Buckets.back() > 0) {
    opts.Buckets.pop_back();
  }
  for (size_t i = 0; i < opts.Buckets.size(); ++i) {
    // The negated < refuses equal bounds as well as falling ones. An empty list passes and leaves
    // the +Inf bucket alone.
    if (std::isnan(opts.Buckets[i]) || (i > 0 && !(opts.Buckets[i - 1] < opts.Buckets[i]))) {
      return Error::New("histogram buckets must be in strictly increasing order: " + name);
    }
  }
  return std::make_shared<HistogramVec>(std::move(name), std::move(opts));
}

HistogramVec::Series* HistogramVec::With(LabelValues values) {
  if (values.size() != labels_.size()) {
    assert(!"wrong number of label values");
    return nullptr;
  }
  auto* base = index_.FindOrAdd(values, internal::SeriesIndex::Hash(values),
                                [this] { return std::make_unique<Node>(&bounds_); });
  return &static_cast<Node*>(base)->series;
}

const HistogramVec::Series* HistogramVec::Find(LabelValues values) const {
  if (values.size() != labels_.size()) return nullptr;
  // Takes no lock and creates nothing, so a label set never observed gives nullptr, where With
  // would add it.
  auto* base = index_.Find(values, internal::SeriesIndex::Hash(values));
  return base ? &static_cast<const Node*>(base)->series : nullptr;
}

void HistogramVec::Observe(LabelValues values, double v) {
  if (!CollectionEnabled()) return;
  if (Series* s = With(values)) s->Observe(v);
}

void HistogramVec::Expose(std::string& out) const {
  auto series = index_.Sorted();
  if (series.empty()) return;
  AppendHeader(out, name_, help_, "histogram");
  for (const auto* base : series) {
    const Series& s = static_cast<const Node*>(base)->series;
    std::vector<uint64_t> counts = s.BucketCounts();
    // The sum is read after the buckets: a concurrent observation may show in
    // it and not yet in the counts, never the other way round in the counts.
    double sum = s.Sum();
    // Buckets are stored separately and summed here: counts {2, 3, 1} come out as 2, 5 and 6. The
    // final total also serves as _count, so that line agrees with the +Inf bucket.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
      cumulative += counts[i];
      out += name_;
      out += "_bucket";
      AppendLabelsOpen(out, labels_, base->values);
      // Joins "le" to the labels before it: {a="x",le="1"}, but {le="1"} when the metric has none.
      if (!labels_.empty()) out += ',';
      out += "le=\"";
      AppendValue(out, i < bounds_.size() ? bounds_[i] : INFINITY);
      out += "\"} ";
      AppendValue(out, static_cast<double>(cumulative));
      out += '\n';
    }
    out += name_;
    out += "_sum";
    AppendLabels(out, labels_, base->values);
    out += ' ';
    AppendValue(out, sum);
    out += '\n';
    out += name_;
    out += "_count";
    AppendLabels(out, labels_, base->values);
    out += ' ';
    AppendValue(out, static_cast<double>(cumulative));
    out += '\n';
  }
}

// ---- registry ----

Error Registry::Register(std::shared_ptr<const Collector> c) {
  std::lock_guard<std::mutex> lock(mu_);
  // Finds the first name not below the new one, which is both where a duplicate would stand and
  // where inserting keeps the list sorted.
  auto it = std::lower_bound(collectors_.begin(), collectors_.end(), c->Name(),
                             [](const std::shared_ptr<const Collector>& a, const std::string& n) {
                               return a->Name() < n;
                             });
  if (it != collectors_.end() && (*it)->Name() == c->Name()) {
    return Error::New("duplicate metrics collector registration attempted: " + c->Name());
  }
  collectors_.insert(it, std::move(c));
  return Error();
}

bool Registry::Unregister(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(collectors_.begin(), collectors_.end(),
                         [name](const auto& c) { return c->Name() == name; });
  if (it == collectors_.end()) return false;
  // Erasing keeps the order of the rest. An Expose already under way holds its own shared_ptr, so
  // the collector lives until that ends.
  collectors_.erase(it);
  return true;
}

std::string Registry::Expose() const {
  std::vector<std::shared_ptr<const Collector>> collectors;
  {
    // Only the list is copied under the lock; rendering runs without it, so a long exposition does
    // not hold up Register or Unregister.
    std::lock_guard<std::mutex> lock(mu_);
    collectors = collectors_;
  }
  std::string out;
  for (const auto& c : collectors) c->Expose(out);
  return out;
}

Registry& DefaultRegistry() {
  static Registry* registry = new Registry();  // never destroyed: used until exit
  return *registry;
}

}  // namespace platform::metrics
