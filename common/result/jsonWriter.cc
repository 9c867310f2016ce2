#include "common/result/jsonWriter.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "platform/json/escape.h"

namespace result {

namespace {

using platform::Error;
using platform::binding::FieldInfo;
using platform::binding::Kind;
using platform::binding::RecordInfo;
using platform::binding::TypeInfo;
using platform::json::Value;

template <class Int>
void AppendInt(std::string& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  (void)ec;  // 24 bytes hold any 64-bit integer
  out.append(buf, end);
}

// Shortest text that reads back as the same float of its own width; fixed
// notation for ordinary magnitudes, exponent notation for the very small and
// the very large, with the exponent's leading zero dropped ("1e-7").
template <class Float>
Error AppendFloat(std::string& out, Float f) {
  if (std::isnan(f) || std::isinf(f)) {
    return Error::New(std::string("json: unsupported value: ") +
                      (std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf")));
  }
  char buf[64];
  const double a = std::fabs(static_cast<double>(f));
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), f,
                                 exp ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) return Error::New("json: unsupported float value");
  size_t n = static_cast<size_t>(end - buf);
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];  // e-07 -> e-7
    --n;
  }
  out.append(buf, n);
  return Error();
}

Error AppendValue(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      out.append("null");
      return Error();
    case Value::Type::kBool:
      out.append(v.as_bool() ? "true" : "false");
      return Error();
    case Value::Type::kNumber:
      if (!IsJsonNumber(v.text())) {
        std::string msg = "json: invalid number literal ";
        platform::json::AppendQuoted(msg, v.text());
        return Error::New(std::move(msg));
      }
      out.append(v.text());
      return Error();
    case Value::Type::kString:
      platform::json::AppendQuoted(out, v.text());
      return Error();
    case Value::Type::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.array()) {
        if (!first) out.push_back(',');
        first = false;
        if (Error e = AppendValue(out, item)) return e;
      }
      out.push_back(']');
      return Error();
    }
    case Value::Type::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.object()) {
        if (!first) out.push_back(',');
        first = false;
        platform::json::AppendQuoted(out, key);
        out.push_back(':');
        if (Error e = AppendValue(out, item)) return e;
      }
      out.push_back('}');
      return Error();
    }
  }
  return Error();
}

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

// Go's notion of an empty value for omitempty: false, 0, "", an empty list or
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

Error AppendMembers(std::string& out, const RecordInfo& record, const void* p, bool& first);

Error AppendField(std::string& out, const FieldInfo& f, const void* record, bool& first) {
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
    if (t->kind == Kind::kRecord) return AppendMembers(out, *t->record, p, first);
  }
  if (tag.omitempty && IsEmpty(*f.type, p)) return Error();
  if (!first) out.push_back(',');
  first = false;
  platform::json::AppendQuoted(out, tag.name.empty() ? std::string_view(f.name) : tag.name);
  out.push_back(':');
  return AppendJson(out, *f.type, p);
}

Error AppendMembers(std::string& out, const RecordInfo& record, const void* p, bool& first) {
  for (const FieldInfo& f : record.fields) {
    if (Error e = AppendField(out, f, p, first)) return e;
  }
  return Error();
}

}  // namespace

bool IsJsonNumber(std::string_view s) {
  size_t i = 0;
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == s.size();
}

Error AppendJson(std::string& out, const TypeInfo& type, const void* p) {
  switch (type.kind) {
    case Kind::kBool:
      out.append(*static_cast<const bool*>(p) ? "true" : "false");
      return Error();
    case Kind::kInt8:
      AppendInt(out, *static_cast<const int8_t*>(p));
      return Error();
    case Kind::kInt16:
      AppendInt(out, *static_cast<const int16_t*>(p));
      return Error();
    case Kind::kInt32:
      AppendInt(out, *static_cast<const int32_t*>(p));
      return Error();
    case Kind::kInt64:
    case Kind::kInt:
      AppendInt(out, *static_cast<const int64_t*>(p));
      return Error();
    case Kind::kUint8:
      AppendInt(out, *static_cast<const uint8_t*>(p));
      return Error();
    case Kind::kUint16:
      AppendInt(out, *static_cast<const uint16_t*>(p));
      return Error();
    case Kind::kUint32:
      AppendInt(out, *static_cast<const uint32_t*>(p));
      return Error();
    case Kind::kUint64:
    case Kind::kUint:
      AppendInt(out, *static_cast<const uint64_t*>(p));
      return Error();
    case Kind::kFloat32:
      return AppendFloat(out, *static_cast<const float*>(p));
    case Kind::kFloat64:
      return AppendFloat(out, *static_cast<const double*>(p));
    case Kind::kString:
      platform::json::AppendQuoted(out, *static_cast<const std::string*>(p));
      return Error();
    case Kind::kDuration:
      AppendInt(out, static_cast<const std::chrono::nanoseconds*>(p)->count());
      return Error();
    case Kind::kList: {
      out.push_back('[');
      const size_t n = type.list_size(p);
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) out.push_back(',');
        if (Error e = AppendJson(out, *type.elem, type.list_cat(p, i))) return e;
      }
      out.push_back(']');
      return Error();
    }
    case Kind::kMap: {
      out.push_back('{');
      bool first = true;
      Error err;
      type.map_each(p, [&](const std::string& key, const void* v) {
        if (err) return;
        if (!first) out.push_back(',');
        first = false;
        platform::json::AppendQuoted(out, key);
        out.push_back(':');
        err = AppendJson(out, *type.elem, v);
      });
      if (err) return err;
      out.push_back('}');
      return Error();
    }
    case Kind::kOptional: {
      const void* target = type.opt_get(p);
      if (target == nullptr) {
        out.append("null");
        return Error();
      }
      return AppendJson(out, *type.elem, target);
    }
    case Kind::kAny:
      return AppendValue(out, *static_cast<const Value*>(p));
    case Kind::kRecord: {
      out.push_back('{');
      bool first = true;
      if (Error e = AppendMembers(out, *type.record, p, first)) return e;
      out.push_back('}');
      return Error();
    }
  }
  return Error::New("json: unsupported type: " + type.name);
}

}  // namespace result
