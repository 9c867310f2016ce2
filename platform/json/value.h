// The value tree: the one input of the binder, for configuration files and
// request bodies alike. Numbers are held as the exact text of the number, so
// 8888 and "8888" stay different and nothing is rounded before binding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::json {

class Value {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  // Members in document order. Set() replaces a member of the same key.
  using Object = std::vector<Member>;

  Value() = default;  // null
  // Destruction is iterative so that a deeply nested tree cannot exhaust the stack.
  ~Value();
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  static Value Null() { return Value(); }
  static Value Bool(bool b) { return Value(Storage(std::in_place_index<1>, b)); }
  static Value Number(std::string text) {
    return Value(Storage(std::in_place_index<2>, NumberText{std::move(text)}));
  }
  static Value String(std::string text) {
    return Value(Storage(std::in_place_index<3>, std::move(text)));
  }
  static Value MakeArray(Array items = {}) {
    return Value(Storage(std::in_place_index<4>, std::move(items)));
  }
  static Value MakeObject(Object members = {}) {
    return Value(Storage(std::in_place_index<5>, std::move(members)));
  }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  bool is_number() const { return type() == Type::kNumber; }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }

  bool as_bool() const { return std::get<1>(v_); }
  // The text of a number or a string.
  const std::string& text() const { return is_number() ? std::get<2>(v_).text : std::get<3>(v_); }
  const Array& array() const { return std::get<4>(v_); }
  Array& array() { return std::get<4>(v_); }
  const Object& object() const { return std::get<5>(v_); }
  Object& object() { return std::get<5>(v_); }

  // Object member lookup by exact key; nullptr when absent or not an object.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Adds or replaces a member (the value must be an object). Linear in the
  // number of members: objects of outside size are built with ObjectBuilder.
  void Set(std::string key, Value v);

  bool operator==(const Value& other) const { return v_ == other.v_; }

 private:
  struct NumberText {
    std::string text;
    bool operator==(const NumberText&) const = default;
  };
  using Storage = std::variant<std::monostate, bool, NumberText, std::string, Array, Object>;
  explicit Value(Storage v) : v_(std::move(v)) {}
  // Moves the non-empty containers held by the children of `s` into `out`.
  static void TakeNested(Storage& s, std::vector<Storage>& out);

  Storage v_;
};

// "null", "bool", "number", "string", "array", "object".
const char* TypeName(Value::Type t);

// Builds an object member by member in time linear in the number of members,
// with the semantics of Value::Set: a repeated key keeps the position of its
// first occurrence and takes the value of its last.
class ObjectBuilder {
 public:
  ObjectBuilder();
  ObjectBuilder(ObjectBuilder&&) noexcept;
  ObjectBuilder& operator=(ObjectBuilder&&) noexcept;
  ~ObjectBuilder();

  void Set(std::string key, Value v);
  // The member of this key, or nullptr.
  Value* Find(std::string_view key);
  size_t size() const { return members_.size(); }
  // The object built so far; the builder is empty afterwards.
  Value Take();

 private:
  // Small objects are searched directly; larger ones through a hash index of
  // member positions (positions, not views: keys move when members_ grows).
  // The index lives on the heap and points back at members_, which a move
  // of the builder re-points.
  static constexpr size_t kIndexFrom = 8;
  struct IndexState;
  void BuildIndex();

  Value::Object members_;
  std::unique_ptr<IndexState> index_;
};

// Work counter: the key comparisons made on this thread by ObjectBuilder and
// by Value::Find (and so Value::Set).
// Tests read it to check that building an object costs linear work in the
// number of its keys.
uint64_t KeyComparisons();

}  // namespace platform::json
