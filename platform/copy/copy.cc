/*
 * Copies the members of one described record into another, pairing them by name and converting
 * between a fixed set of types. Copy and Move ask PlanFor for the plan of the two record types;
 * Match builds it by flattening both sides and pairing equal names, and CopyRecord runs its steps
 * against the raw addresses. Text pairs have their own Op, the rest go to CopyValue, which calls
 * back into CopyRecord for nested records. A pair that no rule covers is skipped without an error.
 * Pointers are untyped, so each must match the RecordInfo passed with it.
 */
#include "platform/copy/copy.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/core/plan_table.h"
#include "platform/json/value.h"

namespace platform::copy {

using binding::FieldInfo;
using binding::Kind;
using binding::RecordInfo;
using binding::TypeInfo;
using sql::NullableText;

namespace internal {

void TooManyMembers() {
  std::fputs("a protocol message has more members than the copier describes\n", stderr);
  std::abort();
}

const RecordInfo& NullableTextRecord() {
  static const RecordInfo info("sql.NullString", {binding::Field<&NullableText::String>("String"),
                                                  binding::Field<&NullableText::Valid>("Valid")});
  return info;
}

}  // namespace internal

// Raises only a leading ASCII lower-case letter, so "userId" and "UserId" meet under one name; a
// name such as "_id" or an empty one comes back unchanged.
std::string CopyName(std::string_view declared) {
  std::string name(declared);
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 32);
  return name;
}

