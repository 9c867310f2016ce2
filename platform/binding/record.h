// Record descriptions: each bound record declares its fields once, in a table
// next to the struct, through a static Describe():
//
//   struct Port { int64_t Value; std::string Name;
//                 static const platform::binding::RecordInfo& Describe(); };
//   const RecordInfo& Port::Describe() {
//     static const RecordInfo info{"Port", {
//         Field<&Port::Value>("Value", {{"json", "value,default=80"}}),
//         Field<&Port::Name>("Name", {{"json", "name,optional"}})}};
//     return info;
//   }
//
// The binder fills records from a value tree through these tables, and the JSON
// writer of answers walks the same tables, so a record is described only once.
// Descriptions are immutable after construction and safe to share between threads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json/value.h"

namespace platform::binding {

// A duration: a signed count of nanoseconds, a kind of its own.
using Duration = std::chrono::nanoseconds;

enum class Kind {
  kBool,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kInt,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kUint,
  kFloat32,
  kFloat64,
  kString,
  kDuration,
  kList,      // std::vector<T>
  kMap,       // std::map<std::string, T>
  kRecord,    // a struct with Describe()
  kOptional,  // std::optional<T>: an optional reference, allocated when bound
  kAny,       // json::Value: any value, kept as decoded
};

// The kind name used in error texts: "bool", "int8" ... "uint", "float32",
// "float64", "string", "slice", "map", "struct"; a duration is "int64".
const char* KindName(Kind kind);
bool IsSignedKind(Kind kind);
bool IsUnsignedKind(Kind kind);

struct RecordInfo;

struct TypeInfo {
  Kind kind;
  std::string name;  // the type's name in error texts ("string", "time.Duration", "config.LogConf")
  const TypeInfo* elem = nullptr;      // list element, map value, optional target
  const RecordInfo* record = nullptr;  // kRecord

  // kList
  size_t (*list_size)(const void* list) = nullptr;
  void (*list_resize)(void* list, size_t n) = nullptr;  // clears, then n zero elements
  void* (*list_at)(void* list, size_t i) = nullptr;
  void* (*list_append)(void* list) = nullptr;  // adds one zero element, returns it
  const void* (*list_cat)(const void* list, size_t i) = nullptr;
  // kMap
  void (*map_clear)(void* map) = nullptr;
  void* (*map_slot)(void* map, const std::string& key) = nullptr;  // inserts a zero value
  void (*map_each)(const void* map,
                   const std::function<void(const std::string&, const void*)>& fn) = nullptr;
  bool (*map_has)(const void* map) = nullptr;  // false when the map is unset/empty
  // kOptional
  void* (*opt_emplace)(void* opt) = nullptr;          // allocates when empty, returns the target
  const void* (*opt_get)(const void* opt) = nullptr;  // nullptr when empty
};

struct FieldInfo {
  std::string name;  // the declared name ("Port")
  // Tag entries by binder key ("json", "path", "form", "header"). No entries at
  // all means the field has no tag.
  std::vector<std::pair<std::string, std::string>> tags;
  bool embedded = false;  // its members stand as members of the enclosing record
  const TypeInfo* type = nullptr;
  void* (*get)(void* record) = nullptr;
  const void* (*cget)(const void* record) = nullptr;

