// The binder proper: walks a record description and a value tree together.
#include "platform/binding/bind.h"

#include <cfloat>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/binding/internal.h"

namespace platform::binding {

namespace {

using internal::ParseFloat64;
using internal::ParseInt64;
using internal::ParseUint64;

// How a tag's key is rewritten before it is looked up in the tree.
enum class KeyNorm { kNone, kLower, kCanonical };

struct Settings {
  const char* tag_key;
  // When set, scalars go through BindText, which takes strings and numbers only and converts from
  // their text.
  bool text_values;
  // When set, a dot is an ordinary character of the key; otherwise "a.b" means member b of object
  // a.
  bool opaque_keys;
  KeyNorm norm;
};

// The header binder reads texts as the path and form binders do, yet still splits dotted keys. The
// return after the switch serves a value outside the enumeration with the JSON body settings.
const Settings& SettingsOf(Binder b) {
  static const Settings kConfig{"json", false, false, KeyNorm::kLower};
  static const Settings kJsonBody{"json", false, false, KeyNorm::kNone};
  static const Settings kPath{"path", true, true, KeyNorm::kNone};
  static const Settings kForm{"form", true, true, KeyNorm::kNone};
  static const Settings kHeader{"header", true, false, KeyNorm::kCanonical};
  switch (b) {
    case Binder::kConfig:
      return kConfig;
    case Binder::kJsonBody:
      return kJsonBody;
    case Binder::kPath:
      return kPath;
    case Binder::kForm:
      return kForm;
    case Binder::kHeader:
      return kHeader;
  }
  return kJsonBody;
}

// Applies to keys from tags and to the dependencies they name. The tree's own keys are not
// rewritten here, so the tree has to arrive with its keys in the same form.
std::string Normalize(const Settings& s, std::string_view key) {
  switch (s.norm) {
    case KeyNorm::kNone:
      return std::string(key);
    case KeyNorm::kLower:
      return internal::ToLower(key);
    case KeyNorm::kCanonical:
      return CanonicalHeaderKey(key);
  }
  return std::string(key);
}

// Builds the dotted path used in error texts: "a" and "b" give "a.b". An empty side adds no dot,
// which matters at the root, where the path starts as "".
std::string Join(const std::string& full, const std::string& key) {
  if (full.empty()) return key;
  if (key.empty()) return full;
  return full + "." + key;
}

// ---- process-wide caches ---------------------------------------------------

std::mutex split_mu;
// Allocated once and not freed, so it stays usable while other statics are destroyed at exit.
// Touch it only with split_mu held. The transparent comparison lets find take a string_view
// without building a string.
std::map<std::string, std::shared_ptr<const std::vector<std::string>>, std::less<>>& SplitCache() {
  static auto* cache =
      new std::map<std::string, std::shared_ptr<const std::vector<std::string>>, std::less<>>();
  return *cache;
}

// Pieces of a dotted key, empty pieces dropped.
std::shared_ptr<const std::vector<std::string>> SplitKey(std::string_view key) {
  std::lock_guard lock(split_mu);
  auto it = SplitCache().find(key);
  if (it != SplitCache().end()) return it->second;
  auto pieces = std::make_shared<std::vector<std::string>>();
  size_t start = 0;
  // The end position itself is still visited and yields an empty piece, which is dropped. For
  // "a..b" the pieces are "a" and "b", since the second dot is found where its piece would start.
  while (start <= key.size()) {
    size_t dot = key.find('.', start);
    if (dot == std::string_view::npos) dot = key.size();
    if (dot > start) pieces->emplace_back(key.substr(start, dot - start));
    start = dot + 1;
  }
  return SplitCache().emplace(std::string(key), std::move(pieces)).first->second;
}

std::mutex default_mu;
// Parsed list defaults by default text: either the split texts or a JSON value.
struct ListDefault {
  // Filled for lists whose elements are strings; the other lists use the value below.
  std::vector<std::string> texts;
  // Keeps a decoding error as well, so a malformed default is decoded once and then fails the same
  // way each time.
  Result<json::Value> value = json::Value();
};
std::map<std::string, std::shared_ptr<const ListDefault>, std::less<>>& DefaultCache() {
  static auto* cache = new std::map<std::string, std::shared_ptr<const ListDefault>, std::less<>>();
  return *cache;
}

std::shared_ptr<const ListDefault> ParseListDefault(const std::string& text, bool texts) {
  // The same text can be the default of a string list and of another list, and the two are parsed
  // differently. The prefix keeps their entries apart.
  std::string cache_key = (texts ? "t:" : "j:") + text;
  std::lock_guard lock(default_mu);
  auto it = DefaultCache().find(cache_key);
  if (it != DefaultCache().end()) return it->second;
  auto d = std::make_shared<ListDefault>();
  if (texts) {
    d->texts = internal::SplitGrouped(text);
  } else {
    d->value = DecodeJsonText(text);
  }
  return DefaultCache().emplace(std::move(cache_key), std::move(d)).first->second;
}

std::shared_mutex env_mu;
// An empty optional records that the variable was not set, so its absence is remembered too.
// Guarded by env_mu.
std::map<std::string, std::optional<std::string>, std::less<>>& EnvCache() {
  static auto* cache = new std::map<std::string, std::optional<std::string>, std::less<>>();
  return *cache;
}

// Each variable is read from the environment once per process.
std::optional<std::string> EnvValue(const std::string& name) {
  {
    std::shared_lock lock(env_mu);
    auto it = EnvCache().find(name);
    if (it != EnvCache().end()) return it->second;
  }
  std::unique_lock lock(env_mu);
  // Looked up again because another thread may have added the entry between the release of the
  // shared lock and the taking of this one.
  auto it = EnvCache().find(name);
  if (it != EnvCache().end()) return it->second;
  const char* v = std::getenv(name.c_str());
  std::optional<std::string> value;
  if (v != nullptr) value = std::string(v);
  EnvCache().emplace(name, value);
  return value;
}

std::shared_mutex required_mu;
// The tag key is part of the cache key because one record can be required under one tag and not
// under another. Records are told apart by address, so a description has to stay where it is for
// the life of the process.
std::map<std::pair<std::string, const RecordInfo*>, bool>& RequiredCache() {
  static auto* cache = new std::map<std::pair<std::string, const RecordInfo*>, bool>();
  return *cache;
}

// Looks through nested optionals to the type that holds the value. It works on types only;
// Allocate makes the same descent on the storage.
const TypeInfo& Deref(const TypeInfo& t) {
  const TypeInfo* p = &t;
  while (p->kind == Kind::kOptional) p = p->elem;
  return *p;
}

// Whether an absent record of this type is an error rather than bound from an
// empty object.
Result<bool> RecordRequired(const std::string& tag_key, const RecordInfo& record) {
  {
    // Released before the fields are walked: the walk calls this function again for nested
    // records, and a shared_mutex must not be locked twice by one thread.
    std::shared_lock lock(required_mu);
    auto it = RequiredCache().find({tag_key, &record});
    if (it != RequiredCache().end()) return it->second;
  }
  bool required = false;
  for (const FieldInfo& f : record.fields) {
    if (f.has_tag() && f.Tag(tag_key) == nullptr) {
      required = true;
      break;
    }
    auto opts = ParseFieldTag(f, tag_key);
    // A tag that does not parse is returned at once and not cached.
    if (!opts.ok()) return opts.error();
    const TagOptions& o = **opts;
    const TypeInfo& t = Deref(*f.type);
    // Without options a scalar, list or map has to be given, while a nested record is only as
    // required as its own fields.
    if (!o.has_options) {
      if (t.kind != Kind::kRecord) {
        required = true;
        break;
      }
      auto inner = RecordRequired(tag_key, *t.record);
      if (!inner.ok()) return inner.error();
      if (*inner) {
        required = true;
        break;
      }
      continue;
    }
    // A dependency beginning with "!" means that exactly one of two fields has to be given. An
    // empty object gives neither, so it cannot satisfy the pair.
    if ((!o.optional && !o.default_value) ||
        (!o.optional_dep.empty() && o.optional_dep[0] == '!')) {
      required = true;
      break;
    }
  }
  // Two threads may both have computed the answer; they reach the same one, and emplace keeps the
  // first.
  std::unique_lock lock(required_mu);
  RequiredCache().emplace(std::make_pair(tag_key, &record), required);
  return required;
}

// ---- errors ----------------------------------------------------------------

Error Mismatch() { return Error::New("type mismatch"); }
Error FieldMismatch(const std::string& full) {
  return Error::New("type mismatch for field " + Quote(full));
}
Error ExpectMismatch(const std::string& full, const char* kind, const std::string& type) {
  return Error::New("type mismatch for field " + Quote(full) + ", expect " + Quote(kind) +
                    ", actual " + Quote(type));
}
// Also returned for a value outside its range and for a range set on a text or a boolean.
Error RangeSetting() { return Error::New("wrong number range setting"); }
Error Unsupported() { return Error::New("unsupported type on setting field value"); }

bool Contains(const std::vector<std::string>& list, std::string_view text) {
  for (const auto& s : list) {
    if (s == text) return true;
  }
  return false;
}

// With left 0 exclusive and right 10 inclusive, 0 is refused and 10 is accepted.
bool InRange(const NumberRange& r, double v) {
  if (r.left_inclusive ? v < r.left : v <= r.left) return false;
  if (r.right_inclusive ? v > r.right : v >= r.right) return false;
  return true;
}

// The kind names that BindText puts in its error text; a null is called "invalid".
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

bool IsNumberKind(Kind k) {
  return IsSignedKind(k) || IsUnsignedKind(k) || k == Kind::kFloat32 || k == Kind::kFloat64;
}

// ---- scalar conversions ------------------------------------------------------

template <class T>
Error SetSigned(void* p, int64_t v, const char* kind) {
  // The bounds are compared in 64 bits before narrowing. For an int8_t, 200 is above 127, so the
  // error returns with the target untouched.
  if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      v > static_cast<int64_t>(std::numeric_limits<T>::max())) {
    return Error::New("parsing \"" + std::to_string(v) + "\" as " + kind + ": value out of range");
  }
  *static_cast<T*>(p) = static_cast<T>(v);
  return {};
}

template <class T>
Error SetUnsigned(void* p, uint64_t v, const char* kind) {
  // No lower bound is needed because v cannot be negative.
  if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
    return Error::New("parsing \"" + std::to_string(v) + "\" as " + kind + ": value out of range");
  }
  *static_cast<T*>(p) = static_cast<T>(v);
  return {};
}

