/*
 * Encodes a value by recursion over its type description: Write switches on the kind, and records
 * go through WriteMembers, which follows a cached RecordPlan of keys and flags. Estimate walks the
 * same shapes without output, so that a caller can reserve the text first. The two walks share the
 * plans and EmbeddedRecord, and a change to what one writes has to be matched in the other. Values
 * are reached through untyped pointers, so description and value must belong together.
 */
#include "common/result/jsonWriter.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/core/plan_table.h"
#include "platform/json/writer.h"

namespace result {

namespace {

using platform::Error;
using platform::PlanTable;
using platform::binding::FieldInfo;
using platform::binding::Kind;
using platform::binding::RecordInfo;
using platform::binding::TypeInfo;
using platform::json::Value;
using platform::json::Writer;

// The parts of a field's "json" tag that matter for writing.
struct JsonTag {
  std::string_view name;
  bool present = false;  // the field has a "json" entry
  bool skip = false;     // "-"
  bool omitempty = false;
};

// Splits the tag at its commas: "id,omitempty" gives the name "id" and sets omitempty. A lone "-"
// sets skip, but "-," does not, because it has a comma; its member is written under the key "-".
// Options other than omitempty are ignored.
JsonTag ParseTag(const FieldInfo& f) {
  JsonTag t;
  const std::string* tag = f.Tag("json");
  if (tag == nullptr) return t;
  t.present = true;
  std::string_view rest = *tag;
  size_t comma = rest.find(',');
  t.name = rest.substr(0, comma);
  if (comma == std::string_view::npos) {
    t.skip = t.name == "-";
    return t;
  }
  rest.remove_prefix(comma + 1);
  while (!rest.empty()) {
    size_t c = rest.find(',');
    if (rest.substr(0, c) == "omitempty") t.omitempty = true;
    if (c == std::string_view::npos) break;
    rest.remove_prefix(c + 1);
  }
  return t;
}

// A record's members as the writer walks them, worked out once per record
// description: the tag parsed, the key chosen.
struct MemberPlan {
  const FieldInfo* field;
  std::string_view key;  // the tag's name or the field's (both live as long as the description)
  bool omitempty;
  bool flatten;  // an embedded record without a tag name: its members inline
};
struct RecordPlan {
  std::vector<MemberPlan> members;  // fields tagged "-" left out
};

// The plan points into `record.fields` and views its strings, so the description must neither move
// nor change once it has been planned.
RecordPlan MakePlan(const RecordInfo& record) {
  RecordPlan plan;
  for (const FieldInfo& f : record.fields) {
    JsonTag tag = ParseTag(f);
    if (tag.skip) continue;
    // An embedded field tagged ",omitempty" still has an empty name and is flattened; one tagged
    // "base" becomes an ordinary member under that key.
    plan.members.push_back({&f, tag.name.empty() ? std::string_view(f.name) : tag.name,
                            tag.omitempty, f.embedded && tag.name.empty()});
  }
  return plan;
}

// The plan of a record description, made once: writing a list of records
// takes no lock.
const RecordPlan& PlanOf(const RecordInfo& record) {
  static PlanTable<const RecordInfo*, RecordPlan> plans;
  return plans.Get(&record, [&] { return MakePlan(record); });
}

// What counts as empty for omitempty: false, 0, "", an empty list or
// map, an absent optional or a null any. Records are never empty.
bool IsEmpty(const TypeInfo& type, const void* p) {
  switch (type.kind) {
    case Kind::kBool:
      return !*static_cast<const bool*>(p);
    case Kind::kInt8:
      return *static_cast<const int8_t*>(p) == 0;
    case Kind::kInt16:
      return *static_cast<const int16_t*>(p) == 0;
    case Kind::kInt32:
      return *static_cast<const int32_t*>(p) == 0;
    case Kind::kInt64:
    case Kind::kInt:
      return *static_cast<const int64_t*>(p) == 0;
    case Kind::kUint8:
      return *static_cast<const uint8_t*>(p) == 0;
    case Kind::kUint16:
      return *static_cast<const uint16_t*>(p) == 0;
    case Kind::kUint32:
      return *static_cast<const uint32_t*>(p) == 0;
    case Kind::kUint64:
    case Kind::kUint:
      return *static_cast<const uint64_t*>(p) == 0;
    // Negative zero compares equal to 0 and counts as empty. A NaN does not, so it goes on to
    // Writer::Float.
    case Kind::kFloat32:
      return *static_cast<const float*>(p) == 0;
    case Kind::kFloat64:
      return *static_cast<const double*>(p) == 0;
    case Kind::kString:
      return static_cast<const std::string*>(p)->empty();
    case Kind::kDuration:
      return static_cast<const std::chrono::nanoseconds*>(p)->count() == 0;
    case Kind::kList:
      return type.list_size(p) == 0;
    case Kind::kMap:
      return type.map_has == nullptr || !type.map_has(p);
    case Kind::kOptional:
      // Presence alone decides: an optional that holds 0 is not empty and is written.
      return type.opt_get(p) == nullptr;
    case Kind::kAny:
      return static_cast<const Value*>(p)->is_null();
    case Kind::kRecord:
      return false;
  }
  return false;
}

// A flattened member's embedded record, directly or through an optional;
// value is null when the optional is empty. None when the member is not a
// record.
struct Embedded {
  const RecordInfo* record;
  const void* value;
};

// The two ways of having no record differ for the callers: nullopt sends the member on to be
// handled under its own key, while a null `value` means that there are no members to add. One
// optional layer is looked through, so an optional of an optional gives nullopt.
std::optional<Embedded> EmbeddedRecord(const FieldInfo& f, const void* v) {
  const TypeInfo* t = f.type;
  if (t->kind == Kind::kOptional) {
    t = t->elem;
    if (t->kind != Kind::kRecord) return std::nullopt;
    return Embedded{t->record, f.type->opt_get(v)};
  }
  if (t->kind != Kind::kRecord) return std::nullopt;
  return Embedded{t->record, v};
}

Error Write(Writer& w, const TypeInfo& type, const void* p);

// Writes the members without the braces, which are the caller's job. That lets a flattened record
// call this again and put its members into the object already open.
Error WriteMembers(Writer& w, const RecordPlan& plan, const void* p) {
  for (const MemberPlan& m : plan.members) {
    const FieldInfo& f = *m.field;
    const void* v = f.cget(p);
    if (m.flatten) {
      if (std::optional<Embedded> e = EmbeddedRecord(f, v)) {
        // An absent embedded record leaves no trace, not even a null, as there is no key to put it
        // under.
        if (!e->value) continue;
        if (Error err = WriteMembers(w, PlanOf(*e->record), e->value)) return err;
        continue;
      }
    }
    // Comes after the flattening, so omitempty has no effect on a flattened record.
    if (m.omitempty && IsEmpty(*f.type, v)) continue;
    w.Key(m.key);
    if (Error e = Write(w, *f.type, v)) return e;
  }
  return Error();
}

// Casts `p` by `type.kind` without a check, so it must point to a value of exactly that type. An
// error returns at once and leaves the arrays and objects opened so far unclosed.
Error Write(Writer& w, const TypeInfo& type, const void* p) {
  switch (type.kind) {
    case Kind::kBool:
      w.Bool(*static_cast<const bool*>(p));
      return Error();
    case Kind::kInt8:
      w.Int(*static_cast<const int8_t*>(p));
      return Error();
    case Kind::kInt16:
      w.Int(*static_cast<const int16_t*>(p));
      return Error();
    case Kind::kInt32:
      w.Int(*static_cast<const int32_t*>(p));
      return Error();
    case Kind::kInt64:
    case Kind::kInt:
      w.Int(*static_cast<const int64_t*>(p));
      return Error();
    case Kind::kUint8:
      w.Uint(*static_cast<const uint8_t*>(p));
      return Error();
    case Kind::kUint16:
      w.Uint(*static_cast<const uint16_t*>(p));
      return Error();
    case Kind::kUint32:
      w.Uint(*static_cast<const uint32_t*>(p));
      return Error();
    case Kind::kUint64:
    case Kind::kUint:
      w.Uint(*static_cast<const uint64_t*>(p));
      return Error();
    case Kind::kFloat32:
      return w.Float(*static_cast<const float*>(p));
    case Kind::kFloat64:
      return w.Float(*static_cast<const double*>(p));
    case Kind::kString:
      w.String(*static_cast<const std::string*>(p));
      return Error();
    case Kind::kDuration:
      // A duration of 1.5 s is written as 1500000000.
      w.Int(static_cast<const std::chrono::nanoseconds*>(p)->count());
      return Error();
    case Kind::kList: {
      w.BeginArray();
      const size_t n = type.list_size(p);
      // Records skip the recursive Write here, which would look up the same plan again for each
      // element.
      if (type.elem->kind == Kind::kRecord) {
        // One plan for every element.
        const RecordPlan& plan = PlanOf(*type.elem->record);
        for (size_t i = 0; i < n; ++i) {
          w.BeginObject();
          if (Error e = WriteMembers(w, plan, type.list_cat(p, i))) return e;
          w.EndObject();
        }
      } else {
        for (size_t i = 0; i < n; ++i) {
          if (Error e = Write(w, *type.elem, type.list_cat(p, i))) return e;
        }
      }
      w.EndArray();
      return Error();
    }
    case Kind::kMap: {
      w.BeginObject();
      Error err;
      type.map_each(p, [&](const std::string& key, const void* v) {
        // The callback returns nothing and so cannot end the walk. After a failure the remaining
        // entries are passed over, which keeps the first error from being overwritten.
        if (err) return;
        w.Key(key);
        err = Write(w, *type.elem, v);
      });
      if (err) return err;
      w.EndObject();
      return Error();
    }
    case Kind::kOptional: {
      const void* target = type.opt_get(p);
      if (target == nullptr) {
        w.Null();
        return Error();
      }
      return Write(w, *type.elem, target);
    }
    case Kind::kAny:
      return w.Tree(*static_cast<const Value*>(p));
    case Kind::kRecord: {
      w.BeginObject();
      if (Error e = WriteMembers(w, PlanOf(*type.record), p)) return e;
      w.EndObject();
      return Error();
    }
  }
  // Reached when the kind matches no case. The switch has no default label, so a compiler that
  // checks enum switches can report a missing kind.
  return Error::New("json: unsupported type: " + type.name);
}

// Bytes of the JSON text without escapes; see EstimateJson.
size_t Estimate(const TypeInfo& type, const void* p);

// Leans to the high side: members that omitempty would drop are counted, and so are braces for a
// flattened record, which writes none. A record with one integer member "id" counts 2 + (2 + 4 +
// 20) = 28 bytes, while {"id":7} takes 8.
size_t EstimateMembers(const RecordPlan& plan, const void* p) {
  size_t n = 2;  // the braces
  for (const MemberPlan& m : plan.members) {
    const FieldInfo& f = *m.field;
    const void* v = f.cget(p);
    if (m.flatten) {
      if (std::optional<Embedded> e = EmbeddedRecord(f, v)) {
        if (e->value) n += EstimateMembers(PlanOf(*e->record), e->value);
        continue;
      }
    }
    n += m.key.size() + 4 + Estimate(*f.type, v);  // quotes, colon, comma
  }
  return n;
}

size_t Estimate(const TypeInfo& type, const void* p) {
  switch (type.kind) {
    case Kind::kString:
      return static_cast<const std::string*>(p)->size() + 2;
    case Kind::kList: {
      const size_t n = type.list_size(p);
      // The brackets and one comma per element, one more than is written. Three strings "ab" give
      // 2 + 3 + 3 * 4 = 17 for a text of 16 bytes.
      size_t total = 2 + n;
      if (type.elem->kind == Kind::kRecord) {
        const RecordPlan& plan = PlanOf(*type.elem->record);
        for (size_t i = 0; i < n; ++i) total += EstimateMembers(plan, type.list_cat(p, i));
      } else {
        for (size_t i = 0; i < n; ++i) total += Estimate(*type.elem, type.list_cat(p, i));
      }
      return total;
    }
    case Kind::kOptional: {
      const void* target = type.opt_get(p);
      // 4 is the length of null.
      return target == nullptr ? 4 : Estimate(*type.elem, target);
    }
    case Kind::kRecord:
      return EstimateMembers(PlanOf(*type.record), p);
    case Kind::kMap:
    case Kind::kAny:
      return 16;  // not walked: growth covers them
    case Kind::kFloat32:
    case Kind::kFloat64:
      return 32;  // the longest shortest form, sign included, is 25
    default:
      return 20;  // an integer ("-9223372036854775808"), a duration or a boolean
  }
}

}  // namespace

// Continues a writer that is already under way: AppendEnvelope uses it to put the answer after the
// "data" key, ListAnswer::Add to put items into its open array.
Error WriteJson(Writer& w, const TypeInfo& type, const void* p) { return Write(w, type, p); }

// The result serves as a reservation, not a limit; when it is too low, the string grows while it
// is written.
size_t EstimateJson(const TypeInfo& type, const void* p) { return Estimate(type, p); }

// Starts a new writer behind whatever `out` already holds. It reserves nothing itself, so a caller
// with a large value can do so first from EstimateJson.
Error AppendJson(std::string& out, const TypeInfo& type, const void* p) {
  Writer w(out);
  return Write(w, type, p);
}

}  // namespace result
