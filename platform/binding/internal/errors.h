// The error texts the walk, the conversions and the containers share, and the
// full names they carry. A full name is kept as a chain of steps on the stack
// and written out only when an error names it, so a binding that succeeds
// never builds one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/binding/bind.h"
#include "platform/core/error.h"

namespace platform::binding::internal {

// The dotted path from the root to a field: a step is a key (joined with a
// dot, empty steps skipped) or a list index (appended as "[i]").
class FullName {
 public:
  static constexpr size_t kNoIndex = static_cast<size_t>(-1);

  FullName() = default;  // the root: ""
  FullName(const FullName* parent, std::string_view key) : parent_(parent), key_(key) {}
  FullName(const FullName* parent, size_t index) : parent_(parent), index_(index) {}

  std::string Text() const {
    std::string out = parent_ != nullptr ? parent_->Text() : std::string();
    if (index_ != kNoIndex) return out + "[" + std::to_string(index_) + "]";
    if (out.empty()) return std::string(key_);
    if (key_.empty()) return out;
    return out + "." + std::string(key_);
  }

 private:
  const FullName* parent_ = nullptr;
  std::string_view key_;
  size_t index_ = kNoIndex;
};

inline Error Mismatch() { return Error::New("type mismatch"); }

inline Error FieldMismatch(const FullName& full) {
  return Error::New("type mismatch for field " + Quote(full.Text()));
}

inline Error ExpectMismatch(const FullName& full, const char* kind, const std::string& type) {
  return Error::New("type mismatch for field " + Quote(full.Text()) + ", expect " + Quote(kind) +
                    ", actual " + Quote(type));
}

inline Error RangeSetting() { return Error::New("wrong number range setting"); }

inline Error Unsupported() { return Error::New("unsupported type on setting field value"); }

}  // namespace platform::binding::internal
