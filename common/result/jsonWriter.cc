#include "common/result/jsonWriter.h"

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/json/writer.h"

namespace result {

namespace {

using platform::Error;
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
      return type.opt_get(p) == nullptr;
    case Kind::kAny:
      return static_cast<const Value*>(p)->is_null();
    case Kind::kRecord:
      return false;
  }
  return false;
}

Error Write(Writer& w, const TypeInfo& type, const void* p);

Error WriteMembers(Writer& w, const RecordInfo& record, const void* p);

Error WriteField(Writer& w, const FieldInfo& f, const void* record) {
  JsonTag tag = ParseTag(f);
  if (tag.skip) return Error();
  const void* p = f.cget(record);
  if (f.embedded && tag.name.empty()) {
    // Flattened: an embedded record, directly or through an optional.
    const TypeInfo* t = f.type;
    if (t->kind == Kind::kOptional) {
      p = t->opt_get(p);
      if (p == nullptr) return Error();
      t = t->elem;
    }
    if (t->kind == Kind::kRecord) return WriteMembers(w, *t->record, p);
  }
  if (tag.omitempty && IsEmpty(*f.type, p)) return Error();
  w.Key(tag.name.empty() ? std::string_view(f.name) : tag.name);
  return Write(w, *f.type, p);
}

Error WriteMembers(Writer& w, const RecordInfo& record, const void* p) {
  for (const FieldInfo& f : record.fields) {
    if (Error e = WriteField(w, f, p)) return e;
  }
  return Error();
}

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
      w.Int(static_cast<const std::chrono::nanoseconds*>(p)->count());
      return Error();
    case Kind::kList: {
      w.BeginArray();
      const size_t n = type.list_size(p);
      for (size_t i = 0; i < n; ++i) {
        if (Error e = Write(w, *type.elem, type.list_cat(p, i))) return e;
      }
      w.EndArray();
      return Error();
    }
    case Kind::kMap: {
      w.BeginObject();
      Error err;
      type.map_each(p, [&](const std::string& key, const void* v) {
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
      if (Error e = WriteMembers(w, *type.record, p)) return e;
      w.EndObject();
      return Error();
    }
  }
  return Error::New("json: unsupported type: " + type.name);
}

}  // namespace

Error WriteJson(Writer& w, const TypeInfo& type, const void* p) { return Write(w, type, p); }

Error AppendJson(std::string& out, const TypeInfo& type, const void* p) {
  Writer w(out);
  return Write(w, type, p);
}

}  // namespace result
