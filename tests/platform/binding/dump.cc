/*
 * Renders a described value as text by switching on its kind: scalars are read straight through
 * the untyped pointer, while lists, maps, optionals and records recurse through the accessors of
 * their type description. The pointer must address an object of exactly the type described, since
 * nothing here checks it. Elements and fields are joined by single spaces, so an empty list gives
 * [] and an empty map gives map[].
 */
#include "tests/platform/binding/dump.h"

#include <charconv>

#include "platform/binding/bind.h"
#include "platform/json/reader.h"

namespace platform::binding::testing {

namespace {

template <class F>
std::string Shortest(F f) {
  // The shortest form that reads back to the same value fits easily in 64 bytes. to_chars writes
  // no terminating zero, so the string is built up to res.ptr.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), f);
  return std::string(buf, res.ptr);
}

}  // namespace

std::string Dump(const TypeInfo& t, const void* p) {
  switch (t.kind) {
    case Kind::kBool:
      return *static_cast<const bool*>(p) ? "true" : "false";
    case Kind::kInt8:
      return std::to_string(*static_cast<const int8_t*>(p));
    case Kind::kInt16:
      return std::to_string(*static_cast<const int16_t*>(p));
    case Kind::kInt32:
      return std::to_string(*static_cast<const int32_t*>(p));
    case Kind::kInt64:
      return std::to_string(*static_cast<const int64_t*>(p));
    // Read as long long, a type distinct from int64_t on platforms where that is long.
    case Kind::kInt:
      return std::to_string(*static_cast<const long long*>(p));
    case Kind::kUint8:
      return std::to_string(*static_cast<const uint8_t*>(p));
    case Kind::kUint16:
      return std::to_string(*static_cast<const uint16_t*>(p));
    case Kind::kUint32:
      return std::to_string(*static_cast<const uint32_t*>(p));
    case Kind::kUint64:
      return std::to_string(*static_cast<const uint64_t*>(p));
    case Kind::kUint:
      return std::to_string(*static_cast<const unsigned long long*>(p));
    case Kind::kFloat32:
      return Shortest(*static_cast<const float*>(p));
    case Kind::kFloat64:
      return Shortest(*static_cast<const double*>(p));
    case Kind::kString:
      return Quote(*static_cast<const std::string*>(p));
    case Kind::kDuration:
      return std::to_string(static_cast<const Duration*>(p)->count()) + "ns";
    case Kind::kAny:
      return json::Write(*static_cast<const json::Value*>(p));
    case Kind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < t.list_size(p); ++i) {
        if (i > 0) out += " ";
        out += Dump(*t.elem, t.list_cat(p, i));
      }
      return out + "]";
    }
    case Kind::kMap: {
      std::string out = "map[";
      bool first = true;
      // The callback captures first by reference, so the separator state carries over between
      // entries. Keys are written without quotes.
      t.map_each(p, [&](const std::string& k, const void* v) {
        if (!first) out += " ";
        first = false;
        out += k + ":" + Dump(*t.elem, v);
      });
      return out + "]";
    }
    case Kind::kOptional: {
      const void* target = t.opt_get(p);
      return target == nullptr ? "nil" : "&" + Dump(*t.elem, target);
    }
    case Kind::kRecord: {
      std::string out = "{";
      bool first = true;
      for (const FieldInfo& f : t.record->fields) {
        if (!first) out += " ";
        first = false;
        out += f.name + ":" + Dump(*f.type, f.cget(p));
      }
      return out + "}";
    }
  }
  return "?";
}

}  // namespace platform::binding::testing