  bool has_tag() const { return !tags.empty(); }
  // The tag text for a binder key, or nullptr when there is no such entry.
  const std::string* Tag(std::string_view key) const {
    for (const auto& [k, v] : tags) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

namespace internal {
struct Plan;  // a record's binding compiled for one binder
}  // namespace internal

// A record's compiled binding plans, one slot per binder, each filled once on
// first use and never changed after; a copy starts empty. The binder alone
// reads and fills the slots.
class PlanSlots {
 public:
  static constexpr size_t kCount = 5;  // the binders

  PlanSlots() = default;
  PlanSlots(const PlanSlots&) {}
  PlanSlots& operator=(const PlanSlots&) { return *this; }
  ~PlanSlots();

  std::atomic<const internal::Plan*>& operator[](size_t i) const { return slots_[i]; }

 private:
  mutable std::array<std::atomic<const internal::Plan*>, kCount> slots_{};
};

struct RecordInfo {
  RecordInfo() = default;
  RecordInfo(std::string name, std::vector<FieldInfo> fields)
      : name(std::move(name)), fields(std::move(fields)) {}

  std::string name;  // type name in error texts
  std::vector<FieldInfo> fields;
  PlanSlots plans;
};

using Tags = std::vector<std::pair<std::string, std::string>>;

// ---- type descriptions -----------------------------------------------------

template <class T, class = void>
struct TypeOfImpl;  // specialised below

template <class T>
const TypeInfo& TypeOf() {
  return TypeOfImpl<T>::Get();
}

namespace internal {
template <class T>
const TypeInfo& Scalar(Kind kind, const char* name) {
  static const TypeInfo info{kind, name};
  return info;
}
}  // namespace internal

#define PLATFORM_BINDING_SCALAR(T, KIND, NAME)                               \
  template <>                                                                \
  struct TypeOfImpl<T> {                                                     \
    static const TypeInfo& Get() { return internal::Scalar<T>(KIND, NAME); } \
  }
PLATFORM_BINDING_SCALAR(bool, Kind::kBool, "bool");
PLATFORM_BINDING_SCALAR(int8_t, Kind::kInt8, "int8");
PLATFORM_BINDING_SCALAR(int16_t, Kind::kInt16, "int16");
PLATFORM_BINDING_SCALAR(int32_t, Kind::kInt32, "int32");
PLATFORM_BINDING_SCALAR(int64_t, Kind::kInt64, "int64");
PLATFORM_BINDING_SCALAR(uint8_t, Kind::kUint8, "uint8");
PLATFORM_BINDING_SCALAR(uint16_t, Kind::kUint16, "uint16");
PLATFORM_BINDING_SCALAR(uint32_t, Kind::kUint32, "uint32");
PLATFORM_BINDING_SCALAR(uint64_t, Kind::kUint64, "uint64");
// The platform integers: distinct types from int64_t/uint64_t here.
PLATFORM_BINDING_SCALAR(long long, Kind::kInt, "int");
PLATFORM_BINDING_SCALAR(unsigned long long, Kind::kUint, "uint");
PLATFORM_BINDING_SCALAR(float, Kind::kFloat32, "float32");
PLATFORM_BINDING_SCALAR(double, Kind::kFloat64, "float64");
PLATFORM_BINDING_SCALAR(std::string, Kind::kString, "string");
PLATFORM_BINDING_SCALAR(Duration, Kind::kDuration, "time.Duration");
PLATFORM_BINDING_SCALAR(json::Value, Kind::kAny, "interface {}");
#undef PLATFORM_BINDING_SCALAR

template <class T>
struct TypeOfImpl<std::vector<T>> {
  static const TypeInfo& Get() {
    static const TypeInfo info = [] {
      TypeInfo t{Kind::kList, "[]" + TypeOf<T>().name, &TypeOf<T>()};
      t.list_size = [](const void* l) { return static_cast<const std::vector<T>*>(l)->size(); };
      t.list_resize = [](void* l, size_t n) {
        auto* v = static_cast<std::vector<T>*>(l);
        v->clear();
        v->resize(n);
      };
      t.list_at = [](void* l, size_t i) -> void* { return &(*static_cast<std::vector<T>*>(l))[i]; };
      t.list_append = [](void* l) -> void* {
        return &static_cast<std::vector<T>*>(l)->emplace_back();
      };
      t.list_cat = [](const void* l, size_t i) -> const void* {
        return &(*static_cast<const std::vector<T>*>(l))[i];
      };
      return t;
    }();
    return info;
  }
};

template <class T>
struct TypeOfImpl<std::map<std::string, T>> {
  static const TypeInfo& Get() {
    using M = std::map<std::string, T>;
    static const TypeInfo info = [] {
      TypeInfo t{Kind::kMap, "map[string]" + TypeOf<T>().name, &TypeOf<T>()};
      t.map_clear = [](void* m) { static_cast<M*>(m)->clear(); };
      t.map_slot = [](void* m, const std::string& k) -> void* {
        auto& slot = (*static_cast<M*>(m))[k];
        slot = T{};
        return &slot;
      };
      t.map_each = [](const void* m,
                      const std::function<void(const std::string&, const void*)>& fn) {
        for (const auto& [k, v] : *static_cast<const M*>(m)) fn(k, &v);
      };
      t.map_has = [](const void* m) { return !static_cast<const M*>(m)->empty(); };
      return t;
    }();
    return info;
  }
};

template <class T>
struct TypeOfImpl<std::optional<T>> {
  static const TypeInfo& Get() {
    static const TypeInfo info = [] {
      TypeInfo t{Kind::kOptional, "*" + TypeOf<T>().name, &TypeOf<T>()};
      t.opt_emplace = [](void* o) -> void* {
        auto* opt = static_cast<std::optional<T>*>(o);
        if (!opt->has_value()) opt->emplace();
        return &**opt;
      };
      t.opt_get = [](const void* o) -> const void* {
        const auto* opt = static_cast<const std::optional<T>*>(o);
        return opt->has_value() ? &**opt : nullptr;
      };
      return t;
    }();
    return info;
  }
};

// Records: any type with a static Describe().
template <class T>
struct TypeOfImpl<T, std::void_t<decltype(T::Describe())>> {
  static const TypeInfo& Get() {
    static const TypeInfo info = [] {
      const RecordInfo& r = T::Describe();
      TypeInfo t{Kind::kRecord, r.name};
      t.record = &r;
      return t;
    }();
    return info;
  }
};

// ---- field descriptions ----------------------------------------------------

namespace internal {
template <class M>
struct MemberTraits;
template <class C, class T>
struct MemberTraits<T C::*> {
  using Class = C;
  using Type = T;
};
}  // namespace internal

// A named field: Field<&Config::Port>("Port", {{"json", "Port"}}).
template <auto M>
FieldInfo Field(std::string name, Tags tags = {}) {
  using Traits = internal::MemberTraits<decltype(M)>;
  using C = typename Traits::Class;
  using T = typename Traits::Type;
  FieldInfo f;
  f.name = std::move(name);
  f.tags = std::move(tags);
  f.type = &TypeOf<T>();
  f.get = [](void* r) -> void* { return &(static_cast<C*>(r)->*M); };
  f.cget = [](const void* r) -> const void* { return &(static_cast<const C*>(r)->*M); };
  return f;
}

// An embedded field: its members are members of the enclosing record.
template <auto M>
FieldInfo Embedded(std::string name, Tags tags = {}) {
  FieldInfo f = Field<M>(std::move(name), std::move(tags));
  f.embedded = true;
  return f;
}

}  // namespace platform::binding
