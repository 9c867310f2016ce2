// What a binder can read of a source, worked out from the record's plan, so
// that request binding builds (and keeps) only that.
#include <set>

#include "platform/binding/bind.h"
#include "platform/binding/internal/convert.h"
#include "platform/binding/internal/plan.h"

namespace platform::binding {

namespace {

using internal::FieldPlan;
using internal::LookupKey;
using internal::Plan;

bool IsScalar(Kind k) {
  return k != Kind::kList && k != Kind::kMap && k != Kind::kRecord && k != Kind::kAny &&
         k != Kind::kOptional;
}

json::Keep Max(json::Keep a, json::Keep b) {
  return static_cast<int>(a) > static_cast<int>(b) ? a : b;
}

class Walk {
 public:
  Walk(Binder binder, SourceNeeds& needs) : binder_(binder), tag_key_(TagKey(binder)), n_(needs) {}

  void Record(const Plan& plan) {
    for (const FieldPlan& f : plan.fields) {
      if (n_.everything) return;
      if (f.skip) continue;
      if (f.tag_error) {
        // The error shows when binding reaches the field; until then the
        // fields before it read what they read.
        Everything();
        return;
      }
      if (f.dependency != FieldPlan::Dependency::kNone) {
        // The dependency checks the presence of both keys, even for "-".
        n_.reads = true;
        if (f.dependency != FieldPlan::Dependency::kExclusiveUnnamed) {
          Add(f.dependency_key, json::Keep::kShape);
        }
        Add(f.lookup, json::Keep::kShape);
      }
      if (f.dash) continue;
      if (f.opts->inherit) {
        Everything();
        return;
      }
      if (f.embedded_record) {
        // Its members are looked up in this same object.
        Merge(internal::PlanOf(binder_, *f.target->record).needs);
        continue;
      }
      n_.reads = true;
      if (IsScalar(f.target->kind)) {
        Add(f.lookup, json::Keep::kShape);
        continue;
      }
      // Records bound below may look up keys of the enclosing levels.
      if (InheritsBelow(*f.type)) {
        Everything();
        return;
      }
      Add(f.lookup, json::Keep::kAll);
    }
  }

 private:
  void Everything() {
    n_.reads = true;
    n_.everything = true;
  }

  void Add(const std::string& first, json::Keep keep) {
    auto [it, inserted] = n_.keys.emplace(first, keep);
    if (!inserted) it->second = Max(it->second, keep);
  }

  void Add(const LookupKey& key, json::Keep keep) {
    if (!key.dotted) return Add(key.text, keep);
    // A dotted key walks nested objects from its first piece.
    if (key.pieces.empty()) return;  // no piece: never present
    Add(key.pieces.front(), json::Keep::kAll);
  }

  void Merge(const SourceNeeds& inner) {
    if (inner.everything) return Everything();
    if (inner.reads) n_.reads = true;
    for (const auto& [key, keep] : inner.keys) Add(key, keep);
  }

  // Whether a record reached through this type takes an inherited lookup.
  // Records may hold lists of themselves, so this walks descriptions (with a
  // visited set) rather than plans.
  bool InheritsBelow(const TypeInfo& type) {
    const TypeInfo& t = internal::Deref(type);
    if (t.kind == Kind::kList || t.kind == Kind::kMap) return InheritsBelow(*t.elem);
    if (t.kind != Kind::kRecord) return false;
    if (!seen_.insert(t.record).second) return false;
    for (const FieldInfo& f : t.record->fields) {
      if (f.has_tag() && f.Tag(tag_key_) == nullptr) continue;
      auto parsed = ParseFieldTag(f, tag_key_);
      if (!parsed.ok()) continue;  // fails inside the kept subtree, as it would anyway
      if ((*parsed)->inherit) return true;
      if (InheritsBelow(*f.type)) return true;
    }
    return false;
  }

  Binder binder_;
  const char* tag_key_;
  SourceNeeds& n_;
  std::set<const RecordInfo*> seen_;
};

}  // namespace

json::Keep SourceNeeds::ForKey(std::string_view key) const {
  if (everything) return json::Keep::kAll;
  auto it = keys.find(key);
  return it == keys.end() ? json::Keep::kNothing : it->second;
}

const SourceNeeds& NeedsOf(Binder binder, const RecordInfo& info) {
  return internal::PlanOf(binder, info).needs;
}

void internal::CollectNeeds(const Plan& plan, SourceNeeds& needs) {
  Walk(plan.binder, needs).Record(plan);
}

Result<json::Value> DecodeJsonBody(std::string_view text, const RecordInfo& info) {
  const SourceNeeds& needs = NeedsOf(Binder::kJsonBody, info);
  Result<json::Value> v =
      needs.everything
          ? json::Parse(text)
          : json::Parse(text, [&needs](std::string_view key) { return needs.ForKey(key); });
  if (!v.ok()) {
    return Error::Wrap(v.error(),
                       "string: `" + std::string(text) + "`, error: `" + v.error().Text() + "`");
  }
  return v;
}

}  // namespace platform::binding
