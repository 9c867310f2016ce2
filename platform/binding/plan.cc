// The binding plan: compiled once per (record, binder), then only read.
#include "platform/binding/internal/plan.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/binding/internal/convert.h"
#include "platform/binding/internal/text.h"
#include "platform/core/text.h"

namespace platform::binding {

namespace internal {

namespace {

enum class KeyNorm { kNone, kLower, kCanonical };

// What sets the binders apart.
struct Settings {
  bool text_values;
  bool opaque_keys;
  KeyNorm norm;
};

Settings SettingsOf(Binder b) {
  switch (b) {
    case Binder::kConfig:
      return {false, false, KeyNorm::kLower};
    case Binder::kJsonBody:
      return {false, false, KeyNorm::kNone};
    case Binder::kPath:
      return {true, true, KeyNorm::kNone};
    case Binder::kForm:
      return {true, true, KeyNorm::kNone};
    case Binder::kHeader:
      return {true, false, KeyNorm::kCanonical};
  }
  return {false, false, KeyNorm::kNone};
}

std::string Normalize(const Settings& s, std::string_view key) {
  switch (s.norm) {
    case KeyNorm::kNone:
      return std::string(key);
    case KeyNorm::kLower:
      return ToLower(key);
    case KeyNorm::kCanonical:
      return CanonicalHeaderKey(key);
  }
  return std::string(key);
}

LookupKey MakeLookup(const Settings& s, std::string_view key) {
  LookupKey k;
  k.text = Normalize(s, key);
  if (s.opaque_keys || k.text.find('.') == std::string::npos) return k;
  k.dotted = true;
  std::string_view rest = k.text;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t dot = rest.find('.', start);
    if (dot == std::string_view::npos) dot = rest.size();
    if (dot > start) k.pieces.emplace_back(rest.substr(start, dot - start));
    start = dot + 1;
  }
  return k;
}

// Each variable is read from the environment once per process, whichever
// plan asks first.
std::optional<std::string> EnvValue(const std::string& name) {
  static std::mutex mu;
  static auto* cache = new std::map<std::string, std::optional<std::string>, std::less<>>();
  std::lock_guard lock(mu);
  auto it = cache->find(name);
  if (it != cache->end()) return it->second;
  const char* v = std::getenv(name.c_str());
  std::optional<std::string> value;
  if (v != nullptr) value = std::string(v);
  cache->emplace(name, value);
  return value;
}

DefaultPlan MakeDefault(const TypeInfo& target, const std::string& text) {
  DefaultPlan d;
  d.text = text;
  if (target.kind == Kind::kDuration) {
    d.duration = ParseDuration(text);
  } else if (target.kind == Kind::kList) {
    // A list of texts splits the default like an options list; any other
    // list reads it as JSON.
    if (Deref(*target.elem).kind == Kind::kString) {
      for (std::string& s : SplitGrouped(text))
        d.texts.push_back(json::Value::String(std::move(s)));
    } else {
      d.list = DecodeJsonText(text);
    }
  }
  return d;
}

FieldPlan CompileField(const Settings& s, const char* tag_key, const FieldInfo& f) {
  FieldPlan fp;
  fp.field = &f;
  fp.type = f.type;
  fp.target = &Deref(*f.type);
  if (f.has_tag() && f.Tag(tag_key) == nullptr) {
    fp.skip = true;
    return fp;
  }
  auto parsed = ParseFieldTag(f, tag_key);
  if (!parsed.ok()) {
    fp.tag_error = parsed.error();
    return fp;
  }
  fp.opts = *parsed;
  const TagOptions& o = *fp.opts;
  fp.lookup = MakeLookup(s, o.key);
  fp.key = o.has_options ? fp.lookup.text : o.key;
  fp.dash = o.key == "-";
  fp.embedded_record = f.embedded && fp.target->kind == Kind::kRecord;
  fp.text_values = s.text_values || o.from_string;
  if (o.optional && !o.optional_dep.empty()) {
    std::string_view dep = o.optional_dep;
    if (dep[0] == '!') {
      dep.remove_prefix(1);
      fp.dependency = dep.empty() ? FieldPlan::Dependency::kExclusiveUnnamed
                                  : FieldPlan::Dependency::kExclusive;
    } else {
      fp.dependency = FieldPlan::Dependency::kJoint;
    }
    fp.dependency_key = MakeLookup(s, dep);
  }
  if (fp.dash || fp.embedded_record) return fp;
  if (!o.env.empty()) {
    std::optional<std::string> env = EnvValue(o.env);
    if (env && !env->empty()) {
      fp.env_number = json::Value::Number(*env);
      fp.env = std::move(env);
    }
  }
  if (o.default_value) fp.default_value = MakeDefault(*fp.target, *o.default_value);
  return fp;
}

// A record is required when any of its fields, in order, is: of another
// binder; without options and not a record, or a required record; neither
// optional nor defaulted; or one of an exclusive pair. A tag that does not
// parse before the answer is known is the answer.
Result<bool> ComputeRequired(const Plan& plan) {
  for (const FieldPlan& fp : plan.fields) {
    if (fp.skip) return true;
    if (fp.tag_error) return fp.tag_error;
    const TagOptions& o = *fp.opts;
    if (!o.has_options) {
      if (fp.target->kind != Kind::kRecord) return true;
      const Result<bool>& inner = PlanOf(plan.binder, *fp.target->record).required;
      if (!inner.ok()) return inner.error();
      if (*inner) return true;
      continue;
    }
    if ((!o.optional && !o.default_value) ||
        (!o.optional_dep.empty() && o.optional_dep[0] == '!')) {
      return true;
    }
  }
  return false;
}

std::unique_ptr<Plan> Compile(Binder binder, const RecordInfo& info) {
  const Settings s = SettingsOf(binder);
  const char* tag_key = TagKey(binder);
  auto plan = std::make_unique<Plan>();
  plan->binder = binder;
  plan->fields.reserve(info.fields.size());
  for (const FieldInfo& f : info.fields) plan->fields.push_back(CompileField(s, tag_key, f));
  // Both answers may compile the plans of records inside this one (fields
  // held by value, so there is no cycle).
  plan->required = ComputeRequired(*plan);
  CollectNeeds(*plan, plan->needs);
  return plan;
}

}  // namespace

const json::Value* Lookup(const json::Value& object, const LookupKey& key) {
  if (!object.is_object()) return nullptr;
  if (!key.dotted) return object.Find(key.text);
  if (key.pieces.empty()) return nullptr;
  const json::Value* cur = &object;
  for (const std::string& piece : key.pieces) {
    if (!cur->is_object()) return nullptr;
    cur = cur->Find(piece);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

const Plan& PlanOf(Binder binder, const RecordInfo& info) {
  static_assert(static_cast<size_t>(Binder::kHeader) < PlanSlots::kCount);
  std::atomic<const Plan*>& slot = info.plans[static_cast<size_t>(binder)];
  if (const Plan* plan = slot.load(std::memory_order_acquire)) return *plan;
  std::unique_ptr<Plan> built = Compile(binder, info);
  const Plan* expected = nullptr;
  if (slot.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
    return *built.release();
  }
  return *expected;  // another thread published first; ours is dropped
}

}  // namespace internal

PlanSlots::~PlanSlots() {
  for (size_t i = 0; i < kCount; ++i) delete slots_[i].load(std::memory_order_acquire);
}

}  // namespace platform::binding