namespace {

// Compares descriptor addresses, which relies on there being one TypeInfo object per type; the dt
// == st tests in CopyValue rest on the same rule.
bool IsNullableText(const TypeInfo* t) { return t == &binding::TypeOf<NullableText>(); }

// Durations are left out although their kind counts as signed: they are copied to another duration
// by AssignScalar and never converted to or from a plain integer.
bool IsInteger(Kind k) {
  return (binding::IsSignedKind(k) && k != Kind::kDuration) || binding::IsUnsignedKind(k);
}

// Integers travel as 64-bit unsigned bit patterns; the casts at both ends
// give the conversion of a plain cast.
uint64_t ReadInteger(Kind k, const void* p) {
  switch (k) {
    case Kind::kInt8:
      // The cast sign-extends: -1 in an int8 becomes 64 one bits, which WriteInteger narrows to -1
      // for an int16 or to 255 for a uint8.
      return static_cast<uint64_t>(*static_cast<const int8_t*>(p));
    case Kind::kInt16:
      return static_cast<uint64_t>(*static_cast<const int16_t*>(p));
    case Kind::kInt32:
      return static_cast<uint64_t>(*static_cast<const int32_t*>(p));
    case Kind::kInt64:
      return static_cast<uint64_t>(*static_cast<const int64_t*>(p));
    case Kind::kInt:
      return static_cast<uint64_t>(*static_cast<const long long*>(p));
    case Kind::kUint8:
      return *static_cast<const uint8_t*>(p);
    case Kind::kUint16:
      return *static_cast<const uint16_t*>(p);
    case Kind::kUint32:
      return *static_cast<const uint32_t*>(p);
    case Kind::kUint64:
      return *static_cast<const uint64_t*>(p);
    case Kind::kUint:
      return *static_cast<const unsigned long long*>(p);
    default:
      return 0;
  }
}

void WriteInteger(Kind k, void* p, uint64_t v) {
  switch (k) {
    case Kind::kInt8:
      *static_cast<int8_t*>(p) = static_cast<int8_t>(v);
      break;
    case Kind::kInt16:
      *static_cast<int16_t*>(p) = static_cast<int16_t>(v);
      break;
    case Kind::kInt32:
      *static_cast<int32_t*>(p) = static_cast<int32_t>(v);
      break;
    case Kind::kInt64:
      *static_cast<int64_t*>(p) = static_cast<int64_t>(v);
      break;
    case Kind::kInt:
      *static_cast<long long*>(p) = static_cast<long long>(v);
      break;
    case Kind::kUint8:
      *static_cast<uint8_t*>(p) = static_cast<uint8_t>(v);
      break;
    case Kind::kUint16:
      *static_cast<uint16_t*>(p) = static_cast<uint16_t>(v);
      break;
    case Kind::kUint32:
      *static_cast<uint32_t*>(p) = static_cast<uint32_t>(v);
      break;
    case Kind::kUint64:
      *static_cast<uint64_t*>(p) = v;
      break;
    case Kind::kUint:
      *static_cast<unsigned long long*>(p) = v;
      break;
    default:
      break;
  }
}

// Both pointers must address a real T, as nothing here can check it. With move set, the const of s
// is cast away and the source is changed, so the caller must own a mutable object there.
template <class T>
void Assign(void* d, const void* s, bool move) {
  if (move) {
    *static_cast<T*>(d) = std::move(*static_cast<T*>(const_cast<void*>(s)));
  } else {
    *static_cast<T*>(d) = *static_cast<const T*>(s);
  }
}

// Same scalar type: assigned.
bool AssignScalar(Kind k, void* d, const void* s, bool move) {
  switch (k) {
    case Kind::kBool:
      Assign<bool>(d, s, false);
      return true;
    case Kind::kFloat32:
      Assign<float>(d, s, false);
      return true;
    case Kind::kFloat64:
      Assign<double>(d, s, false);
      return true;
    case Kind::kString:
      Assign<std::string>(d, s, move);
      return true;
    case Kind::kDuration:
      Assign<binding::Duration>(d, s, false);
      return true;
    case Kind::kAny:
      Assign<json::Value>(d, s, move);
      return true;
    default:
      return false;
  }
}

bool IsTextList(const TypeInfo* t) {
  return t->kind == Kind::kList && t->elem->kind == Kind::kString;
}

// Keeps NullableText out of the record rules, so a list of them is replaced through the same-type
// path instead of being appended to member by member.
bool IsRecord(const TypeInfo* t) { return t->kind == Kind::kRecord && !IsNullableText(t); }

// A member found by copy name: the chain of embedded fields leading to it.
struct Member {
  std::string name;
  // Runs from the outermost embedded field to the member itself, so it is never empty: a field Id
  // inside an embedded Base has the path Base, Id.
  std::vector<const FieldInfo*> path;
};

// The members of a record by copy name: the record's own fields first, then
// the members of its embedded fields, each name taken once.
void Flatten(const RecordInfo& info, std::vector<const FieldInfo*>& prefix,
             std::vector<Member>& out) {
  auto taken = [&](const std::string& name) {
    for (const Member& m : out) {
      if (m.name == name) return true;
    }
    return false;
  };
  for (const FieldInfo& f : info.fields) {
    if (f.embedded) continue;
    std::string name = CopyName(f.name);
    if (taken(name)) continue;
    Member m{std::move(name), prefix};
    m.path.push_back(&f);
    out.push_back(std::move(m));
  }
  // Goes depth first: everything under the first embedded record is taken before the second one's
  // fields, so the earlier one wins a shared name. prefix is restored after each descent because
  // the caller goes on using it.
  for (const FieldInfo& f : info.fields) {
    if (!f.embedded || f.type->kind != Kind::kRecord) continue;
    prefix.push_back(&f);
    Flatten(*f.type->record, prefix, out);
    prefix.pop_back();
  }
}

// Each field's address serves as the record that holds the next field, which works because Flatten
// descends only into fields that are records themselves, not optional ones.
void* Locate(const std::vector<const FieldInfo*>& path, void* record) {
  for (const FieldInfo* f : path) record = f->get(record);
  return record;
}
const void* Locate(const std::vector<const FieldInfo*>& path, const void* record) {
  for (const FieldInfo* f : path) record = f->cget(record);
  return record;
}

}  // namespace

namespace internal {

// What one step of a plan does: the common pairs are decided when the plan is
// made; everything else goes through CopyValue.
enum class Op {
  kText,          // text to text
  kNullable,      // NullableText to NullableText
  kTextNullable,  // rule 2
  kNullableText,  // rule 3
  kValue,         // CopyValue decides
};

// The field pointers lead into the RecordInfo objects the plan was made from, so those must
// outlive the plan and keep their field lists unchanged.
struct Step {
  std::vector<const FieldInfo*> dst;  // path to the destination member
  std::vector<const FieldInfo*> src;  // path to the source member
  const TypeInfo* dt;
  const TypeInfo* st;
  Op op;
};

// The pairs of a destination and a source record type, matched by name.
struct Plan {
  std::vector<Step> steps;
};

}  // namespace internal

