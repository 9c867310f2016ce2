// Scalar conversions of the binder.
#include "platform/binding/internal/convert.h"

#include <cfloat>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/binding/internal/text.h"
#include "platform/core/text.h"

namespace platform::binding::internal {

namespace {

// The check runs on the 64-bit value before it is narrowed: 300 for int8_t exceeds 127 and returns
// an error with the target untouched. For 64-bit types the check cannot fail.
template <class T>
Error SetSigned(void* p, int64_t v, const char* kind) {
  if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      v > static_cast<int64_t>(std::numeric_limits<T>::max())) {
    return Error::New("parsing \"" + std::to_string(v) + "\" as " + kind + ": value out of range");
  }
  *static_cast<T*>(p) = static_cast<T>(v);
  return {};
}

// Only the upper bound needs a test, since v is unsigned. For uint8_t, 255 is stored and 256 is
// refused.
template <class T>
Error SetUnsigned(void* p, uint64_t v, const char* kind) {
  if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
    return Error::New("parsing \"" + std::to_string(v) + "\" as " + kind + ": value out of range");
  }
  *static_cast<T*>(p) = static_cast<T>(v);
  return {};
}

// Reads a stored number back as a double so that BindText can test its range after conversion.
// 64-bit integers beyond 2^53 may be rounded on the way. The 0 for other kinds is no real reading,
// so callers check IsNumberKind first.
double ReadNumber(const TypeInfo& t, const void* p) {
  switch (t.kind) {
    case Kind::kInt8:
      return *static_cast<const int8_t*>(p);
    case Kind::kInt16:
      return *static_cast<const int16_t*>(p);
    case Kind::kInt32:
      return *static_cast<const int32_t*>(p);
    case Kind::kInt64:
      return static_cast<double>(*static_cast<const int64_t*>(p));
    case Kind::kInt:
      return static_cast<double>(*static_cast<const long long*>(p));
    case Kind::kDuration:
      return static_cast<double>(static_cast<const Duration*>(p)->count());
    case Kind::kUint8:
      return *static_cast<const uint8_t*>(p);
    case Kind::kUint16:
      return *static_cast<const uint16_t*>(p);
    case Kind::kUint32:
      return *static_cast<const uint32_t*>(p);
    case Kind::kUint64:
      return static_cast<double>(*static_cast<const uint64_t*>(p));
    case Kind::kUint:
      return static_cast<double>(*static_cast<const unsigned long long*>(p));
    case Kind::kFloat32:
      return *static_cast<const float*>(p);
    case Kind::kFloat64:
      return *static_cast<const double*>(p);
    default:
      return 0;
  }
}

bool Contains(const std::vector<std::string>& list, std::string_view text) {
  for (const auto& s : list) {
    if (s == text) return true;
  }
  return false;
}

// Each end has its own inclusive flag. With left 1 inclusive and right 5 exclusive, 1 and 4.9 pass
// while 5 fails.
bool InRange(const NumberRange& r, double v) {
  if (r.left_inclusive ? v < r.left : v <= r.left) return false;
  if (r.right_inclusive ? v > r.right : v >= r.right) return false;
  return true;
}

// The kind name of a value, as text binding errors name it.
const char* ValueKindName(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::kNull:
      return "invalid";
    case json::Value::Type::kBool:
      return "bool";
    case json::Value::Type::kNumber:
      return "float64";
    case json::Value::Type::kString:
      return "string";
    case json::Value::Type::kArray:
      return "slice";
    case json::Value::Type::kObject:
      return "map";
  }
  return "invalid";
}

// The options error of typed binding: texts are quoted, numbers and booleans are not.
Error OptionsError(const TagOptions& o, const std::string& text, bool quoted) {
  // With `quoted` false the text still stands between double quotes, but it is inserted as it is
  // instead of going through Quote.
  return Error::New("error: value " + (quoted ? Quote(text) : "\"" + text + "\"") +
                    " is not defined in options \"" + RenderList(o.options) + "\"");
}

}  // namespace

// Looks at types only and loops, so an optional of an optional also ends at the innermost type.
const TypeInfo& Deref(const TypeInfo& t) {
  const TypeInfo* p = &t;
  while (p->kind == Kind::kOptional) p = p->elem;
  return *p;
}

