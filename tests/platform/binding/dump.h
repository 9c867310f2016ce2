// A compact text of any described value, so a test row can state the whole
// bound record in one string: {Name:"x" Port:80 Hosts:[a b] Ref:nil}.
#pragma once

#include <string>

#include "platform/binding/record.h"

namespace platform::binding::testing {

std::string Dump(const TypeInfo& type, const void* value);

template <class T>
std::string Dump(const T& value) {
  return Dump(TypeOf<T>(), &value);
}

}  // namespace platform::binding::testing