// A number kind from the text of a number.
Error SetNumber(const TypeInfo& t, void* p, std::string_view text) {
  const char* kind = KindName(t.kind);
  if (IsSignedKind(t.kind)) {
    auto v = ParseInt64(text);
    if (!v.ok()) return v.error();
    // p is untyped, so each case has to name the exact type the field is stored as.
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
        // kInt is stored as long long, which may be a different type from int64_t even at the same
        // width.
        return SetSigned<long long>(p, *v, kind);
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

// Reads a stored number back for the range check in BindText. A 64-bit value above 2^53 may be
// rounded on the way to double, so it is then the nearest double that is compared.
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

// A scalar from a text by the target's kind, with no options or range check.
Error ConvertText(const TypeInfo& t, void* p, std::string_view text) {
  switch (t.kind) {
    case Kind::kBool: {
      // Lower-cased first, so "TRUE" is accepted like "true", while a word such as "yes" is a
      // mismatch.
      std::string lower = internal::ToLower(text);
      if (lower == "1" || lower == "true") {
        *static_cast<bool*>(p) = true;
      } else if (lower == "0" || lower == "false") {
        *static_cast<bool*>(p) = false;
      } else {
        return Mismatch();
      }
      return {};
    }
    case Kind::kString:
      *static_cast<std::string*>(p) = std::string(text);
      return {};
    case Kind::kAny:
      *static_cast<json::Value*>(p) = json::Value::String(std::string(text));
      return {};
    default:
      if (IsNumberKind(t.kind)) return SetNumber(t, p, text);
      return Unsupported();
  }
}

// Calls opt_emplace at each optional layer and returns the address of the innermost value, whose
// type is what Deref gives. Callers cast the result by that type, so the two have to descend
// alike. It runs before the value is converted, so a failed conversion can leave the optional
// already filled.
void* Allocate(const TypeInfo& t, void* p) {
  const TypeInfo* cur = &t;
  while (cur->kind == Kind::kOptional) {
    p = cur->opt_emplace(p);
    cur = cur->elem;
  }
  return p;
}

// ---- the walk ------------------------------------------------------------------

// One object of the tree and the objects that enclose it, nearest first.
struct Level {
  const json::Value* object;
  // Null at the root. Levels live on the stack of the calls that bind them, so a pointer to one
  // must not be kept after the call.
  const Level* parent;
};

// Stands in for an absent record, so that its members take their defaults through the ordinary
// walk.
const json::Value& EmptyObject() {
  static const json::Value* v = new json::Value(json::Value::MakeObject());
  return *v;
}

// What binding one field needs to know besides its value.
struct FieldCtx {
  const TagOptions* opts;
  std::string key;     // as it appears in texts: normalised only when the tag has options
  std::string lookup;  // normalised
  std::string full;
  // The answer after the dependency was checked: a field tagged optional can still be required
  // here.
  bool optional;
};

// Recurses over description and tree together. BindField picks the source of a value, BindPresent
// or BindAbsent deals with it, and records inside lists, maps or fields come back to BindRecord
// with a new Level. Apart from the settings it holds no state; the position in the tree travels in
// the arguments.
class Walker {
 public:
  explicit Walker(const Settings& s) : s_(s) {}

  Error BindRecord(const RecordInfo& info, void* rec, const Level& level, const std::string& full) {
    for (const FieldInfo& f : info.fields) {
      // The first error ends the walk. Fields bound before it keep their new values, so after a
      // failure the record may be partly filled.
      if (Error e = BindField(f, rec, level, full)) return e;
    }
    return {};
  }

 private:
  // A null pointer means the key is absent; a member that is present but null comes back as a
  // value.
  const json::Value* Lookup(const json::Value& obj, const std::string& key) const {
    if (!obj.is_object()) return nullptr;
    if (s_.opaque_keys || key.find('.') == std::string::npos) return obj.Find(key);
    auto pieces = SplitKey(key);
    if (pieces->empty()) return nullptr;
    const json::Value* cur = &obj;
    for (const std::string& piece : *pieces) {
      // A path that runs into a scalar counts as absent, not as an error: "a.b" finds nothing in
      // {"a":1}.
      if (!cur->is_object()) return nullptr;
      cur = cur->Find(piece);
      if (cur == nullptr) return nullptr;
    }
    return cur;
  }

  // Looks the key up here, else in the enclosing levels; an object found here
  // takes the members it lacks from the same key above, nearer levels winning.
  const json::Value* InheritedLookup(const Level* level, const std::string& key,
                                     std::optional<json::Value>& storage) const {
    if (level == nullptr) return nullptr;
    const json::Value* v = Lookup(*level->object, key);
    if (v == nullptr) return InheritedLookup(level->parent, key, storage);
    // Only objects are merged. A nearer scalar, list or null hides whatever stands above it.
    if (!v->is_object() || level->parent == nullptr) return v;
    // Local storage is enough for the level above, because the members taken from it are copied
    // into the merged object before this call returns.
    std::optional<json::Value> above_storage;
    const json::Value* above = InheritedLookup(level->parent, key, above_storage);
    if (above == nullptr || !above->is_object()) return v;
    json::Value merged = *v;
    // With {"x":1} here and {"x":2,"y":3} above, the result is {"x":1,"y":3}.
    for (const auto& [k, m] : above->object()) {
      if (merged.Find(k) == nullptr) merged.object().emplace_back(k, m);
    }
    // The merged object belongs to the caller's storage, which has to outlive the pointer
    // returned.
    storage = std::move(merged);
    return &*storage;
  }

  // Gives true when the field may be absent. Both fields of a dependency are looked up in the
  // current object only, not in the enclosing ones, even if the field inherits.
  Result<bool> ResolveOptional(const TagOptions& o, const std::string& lookup,
                               const json::Value& obj, const std::string& enclosing) const {
    if (!o.optional) return false;
    if (o.optional_dep.empty()) return true;
    std::string_view dep = o.optional_dep;
    const bool exclusive = dep[0] == '!';
    if (exclusive) {
      dep.remove_prefix(1);
      if (dep.empty()) {
        return Error::New("wrong optional value for " + Quote(lookup) + " in " + Quote(enclosing));
      }
    }
    std::string dep_key = Normalize(s_, dep);
    bool base = Lookup(obj, dep_key) != nullptr;
    bool self = Lookup(obj, lookup) != nullptr;
    if (exclusive) {
      // Both given or both missing is an error: exactly one of the two has to be there.
      if (base == self) {
        return Error::New("set value for either " + Quote(dep_key) + " or " + Quote(lookup) +
                          " in " + Quote(enclosing));
      }
      // When the other field is given, this one may be absent; otherwise this one is itself
      // present.
      return base;
    }
    if (base != self) {
      return Error::New("values for " + Quote(dep_key) + " and " + Quote(lookup) +
                        " should be both provided or both not in " + Quote(enclosing));
    }
    // Reached with both present or both absent. Only when both are absent is the field optional,
    // so a null is refused when its partner is given.
    return !base;
  }

  // Steps shared by named and embedded fields: tag, dependency, names.
  Result<FieldCtx> Prepare(const FieldInfo& f, const Level& level, const std::string& full) const {
    auto opts = ParseFieldTag(f, s_.tag_key);
    if (!opts.ok()) return opts.error();
    FieldCtx c;
    c.opts = opts->get();
    c.lookup = Normalize(s_, c.opts->key);
    c.key = c.opts->has_options ? c.lookup : c.opts->key;
    c.full = Join(full, c.key);
    // The dependency is checked before the field's own value is looked at, so its error comes
    // ahead of any error in the value.
    auto optional = ResolveOptional(*c.opts, c.lookup, *level.object, full);
    if (!optional.ok()) return optional.error();
    c.optional = *optional;
    return c;
  }

  Error BindField(const FieldInfo& f, void* rec, const Level& level, const std::string& full) {
    // A field tagged only for other binders is left alone; one with no tags at all goes on.
    if (f.has_tag() && f.Tag(s_.tag_key) == nullptr) return {};
    auto prepared = Prepare(f, level, full);
    if (!prepared.ok()) return prepared.error();
    FieldCtx& c = *prepared;
    if (c.opts->key == "-") return {};
    void* target = f.get(rec);
    // An embedded record reads its members from the same object as its owner and adds no piece to
    // the path.
    if (f.embedded && Deref(*f.type).kind == Kind::kRecord) {
      return BindEmbedded(f, c, target, level, full);
    }
    // The environment comes before the tree. An unset or empty variable counts as not given, and
    // the tree is asked next.
    if (!c.opts->env.empty()) {
      std::optional<std::string> env = EnvValue(c.opts->env);
      if (env && !env->empty()) return BindEnv(c, *f.type, target, *env);
    }
    // Declared out here because v may point into it until BindPresent returns.
    std::optional<json::Value> storage;
    const json::Value* v = c.opts->inherit ? InheritedLookup(&level, c.lookup, storage)
                                           : Lookup(*level.object, c.lookup);
    if (v != nullptr) return BindPresent(c, *f.type, target, *v, level);
    return BindAbsent(c, *f.type, target, level);
  }

  Error BindEmbedded(const FieldInfo& f, const FieldCtx& c, void* target, const Level& level,
                     const std::string& full) {
    const RecordInfo& record = *Deref(*f.type).record;
    // The unchanged level and path make the members behave like fields of the owner.
    if (!c.optional) return BindRecord(record, Allocate(*f.type, target), level, full);
    // Optional: all or nothing of its required members.
    bool filled = false;
    int required = 0;
    int required_filled = 0;
    void* inner = nullptr;
    for (const FieldInfo& sub : record.fields) {
      if (sub.has_tag() && sub.Tag(s_.tag_key) == nullptr) continue;
      auto prepared = Prepare(sub, level, full);
      if (!prepared.ok()) return prepared.error();
      if (prepared->opts->key == "-") continue;
      // Only members that are present get bound in this branch, so an absent one does not receive
      // its default.
      bool present = Lookup(*level.object, prepared->lookup) != nullptr;
      if (present) {
        // Storage is allocated at the first present member, so an optional embedded record with
        // none of them stays empty.
        if (!filled) {
          filled = true;
          inner = Allocate(*f.type, target);
        }
        if (Error e = BindField(sub, inner, level, full)) return e;
      }
      // Only the optional flag counts: a member that has a default but is not optional is still
      // one of the required ones.
      if (!prepared->optional) {
        ++required;
        if (present) ++required_filled;
      }
    }
    // With two required members and one given, 1 differs from 2 and binding fails. With none of
    // its members given the record is simply left out.
    if (filled && required != required_filled) {
      return Error::New(Quote(c.key) + " is not fully set");
    }
    return {};
  }

  Error BindPresent(const FieldCtx& c, const TypeInfo& type, void* target, const json::Value& v,
                    const Level& level) {
    // Tested before Allocate, so a null leaves an optional field exactly as it was.
    if (v.is_null()) {
      if (c.optional) return {};
      return Error::New("field " + Quote(c.key) + " mustn't be nil");
    }
    void* p = Allocate(type, target);
    const TypeInfo& t = Deref(type);
    // Lists, maps, records and raw values leave here, so options and ranges are checked for
    // scalars only.
    switch (t.kind) {
      case Kind::kAny:
        *static_cast<json::Value*>(p) = v;
        return {};
      case Kind::kList:
        return BindList(c.full, t, p, v, level);
      case Kind::kMap:
        return BindMap(c.full, t, p, v, level);
      case Kind::kRecord:
        return BindRecordValue(c.full, t, p, v, level);
      default:
        break;
    }
    if (s_.text_values || c.opts->from_string) return BindText(c, t, p, v);
    return BindTyped(c, t, p, v);
  }

  Error BindRecordValue(const std::string& full, const TypeInfo& t, void* p, const json::Value& v,
                        const Level& level) {
    // The current level becomes the parent, which is how members that inherit can look outward.
    if (v.is_object()) return BindRecord(*t.record, p, Level{&v, &level}, full);
    if (v.is_number()) return ExpectMismatch(full, "struct", t.name);
    return FieldMismatch(full);
  }

  // The options error of typed binding: texts are quoted, numbers and booleans are not.
  static Error OptionsError(const TagOptions& o, const std::string& text, bool quoted) {
    return Error::New("error: value " + (quoted ? Quote(text) : "\"" + text + "\"") +
                      " is not defined in options \"" + RenderList(o.options) + "\"");
  }

  // Values used as decoded (the configuration and JSON body binders).
  Error BindTyped(const FieldCtx& c, const TypeInfo& t, void* p, const json::Value& v) {
    const TagOptions& o = *c.opts;
    switch (v.type()) {
      case json::Value::Type::kNumber: {
        // The range is checked on the number's text read as a double, before anything is written
        // to the target.
        if (o.range) {
          auto d = ParseFloat64(v.text());
          if (!d.ok()) return d.error();
          if (!InRange(*o.range, *d)) return RangeSetting();
        }
        // Options are compared with the number as written, so 1.0 does not match the option "1".
        if (!o.options.empty() && !Contains(o.options, v.text()))
          return OptionsError(o, v.text(), false);
        if (IsNumberKind(t.kind)) return SetNumber(t, p, v.text());
        return ExpectMismatch(c.full, KindName(t.kind), t.name);
      }
      case json::Value::Type::kString: {
        // Durations return before the options and the range are looked at, so neither applies to
        // them here.
        if (t.kind == Kind::kDuration) {
          auto d = ParseDuration(v.text());
          if (!d.ok()) return d.error();
          *static_cast<Duration*>(p) = *d;
          return {};
        }
        if (t.kind != Kind::kString) return FieldMismatch(c.full);
        if (!o.options.empty() && !Contains(o.options, v.text()))
          return OptionsError(o, v.text(), true);
        // A text cannot lie in a number range, so a string field with a range refuses each string
        // that gets this far.
        if (o.range) return RangeSetting();
        *static_cast<std::string*>(p) = v.text();
        return {};
      }
      case json::Value::Type::kBool: {
        if (t.kind != Kind::kBool) return FieldMismatch(c.full);
        const char* text = v.as_bool() ? "true" : "false";
        if (!o.options.empty() && !Contains(o.options, text)) return OptionsError(o, text, false);
        if (o.range) return RangeSetting();
        *static_cast<bool*>(p) = v.as_bool();
        return {};
      }
      default:
        return FieldMismatch(c.full);
    }
  }

  // Every scalar arrives as text (the path, form and header binders, and
  // fields marked "string").
  Error BindText(const FieldCtx& c, const TypeInfo& t, void* p, const json::Value& v) {
    // A number is accepted because it carries its text; booleans, nulls, arrays and objects are
    // refused.
    if (!v.is_string() && !v.is_number()) {
      return Error::New(std::string("the value in map is not string, but ") + ValueKindName(v));
    }
    const std::string& text = v.text();
    const TagOptions& o = *c.opts;
    if (!o.options.empty() && !Contains(o.options, text)) {
      return Error::New("value \"" + text + "\" for field " + Quote(c.key) +
                        " is not defined in options \"" + RenderList(o.options) + "\"");
    }
    if (Error e = ConvertText(t, p, text)) return e;
    // The range is checked on the converted value read back from the target, so a value out of
    // range has already been stored when the error returns.
    if (o.range) {
      if (!IsNumberKind(t.kind) || !InRange(*o.range, ReadNumber(t, p))) return RangeSetting();
    }
    return {};
  }

  Error BindEnv(const FieldCtx& c, const TypeInfo& type, void* target, const std::string& text) {
    const TagOptions& o = *c.opts;
    void* p = Allocate(type, target);
    const TypeInfo& t = Deref(type);
    if (!o.options.empty() && !Contains(o.options, text)) return OptionsError(o, text, true);
    // Keeps the original error as the cause and puts the field's path before its text.
    auto wrap = [&](const Error& e) {
      return Error::Wrap(
          e, "unmarshal field " + Quote(c.full) + " with environment variable, " + e.Text());
    };
    switch (t.kind) {
      case Kind::kBool: {
        auto b = internal::ParseBoolWord(text);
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
        // The text is passed on as a JSON number, so BindTyped applies the range and SetNumber
        // reports text that is no number. Lists, maps, records and raw values end there in a
        // mismatch error.
        return BindTyped(c, t, p, json::Value::Number(text));
    }
  }

  Error BindAbsent(const FieldCtx& c, const TypeInfo& type, void* target, const Level& level) {
    const TagOptions& o = *c.opts;
    const TypeInfo& t = Deref(type);
    // A default is looked at before the optional flag, so an absent field that has both takes its
    // default.
    if (o.default_value) {
      const std::string& def = *o.default_value;
      void* p = Allocate(type, target);
      if (t.kind == Kind::kDuration) {
        auto d = ParseDuration(def);
        if (!d.ok()) return d.error();
        *static_cast<Duration*>(p) = *d;
        return {};
      }
      if (t.kind == Kind::kList) {
        // A list of strings has its default split as grouped text; another list has it decoded as
        // JSON.
        bool texts = Deref(*t.elem).kind == Kind::kString;
        auto parsed = ParseListDefault(def, texts);
        if (texts) {
          json::Value::Array items;
          for (const auto& s : parsed->texts) items.push_back(json::Value::String(s));
          return FillList(c.full, t, p, items, level);
        }
        if (!parsed->value.ok()) return parsed->value.error();
        return BindList(c.full, t, p, *parsed->value, level);
      }
      // The default is converted as it stands, without a check against the options or the range.
      return ConvertText(t, p, def);
    }
    if (c.optional) return {};
    switch (t.kind) {
      case Kind::kList:
        return FieldMismatch(c.full);  // a required list must be present
      case Kind::kMap: {
        void* p = Allocate(type, target);
        // A required map that is absent is no error; the field becomes an empty map.
        t.map_clear(p);
        return {};
      }
      case Kind::kRecord: {
        // A record that needs nothing is bound from an empty object, so its defaults are filled
        // in. The current level stays its parent, so members that inherit can still find values
        // outside.
        auto required = RecordRequired(s_.tag_key, *t.record);
        if (!required.ok()) return required.error();
        if (*required) return Error::New(Quote(c.full) + " is not set");
        return BindRecord(*t.record, Allocate(type, target), Level{&EmptyObject(), &level}, c.full);
      }
      default:
        return Error::New("field " + Quote(c.full) + " is not set");
    }
  }

  Error BindList(const std::string& full, const TypeInfo& t, void* p, const json::Value& v,
                 const Level& level) {
    switch (v.type()) {
      case json::Value::Type::kArray:
        return FillList(full, t, p, v.array(), level);
      case json::Value::Type::kString: {
        // A string may hold the list as JSON text: "[1,2]" fills the same two elements as the
        // array itself. The decoded value lives until FillList has returned.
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

  Error FillList(const std::string& full, const TypeInfo& t, void* p,
                 const json::Value::Array& items, const Level& level) {
    // An empty array empties the field, unlike an array of nothing but nulls.
    if (items.empty()) {
      t.list_resize(p, 0);
      return {};
    }
    bool any = false;
    for (const auto& item : items) any = any || !item.is_null();
    if (!any) return {};  // a list of nothing but nulls leaves the field as it was
    t.list_resize(p, items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      // A null keeps its place but binds nothing: [1,null,3] gives three elements, and the middle
      // one stays as list_resize left it.
      if (items[i].is_null()) continue;
      std::string name = full + "[" + std::to_string(i) + "]";
      if (Error e = BindElement(name, *t.elem, t.list_at(p, i), items[i], level)) return e;
    }
    return {};
  }

  // Elements have no tag of their own, so neither options nor ranges apply. Strings and numbers
  // both go through ConvertText, so "5" fits a list of integers and 5 a list of strings, even with
  // the binders that otherwise use typed values.
  Error BindElement(const std::string& full, const TypeInfo& type, void* target,
                    const json::Value& v, const Level& level) {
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
        if (v.is_object()) return FillMap(full, t, p, v, level);
        break;
      default:
        break;
    }
    switch (v.type()) {
      case json::Value::Type::kString:
      case json::Value::Type::kNumber:
        return ConvertText(t, p, v.text());
      case json::Value::Type::kBool:
        if (t.kind != Kind::kBool) return Mismatch();
        *static_cast<bool*>(p) = v.as_bool();
        return {};
      default:
        return Mismatch();
    }
  }

  Error BindMap(const std::string& full, const TypeInfo& t, void* p, const json::Value& v,
                const Level& level) {
    switch (v.type()) {
      case json::Value::Type::kObject:
        return FillMap(full, t, p, v, level);
      case json::Value::Type::kString: {
        // As with lists, a string may hold the map as JSON text, but it has to decode to an
        // object.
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

  Error FillMap(const std::string& full, const TypeInfo& t, void* p, const json::Value& obj,
                const Level& level) {
    // The map is replaced, not merged: entries it held before are gone even when a later member
    // fails.
    t.map_clear(p);
    for (const auto& [key, member] : obj.object()) {
      void* slot = t.map_slot(p, key);
      const TypeInfo& et = *t.elem;
      if (member.is_null()) {
        // Null is accepted only where the element can stand for nothing, as an optional or a raw
        // value.
        if (et.kind == Kind::kOptional || et.kind == Kind::kAny) continue;
        return Mismatch();
      }
      void* ep = Allocate(et, slot);
      const TypeInfo& vt = Deref(et);
      std::string name = Join(full, key);
      if (vt.kind == Kind::kAny) {
        *static_cast<json::Value*>(ep) = member;
        continue;
      }
      Error e;
      // Stricter than list elements: a string is not converted to a number or a boolean, so "5"
      // does not fit a map of integers. A number does fit a map of strings, as its text.
      switch (member.type()) {
        case json::Value::Type::kString:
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
            e = BindRecord(*vt.record, ep, Level{&member, &level}, name);
          } else if (vt.kind == Kind::kMap) {
            e = FillMap(name, vt, ep, member, level);
          } else {
            return Mismatch();
          }
          break;
        case json::Value::Type::kArray:
          if (vt.kind != Kind::kList) return Mismatch();
          e = FillList(name, vt, ep, member.array(), level);
          break;
        default:
          return Mismatch();
      }
      if (e) return e;
    }
    return {};
  }

  // Refers to one of the statics in SettingsOf, so it outlives the walker.
  const Settings& s_;
};

}  // namespace

// The caller has to pass a record of the very type info describes, since fields are written
// through untyped pointers. The root has to be an object: an array gives a type mismatch, and
// anything else the unsupported type error.
Error Bind(Binder binder, const json::Value& root, const RecordInfo& info, void* record) {
  if (root.is_array()) return Mismatch();
  if (!root.is_object()) return Unsupported();
  Walker walker(SettingsOf(binder));
  return walker.BindRecord(info, record, Level{&root, nullptr}, "");
}

}  // namespace platform::binding
