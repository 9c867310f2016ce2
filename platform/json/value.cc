/*
 * Implements the JSON value tree and the builder for its large objects. Value keeps members in a
 * plain vector and searches it in order, while ObjectBuilder adds a hash index of positions once
 * the object outgrows a small size. Key matches in both go through SameKey, which feeds the
 * per-thread work counter. Destruction moves nested containers onto a heap list instead of
 * recursing.
 */
#include "platform/json/value.h"

#include <functional>
#include <unordered_set>

namespace platform::json {

namespace {
thread_local uint64_t key_comparisons = 0;

bool SameKey(std::string_view a, std::string_view b) {
  ++key_comparisons;
  return a == b;
}

bool IsNonEmptyContainer(const Value& v) {
  return (v.is_array() && !v.array().empty()) || (v.is_object() && !v.object().empty());
}
}  // namespace

// A moved-from vector is empty, so the child left behind counts as flat and its destructor returns
// at once.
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
  // For [[[1]]] the list holds [[1]], then [1], then nothing. Each `s` dies at the end of its
  // round, with its nested containers already moved out.
  while (!pending.empty()) {
    Storage s = std::move(pending.back());
    pending.pop_back();
    TakeNested(s, pending);
  }
}

const Value* Value::Find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : object()) {
    if (SameKey(k, key)) return &v;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

// On a value that is not an object Find gives nullptr, and object() then throws
// std::bad_variant_access. Adding a member may move the others, so pointers from an earlier Find
// do not survive it.
void Value::Set(std::string key, Value v) {
  if (Value* existing = Find(key)) {
    *existing = std::move(v);
    return;
  }
  object().emplace_back(std::move(key), std::move(v));
}

// Value::type() casts the variant's index, so the enum and the alternatives of Storage must keep
// the same order.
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

uint64_t KeyComparisons() { return key_comparisons; }

// A set of positions, hashed and compared by the keys they lead to. The transparent functors let a
// string_view be looked up without first becoming a member.
struct ObjectBuilder::IndexState {
  struct Hash {
    using is_transparent = void;
    const IndexState* state;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
    // Goes through the string_view overload because a position and its key must hash alike, or
    // lookups by key would miss.
    size_t operator()(size_t i) const {
      return (*this)(std::string_view((*state->members)[i].first));
    }
  };
  struct Eq {
    using is_transparent = void;
    const IndexState* state;
    std::string_view Key(size_t i) const { return (*state->members)[i].first; }
    bool operator()(size_t a, size_t b) const { return SameKey(Key(a), Key(b)); }
    bool operator()(std::string_view key, size_t i) const { return SameKey(key, Key(i)); }
    bool operator()(size_t i, std::string_view key) const { return SameKey(Key(i), key); }
  };

  explicit IndexState(const Value::Object* m) : members(m), positions(0, Hash{this}, Eq{this}) {}

  const Value::Object* members;
  std::unordered_set<size_t, Hash, Eq> positions;
};

ObjectBuilder::ObjectBuilder() = default;
ObjectBuilder::~ObjectBuilder() = default;

ObjectBuilder::ObjectBuilder(ObjectBuilder&& other) noexcept
    : members_(std::move(other.members_)), index_(std::move(other.index_)) {
  // The functors reach the members through the IndexState, which stays where it is on the heap, so
  // this one pointer is all that needs changing.
  if (index_) index_->members = &members_;
  other.members_.clear();
}

ObjectBuilder& ObjectBuilder::operator=(ObjectBuilder&& other) noexcept {
  members_ = std::move(other.members_);
  index_ = std::move(other.index_);
  if (index_) index_->members = &members_;
  other.members_.clear();
  return *this;
}

void ObjectBuilder::BuildIndex() {
  index_ = std::make_unique<IndexState>(&members_);
  index_->positions.reserve(members_.size() * 2);
  for (size_t i = 0; i < members_.size(); ++i) index_->positions.insert(i);
}

Value* ObjectBuilder::Find(std::string_view key) {
  if (index_) {
    auto it = index_->positions.find(key);
    return it == index_->positions.end() ? nullptr : &members_[*it].second;
  }
  for (auto& [k, v] : members_) {
    if (SameKey(k, key)) return &v;
  }
  return nullptr;
}

void ObjectBuilder::Set(std::string key, Value v) {
  if (Value* existing = Find(key)) {
    *existing = std::move(v);
    return;
  }
  // The member must be in place before its position is inserted, since hashing the position reads
  // the key. With distinct keys, the ninth builds the index after 36 comparisons in all (0 + 1 +
  // ... + 8); later ones add one position each.
  members_.emplace_back(std::move(key), std::move(v));
  if (index_) {
    index_->positions.insert(members_.size() - 1);
  } else if (members_.size() > kIndexFrom) {
    BuildIndex();
  }
}

Value ObjectBuilder::Take() {
  // An index kept past this point would send the next Find to positions that are gone.
  index_.reset();
  Value out = Value::MakeObject(std::move(members_));
  members_.clear();
  return out;
}

}  // namespace platform::json