namespace {

using internal::Op;
using internal::Plan;
using internal::Step;

// Steps follow the order of the destination's flattened members. A destination member without a
// namesake in the source gets no step and so keeps its value.
Plan Match(const RecordInfo& dst, const RecordInfo& src) {
  std::vector<const FieldInfo*> prefix;
  std::vector<Member> d, s;
  Flatten(dst, prefix, d);
  Flatten(src, prefix, s);
  Plan out;
  for (Member& dm : d) {
    for (Member& sm : s) {
      if (sm.name != dm.name) continue;
      // dm.path can be moved from because both ways on from here leave the inner loop; dm is not
      // looked at again.
      Step step{std::move(dm.path), sm.path, nullptr, nullptr, Op::kValue};
      step.dt = step.dst.back()->type;
      step.st = step.src.back()->type;
      const bool dn = IsNullableText(step.dt), sn = IsNullableText(step.st);
      if (dn && sn) {
        step.op = Op::kNullable;
      } else if (dn && step.st->kind == Kind::kString) {
        step.op = Op::kTextNullable;
      } else if (sn && step.dt->kind == Kind::kString) {
        step.op = Op::kNullableText;
      } else if (dn || sn) {
        // Leaves the inner loop before the push, so the pair gets no step. Names are unique within
        // s, so no later member could match.
        break;  // NullableText against anything else: nothing to copy
      } else if (step.dt == step.st && step.dt->kind == Kind::kString) {
        step.op = Op::kText;
      }
      out.steps.push_back(std::move(step));
      break;
    }
  }
  return out;
}

void CopyValue(const TypeInfo* dt, void* d, const TypeInfo* st, const void* s, bool move);

void CopyRecord(const Plan& plan, void* dst, const void* src, bool move) {
  for (const Step& step : plan.steps) {
    void* d = Locate(step.dst, dst);
    const void* s = Locate(step.src, src);
    switch (step.op) {
      case Op::kText:
        Assign<std::string>(d, s, move);
        break;
      case Op::kNullable:
        Assign<NullableText>(d, s, move);
        break;
      case Op::kTextNullable: {
        auto* n = static_cast<NullableText*>(d);
        Assign<std::string>(&n->String, s, move);
        // An empty text counts as present too: "" arrives as an empty String with Valid true.
        n->Valid = true;
        break;
      }
      case Op::kNullableText: {
        const auto* n = static_cast<const NullableText*>(s);
        // An invalid source does not clear the destination: a text "a" there stays "a".
        if (n->Valid) Assign<std::string>(d, &n->String, move);
        break;
      }
      case Op::kValue:
        CopyValue(step.dt, d, step.st, s, move);
        break;
    }
  }
}

void CopyValue(const TypeInfo* dt, void* d, const TypeInfo* st, const void* s, bool move) {
  // Rules 2 and 3, and NullableText to NullableText.
  if (IsNullableText(dt) || IsNullableText(st)) {
    // Match settles these pairs for members, so this branch serves values reached as elements of
    // lists or optionals.
    if (IsNullableText(dt) && IsNullableText(st)) {
      Assign<NullableText>(d, s, move);
    } else if (IsNullableText(dt) && st->kind == Kind::kString) {
      auto* n = static_cast<NullableText*>(d);
      Assign<std::string>(&n->String, s, move);
      n->Valid = true;
    } else if (dt->kind == Kind::kString) {
      const auto* n = static_cast<const NullableText*>(s);
      if (n->Valid) Assign<std::string>(d, &n->String, move);
    }
    return;
  }
  // Rule 1: integers of any widths.
  if (IsInteger(dt->kind) && IsInteger(st->kind)) {
    // No range check is made; the low bits are kept, so 300 in an int32 arrives in a uint8 as 44.
    WriteInteger(dt->kind, d, ReadInteger(st->kind, s));
    return;
  }
  // Rule 4: a list of texts; empty stands for absent.
  if (IsTextList(st)) {
    using Texts = std::vector<std::string>;
    const auto& list = *static_cast<const Texts*>(s);
    // Returning before any write leaves the destination as it was, and an absent optional list
    // stays absent.
    if (list.empty()) return;
    if (IsTextList(dt)) {
      Assign<Texts>(d, s, move);
    } else if (dt->kind == Kind::kOptional && IsTextList(dt->elem)) {
      Assign<Texts>(dt->opt_emplace(d), s, move);
    } else if (dt->kind == Kind::kAny) {
      json::Value::Array items;
      items.reserve(list.size());
      for (const std::string& text : list) {
        items.push_back(
            json::Value::String(move ? std::move(const_cast<std::string&>(text)) : text));
      }
      *static_cast<json::Value*>(d) = json::Value::MakeArray(std::move(items));
    }
    return;
  }
  // Rule 5: a record or a present optional record into a record.
  const TypeInfo* src_record = st;
  if (st->kind == Kind::kOptional) {
    // From here on s is the address of the contained value, or null when the optional is absent.
    s = st->opt_get(s);
    src_record = st->elem;
    if (!IsRecord(src_record)) {
      // An optional scalar or list: same type only.
      if (dt == st && s != nullptr) CopyValue(dt->elem, dt->opt_emplace(d), st->elem, s, move);
      return;
    }
    // Must come before the opt_emplace below, or an absent source would turn an absent destination
    // into a present, unfilled record.
    if (s == nullptr) return;
  }
  if (IsRecord(src_record)) {
    const TypeInfo* dst_record = dt;
    if (dt->kind == Kind::kOptional) {
      dst_record = dt->elem;
      // Tested before the emplace, so that an optional of another type is not made present for a
      // copy that cannot happen.
      if (!IsRecord(dst_record)) return;
      d = dt->opt_emplace(d);
    }
    if (!IsRecord(dst_record)) return;
    // The nested plan is fetched when a value is at hand, not while Match runs, so a record type
    // that reaches itself through a list or an optional can still be planned.
    CopyRecord(internal::PlanFor(*dst_record->record, *src_record->record), d, s, move);
    return;
  }
  // Rule 6: a list of records, element by element, appended.
  if (st->kind == Kind::kList && dt->kind == Kind::kList && IsRecord(st->elem) &&
      IsRecord(dt->elem)) {
    const size_t n = st->list_size(s);
    if (n == 0) return;
    const Plan& plan = internal::PlanFor(*dt->elem->record, *st->elem->record);
    // Existing elements stay in front: 2 in the destination and 3 in the source give 5.
    for (size_t i = 0; i < n; ++i) CopyRecord(plan, dt->list_append(d), st->list_cat(s, i), move);
    return;
  }
  // Rule 1: the same type, a list of scalars element by element.
  if (dt != st) return;
  // Unlike the record lists above, the destination is resized to the source's length: 5 elements
  // copied from 2 end as 2, and an empty source empties it. Lists whose element types differ, even
  // by integer width, have already returned.
  if (dt->kind == Kind::kList) {
    const size_t n = st->list_size(s);
    dt->list_resize(d, n);
    for (size_t i = 0; i < n; ++i)
      CopyValue(dt->elem, dt->list_at(d, i), st->elem, st->list_cat(s, i), move);
    return;
  }
  // Integers were handled further up, so this serves the remaining scalar kinds; a kind
  // AssignScalar does not list leaves the destination untouched.
  AssignScalar(dt->kind, d, s, move);
}

}  // namespace