// Each opt_emplace returns the address that the next type in the chain describes, so p and cur
// must advance together. A type that is not optional returns p unchanged and allocates nothing.
void* Allocate(const TypeInfo& t, void* p) {
  const TypeInfo* cur = &t;
  while (cur->kind == Kind::kOptional) {
    p = cur->opt_emplace(p);
    cur = cur->elem;
  }
  return p;
}

// Durations count as numbers too, because IsSignedKind includes them.
bool IsNumberKind(Kind k) {
  return IsSignedKind(k) || IsUnsignedKind(k) || k == Kind::kFloat32 || k == Kind::kFloat64;
}

// Parses at the widest size first and narrows afterwards, so a syntax error comes from the parser
// and a width error from SetSigned or SetUnsigned. The text must suit the kind: "1.5" is no
// integer and fails for int32.
Error SetNumber(const TypeInfo& t, void* p, std::string_view text) {
  const char* kind = KindName(t.kind);
  if (IsSignedKind(t.kind)) {
    auto v = ParseInt64(text);
    if (!v.ok()) return v.error();
    switch (t.kind) {
      case Kind::kInt8:
        return SetSigned<int8_t>(p, *v, kind);
      case Kind::kInt16:
        return SetSigned<int16_t>(p, *v, kind);
      case Kind::kInt32:
        return SetSigned<int32_t>(p, *v, kind);
      case Kind::kInt64:
        return SetSigned<int64_t>(p, *v, kind);
      case Kind::kInt:
        return SetSigned<long long>(p, *v, kind);
      // The integer becomes the raw count of the Duration. A text with a unit does not parse here;
      // callers that accept one use ParseDuration instead.
      case Kind::kDuration:
        *static_cast<Duration*>(p) = Duration(*v);
        return {};
      default:
        return Unsupported();
    }
  }
  if (IsUnsignedKind(t.kind)) {
    auto v = ParseUint64(text);
    if (!v.ok()) return v.error();
    switch (t.kind) {
      case Kind::kUint8:
        return SetUnsigned<uint8_t>(p, *v, kind);
      case Kind::kUint16:
        return SetUnsigned<uint16_t>(p, *v, kind);
      case Kind::kUint32:
        return SetUnsigned<uint32_t>(p, *v, kind);
      case Kind::kUint64:
        return SetUnsigned<uint64_t>(p, *v, kind);
      case Kind::kUint:
        return SetUnsigned<unsigned long long>(p, *v, kind);
      default:
        return Unsupported();
    }
  }
  if (t.kind == Kind::kFloat32 || t.kind == Kind::kFloat64) {
    auto v = ParseFloat64(text);
    if (!v.ok()) return v.error();
    if (t.kind == Kind::kFloat64) {
      *static_cast<double*>(p) = *v;
      return {};
    }
    if (*v > FLT_MAX) {
      return Error::New("parsing " + Quote(text) + " as float32: value out of range");
    }
    *static_cast<float*>(p) = static_cast<float>(*v);
    return {};
  }
  return Unsupported();
}

// t must already have its optionals stripped, as kOptional itself ends in Unsupported. Booleans
// take 1, 0 and any letter case of true and false, which differs from the word list of
// ParseBoolWord.
Error ConvertText(const TypeInfo& t, void* p, std::string_view text) {
  switch (t.kind) {
    case Kind::kBool:
      if (text == "1" || platform::EqualFold(text, "true")) {
        *static_cast<bool*>(p) = true;
      } else if (text == "0" || platform::EqualFold(text, "false")) {
        *static_cast<bool*>(p) = false;
      } else {
        return Mismatch();
      }
      return {};
    case Kind::kString:
      static_cast<std::string*>(p)->assign(text);
      return {};
    // The value is kept as a JSON string even when the text came from a number.
    case Kind::kAny:
      *static_cast<json::Value*>(p) = json::Value::String(std::string(text));
      return {};
    default:
      if (IsNumberKind(t.kind)) return SetNumber(t, p, text);
      return Unsupported();
  }
}

