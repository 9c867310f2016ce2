// Where an exception was thrown, for the record of a fault caught far away.
//
// Every throw on every thread records its return addresses (only the
// addresses: a throw that a library catches itself stays cheap); the names
// are looked up only when a record is written. This works by standing in for
// the C++ runtime's throw entry point, so it also sees exceptions that the
// standard library raises from inside itself (std::vector::at).
#pragma once

#include <string>

namespace platform::pipeline {

// The call stack, innermost first, of the throw of the exception now being
// handled (call it inside a catch block). When that throw was not recorded
// on this thread (it crossed threads as an exception_ptr, or too many other
// throws came after it) the stack of the caller is given instead, after a
// line that says so.
std::string ThrownStack();

}  // namespace platform::pipeline