namespace internal {

const Plan& PlanFor(const RecordInfo& dst, const RecordInfo& src) {
  // Made once per pair of types: a copy inside a loop takes no lock.
  static PlanTable<std::pair<const RecordInfo*, const RecordInfo*>, Plan> plans;
  // The key is the two addresses, destination first, so A to B and B to A are separate plans, and
  // a RecordInfo must stay at one address while the process uses it.
  return plans.Get({&dst, &src}, [&] { return Match(dst, src); });
}

// Runs a plan the caller already holds, without a lookup. The plan must come from the record types
// of dst and src in that order, and with move set src is modified despite its const.
void Apply(const Plan& plan, void* dst, const void* src, bool move) {
  CopyRecord(plan, dst, src, move);
}

}  // namespace internal

void Copy(const RecordInfo& dst_info, void* dst, const RecordInfo& src_info, const void* src) {
  CopyRecord(internal::PlanFor(dst_info, src_info), dst, src, false);
}

// Takes src as non-const because texts and json values are moved out of it; numbers, booleans and
// durations are copied and stay readable there.
void Move(const RecordInfo& dst_info, void* dst, const RecordInfo& src_info, void* src) {
  CopyRecord(internal::PlanFor(dst_info, src_info), dst, src, true);
}

}  // namespace platform::copy
