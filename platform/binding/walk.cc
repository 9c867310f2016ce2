// The walk: each field of a record's plan in order, its key looked up in the
// current object, then bound from the value found or from what the rules give
// an absent one.
#include "platform/binding/internal/convert.h"
#include "platform/binding/internal/walker.h"

namespace platform::binding {

namespace internal {

namespace {

const json::Value& EmptyObject() {
  static const json::Value* v = new json::Value(json::Value::MakeObject());
  return *v;
}

}  // namespace

// Stops at the first field that fails; fields bound before it keep their new values in `rec`.
Error Walker::BindRecord(const RecordInfo& info, void* rec, const Level& level,
                         const FullName& full) {
  for (const FieldPlan& f : PlanOf(binder_, info).fields) {
    if (Error e = BindField(f, rec, level, full)) return e;
  }
  return {};
}

// Looks the key up here, else in the enclosing levels; an object found here
// takes the members it lacks from the same key above, nearer levels winning.
const json::Value* Walker::InheritedLookup(const Level* level, const LookupKey& key,
                                           std::optional<json::Value>& storage) const {
  // Past the root there is no parent, which ends the recursion with "not found".
  if (level == nullptr) return nullptr;
  const json::Value* v = Lookup(*level->object, key);
  if (v == nullptr) return InheritedLookup(level->parent, key, storage);
  // A value here that isn't an object, null included, hides whatever the levels above hold for the
  // key.
  if (!v->is_object() || level->parent == nullptr) return v;
  std::optional<json::Value> above_storage;
  const json::Value* above = InheritedLookup(level->parent, key, above_storage);
  if (above == nullptr || !above->is_object()) return v;
  // The merge is one level deep and works on a copy: {a:1} here and {a:2, b:3} above give {a:1,
  // b:3}. The result points into the caller's `storage`, which must therefore live as long as the
  // pointer is used.
  json::Value merged = *v;
  for (const auto& [k, m] : above->object()) {
    if (merged.Find(k) == nullptr) merged.object().emplace_back(k, m);
  }
  storage = std::move(merged);
  return &*storage;
}

// Whether the field may be absent, given the presence of its dependency.
Result<bool> Walker::ResolveOptional(const FieldPlan& f, const json::Value& obj,
                                     const FullName& enclosing) const {
  // A dependency counts only for an optional field; without that option it isn't looked at.
  if (!f.opts->optional) return false;
  switch (f.dependency) {
    case FieldPlan::Dependency::kNone:
      return true;
    case FieldPlan::Dependency::kExclusiveUnnamed:
      return Error::New("wrong optional value for " + Quote(f.lookup.text) + " in " +
                        Quote(enclosing.Text()));
    case FieldPlan::Dependency::kExclusive:
    case FieldPlan::Dependency::kJoint:
      break;
  }
  // Presence means the key is in this object. A key set to null counts as present, and keys of
  // enclosing levels don't count, even for an inheriting field.
  const bool base = Lookup(obj, f.dependency_key) != nullptr;
  const bool self = Lookup(obj, f.lookup) != nullptr;
  if (f.dependency == FieldPlan::Dependency::kExclusive) {
    if (base == self) {
      return Error::New("set value for either " + Quote(f.dependency_key.text) + " or " +
                        Quote(f.lookup.text) + " in " + Quote(enclosing.Text()));
    }
    // Exactly one of the two is set here. If it is the other key, this field may be absent (true);
    // if it is this one, the field is required (false).
    return base;
  }
  if (base != self) {
    return Error::New("values for " + Quote(f.dependency_key.text) + " and " +
                      Quote(f.lookup.text) + " should be both provided or both not in " +
                      Quote(enclosing.Text()));
  }
  // Both keys are set or both missing: set makes the field required, missing makes it optional.
  return !base;
}

Error Walker::BindField(const FieldPlan& f, void* rec, const Level& level,
                        const FullName& enclosing) {
  // Tested before the tag error, so a skipped field never fails the record for its tag.
  if (f.skip) return {};
  if (f.tag_error) return f.tag_error;
  Result<bool> optional = ResolveOptional(f, *level.object, enclosing);
  if (!optional.ok()) return optional.error();
  return BindResolved(f, *optional, rec, level, enclosing);
}

// Kept apart from BindField so that BindEmbedded, which has already resolved `optional` to count
// members, can bind a member without resolving it twice.
Error Walker::BindResolved(const FieldPlan& f, bool optional, void* rec, const Level& level,
                           const FullName& enclosing) {
  if (f.dash) return {};
  void* target = f.field->get(rec);
  // Comes before the name is extended: an embedded record's members belong to the enclosing
  // object, so their errors carry the enclosing name.
  if (f.embedded_record) return BindEmbedded(f, optional, target, level, enclosing);
  const FullName full(&enclosing, f.key);
  if (f.env) return BindEnv(f, full, target);
  // Must stay in this scope, since `v` may point into it until BindPresent returns.
  std::optional<json::Value> storage;
  const json::Value* v = f.opts->inherit ? InheritedLookup(&level, f.lookup, storage)
                                         : Lookup(*level.object, f.lookup);
  if (v != nullptr) return BindPresent(f, optional, full, target, *v, level);
  return BindAbsent(f, optional, full, target, level);
}

Error Walker::BindEmbedded(const FieldPlan& f, bool optional, void* target, const Level& level,
                           const FullName& enclosing) {
  const RecordInfo& record = *f.target->record;
  if (!optional) return BindRecord(record, Allocate(*f.type, target), level, enclosing);
  // Optional: all or nothing of its required members.
  bool filled = false;
  // Counts for the all-or-nothing rule. With two required members and only one present, the counts
  // end at 2 and 1 and the record fails; with none present, `filled` stays false and the record is
  // simply left out.
  int required = 0;
  int required_filled = 0;
  void* inner = nullptr;
  for (const FieldPlan& sub : PlanOf(binder_, record).fields) {
    if (sub.skip) continue;
    if (sub.tag_error) return sub.tag_error;
    Result<bool> sub_optional = ResolveOptional(sub, *level.object, enclosing);
    if (!sub_optional.ok()) return sub_optional.error();
    if (sub.dash) continue;
    const bool present = Lookup(*level.object, sub.lookup) != nullptr;
    if (present) {
      if (!filled) {
        filled = true;
        // Allocated at the first present member, so an optional record with no member set leaves
        // the target untouched.
        inner = Allocate(*f.type, target);
      }
      if (Error e = BindResolved(sub, *sub_optional, inner, level, enclosing)) return e;
    }
    // An exclusive member that is set resolves to required and adds one to both counts; when its
    // counterpart is set instead, it is optional and adds nothing.
    if (!*sub_optional) {
      ++required;
      if (present) ++required_filled;
    }
  }
  if (filled && required != required_filled) {
    return Error::New(Quote(f.key) + " is not fully set");
  }
  return {};
}

Error Walker::BindPresent(const FieldPlan& f, bool optional, const FullName& full, void* target,
                          const json::Value& v, const Level& level) {
  // Null passes only for an optional field and leaves the target as it was. The key is present, so
  // the default in BindAbsent isn't applied.
  if (v.is_null()) {
    if (optional) return {};
    return Error::New("field " + Quote(f.key) + " mustn't be nil");
  }
  void* p = Allocate(*f.type, target);
  const TypeInfo& t = *f.target;
  switch (t.kind) {
    case Kind::kAny:
      *static_cast<json::Value*>(p) = v;
      return {};
    case Kind::kList:
      return BindList(full, t, p, v, level);
    case Kind::kMap:
      return BindMap(full, t, p, v, level);
    case Kind::kRecord:
      return BindRecordValue(full, t, p, v, level);
    default:
      break;
  }
  // Reached by scalar kinds only; lists, maps, records and free-form values have returned above.
  if (f.text_values) return BindText(f, t, p, v);
  return BindTyped(f, full, t, p, v);
}

Error Walker::BindRecordValue(const FullName& full, const TypeInfo& t, void* p,
                              const json::Value& v, const Level& level) {
  // The new level links to the current one, and that chain is what InheritedLookup climbs.
  if (v.is_object()) return BindRecord(*t.record, p, Level{&v, &level}, full);
  if (v.is_number()) return ExpectMismatch(full, "struct", t.name);
  return FieldMismatch(full);
}

Error Walker::BindAbsent(const FieldPlan& f, bool optional, const FullName& full, void* target,
                         const Level& level) {
  const TypeInfo& t = *f.target;
  // The default is tried before `optional`, so an optional field that has one still receives it.
  if (f.default_value) {
    const DefaultPlan& d = *f.default_value;
    void* p = Allocate(*f.type, target);
    if (t.kind == Kind::kDuration) {
      // The default was parsed with the plan; a malformed one fails here, only once the key is
      // found absent.
      if (!d.duration.ok()) return d.duration.error();
      *static_cast<Duration*>(p) = *d.duration;
      return {};
    }
    if (t.kind == Kind::kList) {
      // String lists are filled from the default's separate texts; other lists bind its parsed
      // list as if it had stood in the object.
      if (Deref(*t.elem).kind == Kind::kString) return FillList(full, t, p, d.texts, level);
      if (!d.list.ok()) return d.list.error();
      return BindList(full, t, p, *d.list, level);
    }
    return ConvertText(t, p, d.text);
  }
  if (optional) return {};
  switch (t.kind) {
    case Kind::kList:
      return FieldMismatch(full);  // a required list must be present
    case Kind::kMap:
      // An absent required map is no error: it becomes an empty map.
      t.map_clear(Allocate(*f.type, target));
      return {};
    case Kind::kRecord: {
      const Result<bool>& required = PlanOf(binder_, *t.record).required;
      if (!required.ok()) return required.error();
      if (*required) return Error::New(Quote(full.Text()) + " is not set");
      // With nothing required inside, the record is bound against an empty object, so its members
      // still get their defaults and can inherit through the parent level.
      return BindRecord(*t.record, Allocate(*f.type, target), Level{&EmptyObject(), &level}, full);
    }
    default:
      return Error::New("field " + Quote(full.Text()) + " is not set");
  }
}

}  // namespace internal

Error Bind(Binder binder, const json::Value& root, const RecordInfo& info, void* record) {
  // Arrays get a different error from the other non-object roots, such as null or a string.
  if (root.is_array()) return internal::Mismatch();
  if (!root.is_object()) return internal::Unsupported();
  const internal::FullName root_name;
  return internal::Walker(binder).BindRecord(info, record, internal::Level{&root, nullptr},
                                             root_name);
}

}  // namespace platform::binding
