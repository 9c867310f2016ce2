// Header fields of a request or a response.
//
// Names are kept in canonical form ("Content-Type", "X-Forwarded-For") and
// looked up without regard to case. Field order is kept as received. A Headers
// value is not synchronised: one request or one response owns it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/text.h"

namespace platform::http {

// Field names are kept in platform::CanonicalHeaderKey form
// (platform/core/text.h).
using platform::CanonicalHeaderKey;

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  // The first value of `name` without a copy, or nullptr when absent; valid
  // until the fields change.
  const std::string* Find(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces every value of `name` by `value`.
  void Set(std::string_view name, std::string value);
  // Appends one more value of `name`.
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;  // names canonical
};

}  // namespace platform::http