Error BindTyped(const FieldPlan& f, const FullName& full, const TypeInfo& t, void* p,
                const json::Value& v) {
  const TagOptions& o = *f.opts;
  switch (v.type()) {
    case json::Value::Type::kNumber: {
      // Range and options are tested before anything is stored, so a refused number leaves the
      // target as it was. The range is tested first and decides the error when both would fail.
      if (o.range) {
        auto d = ParseFloat64(v.text());
        if (!d.ok()) return d.error();
        if (!InRange(*o.range, *d)) return RangeSetting();
      }
      // Options are compared as text, not by value: with the option "1", the number 1.0 is
      // refused.
      if (!o.options.empty() && !Contains(o.options, v.text()))
        return OptionsError(o, v.text(), false);
      if (IsNumberKind(t.kind)) return SetNumber(t, p, v.text());
      return ExpectMismatch(full, KindName(t.kind), t.name);
    }
    case json::Value::Type::kString: {
      // Durations are the one number kind that a string can fill in typed binding; a string for an
      // integer or float field is a field mismatch.
      if (t.kind == Kind::kDuration) {
        auto d = ParseDuration(v.text());
        if (!d.ok()) return d.error();
        *static_cast<Duration*>(p) = *d;
        return {};
      }
      if (t.kind != Kind::kString) return FieldMismatch(full);
      if (!o.options.empty() && !Contains(o.options, v.text()))
        return OptionsError(o, v.text(), true);
      // A range has no meaning for text, so a string field that carries one fails for every string
      // that gets this far.
      if (o.range) return RangeSetting();
      *static_cast<std::string*>(p) = v.text();
      return {};
    }
    case json::Value::Type::kBool: {
      if (t.kind != Kind::kBool) return FieldMismatch(full);
      // Booleans are matched against the options by these two spellings.
      const char* text = v.as_bool() ? "true" : "false";
      if (!o.options.empty() && !Contains(o.options, text)) return OptionsError(o, text, false);
      if (o.range) return RangeSetting();
      *static_cast<bool*>(p) = v.as_bool();
      return {};
    }
    default:
      return FieldMismatch(full);
  }
}

// Options are checked on the raw text before conversion, but the range only on the converted
// value. A range error therefore comes after the target has been written: with an upper limit of
// 5, "7" is stored, read back as 7.0 and then refused.
Error BindText(const FieldPlan& f, const TypeInfo& t, void* p, const json::Value& v) {
  if (!v.is_string() && !v.is_number()) {
    return Error::New(std::string("the value in map is not string, but ") + ValueKindName(v));
  }
  const std::string& text = v.text();
  const TagOptions& o = *f.opts;
  if (!o.options.empty() && !Contains(o.options, text)) {
    return Error::New("value \"" + text + "\" for field " + Quote(f.key) +
                      " is not defined in options \"" + RenderList(o.options) + "\"");
  }
  if (Error e = ConvertText(t, p, text)) return e;
  if (o.range) {
    // The kind test comes first because ReadNumber would give 0 for a string or boolean, and 0
    // might lie within the range.
    if (!IsNumberKind(t.kind) || !InRange(*o.range, ReadNumber(t, p))) return RangeSetting();
  }
  return {};
}

// f.env must hold a value, since it is dereferenced without a test. Optionals are allocated before
// the options check, so they stay allocated even when the text is refused.
Error BindEnv(const FieldPlan& f, const FullName& full, void* target) {
  const TagOptions& o = *f.opts;
  const std::string& text = *f.env;
  void* p = Allocate(*f.type, target);
  const TypeInfo& t = *f.target;
  if (!o.options.empty() && !Contains(o.options, text)) return OptionsError(o, text, true);
  // Adds the field's full name to errors from the boolean and duration parsers, which know only
  // the text. Errors from BindTyped below are returned without this wrapping.
  auto wrap = [&](const Error& e) {
    return Error::Wrap(
        e, "unmarshal field " + Quote(full.Text()) + " with environment variable, " + e.Text());
  };
  switch (t.kind) {
    case Kind::kBool: {
      auto b = ParseBoolWord(text);
      if (!b.ok()) return wrap(b.error());
      *static_cast<bool*>(p) = *b;
      return {};
    }
    case Kind::kDuration: {
      auto d = ParseDuration(text);
      if (!d.ok()) return wrap(d.error());
      *static_cast<Duration*>(p) = *d;
      return {};
    }
    case Kind::kString:
      *static_cast<std::string*>(p) = text;
      return {};
    default:
      // env_number carries the same text as a number, so BindTyped takes its number branch, where
      // the range is applied and a kind that is not a number is reported as a mismatch.
      return BindTyped(f, full, t, p, f.env_number);
  }
}

}  // namespace platform::binding::internal
