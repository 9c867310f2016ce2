// Lists and maps: a list from a list (or from the JSON text of one), element
// by element; a map from an object (or from the JSON text of one), member by
// member.
#include <string>

#include "platform/binding/internal/convert.h"
#include "platform/binding/internal/walker.h"

namespace platform::binding::internal {

// An array and the JSON text of one, such as "[1,2]", both end in FillList and give the same list.
// A number gets an error that names the expected kind, while a boolean or null gets the plain
// field mismatch.
Error Walker::BindList(const FullName& full, const TypeInfo& t, void* p, const json::Value& v,
                       const Level& level) {
  switch (v.type()) {
    case json::Value::Type::kArray:
      return FillList(full, t, p, v.array(), level);
    case json::Value::Type::kString: {
      // `decoded` owns the array that FillList reads by reference, so it must stay in scope until
      // that call returns.
      auto decoded = DecodeJsonText(v.text());
      if (!decoded.ok()) return decoded.error();
      if (!decoded->is_array()) return FieldMismatch(full);
      return FillList(full, t, p, decoded->array(), level);
    }
    case json::Value::Type::kNumber:
      return ExpectMismatch(full, "slice", t.name);
    default:
      return FieldMismatch(full);
  }
}

Error Walker::FillList(const FullName& full, const TypeInfo& t, void* p,
                       const json::Value::Array& items, const Level& level) {
  if (items.empty()) {
    // An empty array does empty the list, unlike an array of nulls, which returns before any
    // resize.
    t.list_resize(p, 0);
    return {};
  }
  bool any = false;
  for (const auto& item : items) any = any || !item.is_null();
  if (!any) return {};  // a list of nothing but nulls leaves the field as it was
  t.list_resize(p, items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    // A null keeps its position. For [null, 5] the list is resized to 2, slot 0 stays as
    // list_resize left it, and 5 goes to index 1, which errors name with "[1]".
    if (items[i].is_null()) continue;
    const FullName name(&full, i);
    if (Error e = BindElement(name, *t.elem, t.list_at(p, i), items[i], level)) return e;
  }
  return {};
}

Error Walker::BindElement(const FullName& full, const TypeInfo& type, void* target,
                          const json::Value& v, const Level& level) {
  // Allocate and Deref follow the same chain of optionals, so p points at a value of type t. The
  // casts below rely on that pairing.
  void* p = Allocate(type, target);
  const TypeInfo& t = Deref(type);
  switch (t.kind) {
    case Kind::kAny:
      *static_cast<json::Value*>(p) = v;
      return {};
    case Kind::kList:
      return BindList(full, t, p, v, level);
    case Kind::kRecord:
      if (!v.is_object()) return Mismatch();
      return BindRecord(*t.record, p, Level{&v, &level}, full);
    case Kind::kMap:
      // JSON text is not decoded for a map inside a list: a string goes on to ConvertText, which
      // answers a map kind with Unsupported.
      if (v.is_object()) return FillMap(full, t, p, v, level);
      break;
    default:
      break;
  }
  switch (v.type()) {
    case json::Value::Type::kString:
    case json::Value::Type::kNumber:
      // Texts and numbers convert alike here: "12" fills an integer element, and the number 1 sets
      // a boolean one to true.
      return ConvertText(t, p, v.text());
    case json::Value::Type::kBool:
      if (t.kind != Kind::kBool) return Mismatch();
      *static_cast<bool*>(p) = v.as_bool();
      return {};
    default:
      return Mismatch();
  }
}

Error Walker::BindMap(const FullName& full, const TypeInfo& t, void* p, const json::Value& v,
                      const Level& level) {
  switch (v.type()) {
    case json::Value::Type::kObject:
      return FillMap(full, t, p, v, level);
    case json::Value::Type::kString: {
      auto decoded = DecodeJsonText(v.text());
      if (!decoded.ok()) return decoded.error();
      if (!decoded->is_object()) return FieldMismatch(full);
      return FillMap(full, t, p, *decoded, level);
    }
    case json::Value::Type::kNumber:
      return ExpectMismatch(full, "map", t.name);
    default:
      return FieldMismatch(full);
  }
}

Error Walker::FillMap(const FullName& full, const TypeInfo& t, void* p, const json::Value& obj,
                      const Level& level) {
  // The old entries go before any member is checked, so a failure part way does not bring them
  // back.
  t.map_clear(p);
  for (const auto& [key, member] : obj.object()) {
    void* slot = t.map_slot(p, key);
    const TypeInfo& et = *t.elem;
    if (member.is_null()) {
      if (et.kind == Kind::kOptional || et.kind == Kind::kAny) continue;
      return Mismatch();
    }
    void* ep = Allocate(et, slot);
    const TypeInfo& vt = Deref(et);
    const FullName name(&full, key);
    if (vt.kind == Kind::kAny) {
      *static_cast<json::Value*>(ep) = member;
      continue;
    }
    Error e;
    switch (member.type()) {
      case json::Value::Type::kString:
        // Map members are held to stricter kinds than list elements: the string "5" is a mismatch
        // for an integer value, though BindElement would convert it.
        if (vt.kind != Kind::kString) return Mismatch();
        *static_cast<std::string*>(ep) = member.text();
        break;
      case json::Value::Type::kBool:
        if (vt.kind != Kind::kBool) return Mismatch();
        *static_cast<bool*>(ep) = member.as_bool();
        break;
      case json::Value::Type::kNumber:
        if (vt.kind == Kind::kString) {
          *static_cast<std::string*>(ep) = member.text();
        } else if (IsNumberKind(vt.kind)) {
          e = SetNumber(vt, ep, member.text());
        } else {
          return Mismatch();
        }
        break;
      case json::Value::Type::kObject:
        if (vt.kind == Kind::kRecord) {
          // A record opens a new level, so lookups from inside it can reach the enclosing objects.
          // A nested map passes `level` on unchanged and adds no step to that chain.
          e = BindRecord(*vt.record, ep, Level{&member, &level}, name);
        } else if (vt.kind == Kind::kMap) {
          e = FillMap(name, vt, ep, member, level);
        } else {
          return Mismatch();
        }
        break;
      case json::Value::Type::kArray:
        if (vt.kind != Kind::kList) return Mismatch();
        // The items of this list go through BindElement, so the looser conversions apply again
        // below this point.
        e = FillList(name, vt, ep, member.array(), level);
        break;
      default:
        return Mismatch();
    }
    if (e) return e;
  }
  return {};
}

}  // namespace platform::binding::internal
