#include "platform/json/value.h"

namespace platform::json {

namespace {
bool IsNonEmptyContainer(const Value& v) {
  return (v.is_array() && !v.array().empty()) || (v.is_object() && !v.object().empty());
}
}  // namespace

void Value::TakeNested(Storage& s, std::vector<Storage>& out) {
  if (auto* a = std::get_if<Array>(&s)) {
    for (Value& c : *a) {
      if (IsNonEmptyContainer(c)) out.push_back(std::move(c.v_));
    }
  } else if (auto* o = std::get_if<Object>(&s)) {
    for (Member& m : *o) {
      if (IsNonEmptyContainer(m.second)) out.push_back(std::move(m.second.v_));
    }
  }
}

Value::~Value() {
  // Children are hollowed out level by level, so each destructor call only
  // ever sees flat containers.
  if (!IsNonEmptyContainer(*this)) return;
  std::vector<Storage> pending;
  TakeNested(v_, pending);
  while (!pending.empty()) {
    Storage s = std::move(pending.back());
    pending.pop_back();
    TakeNested(s, pending);
  }
}

const Value* Value::Find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : object()) {
    if (k == key) return &v;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

void Value::Set(std::string key, Value v) {
  if (Value* existing = Find(key)) {
    *existing = std::move(v);
    return;
  }
  object().emplace_back(std::move(key), std::move(v));
}

const char* TypeName(Value::Type t) {
  switch (t) {
    case Value::Type::kNull:
      return "null";
    case Value::Type::kBool:
      return "bool";
    case Value::Type::kNumber:
      return "number";
    case Value::Type::kString:
      return "string";
    case Value::Type::kArray:
      return "array";
    case Value::Type::kObject:
      return "object";
  }
  return "unknown";
}

}  // namespace platform::json
