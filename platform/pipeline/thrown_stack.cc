#include "platform/pipeline/thrown_stack.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "platform/log/stack.h"

#if defined(__SANITIZE_ADDRESS__)
#define ACTION_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ACTION_ASAN 1
#endif
#endif

#ifdef ACTION_ASAN
extern "C" void __asan_handle_no_return();
#endif

namespace platform::pipeline {

namespace {

constexpr int kFrames = 48;
// Throws remembered per thread: a fault's own throw survives a few throws
// that destructors or libraries make and catch while it unwinds.
constexpr unsigned kSlots = 8;

struct ThrowRecord {
  const void* object;
  int count;
  void* frames[kFrames];
};

struct ThrowRing {
  ThrowRecord slots[kSlots];
  unsigned next;
};

// Trivially constructible and destructible: no guard and no destructor to
// register, so a throw during thread start-up or exit is safe.
thread_local ThrowRing ring;

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

CxaThrow RealThrow() {
  static const CxaThrow real = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return real;
}

// The thrown object of an exception_ptr: its only member in this runtime.
const void* ObjectOf(const std::exception_ptr& p) {
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  const void* object = nullptr;
  std::memcpy(&object, static_cast<const void*>(&p), sizeof object);
  return object;
}

}  // namespace

std::string ThrownStack() {
  const void* object = ObjectOf(std::current_exception());
  if (object != nullptr) {
    for (unsigned i = 0; i < kSlots; ++i) {
      const ThrowRecord& r = ring.slots[(ring.next - 1 - i) % kSlots];
      // Frame 0 is the stand-in below: start at the code that threw.
      if (r.object == object && r.count > 1) return log::FormatStack(r.frames + 1, r.count - 1);
    }
  }
  return "(the stack of the throw was not recorded; stack where it was caught)\n" +
         log::CurrentStack(1);
}

}  // namespace platform::pipeline

// Stands in for the runtime's throw: records the stack, then throws through
// the real one. Defined in the program, it comes before the C++ library's in
// symbol lookup, also for throws made inside that library.
extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type,
                                         void (*destroy)(void*)) {
  using platform::pipeline::ring;
  platform::pipeline::ThrowRecord& r = ring.slots[ring.next % platform::pipeline::kSlots];
  ++ring.next;
  r.object = object;
  r.count = backtrace(r.frames, platform::pipeline::kFrames);
  platform::pipeline::CxaThrow real = platform::pipeline::RealThrow();
  if (real == nullptr) std::abort();
#ifdef ACTION_ASAN
  // The sanitizer's own stand-in may be the one skipped: clear the stack
  // poison as it would before unwinding.
  __asan_handle_no_return();
#endif
  real(object, type, destroy);
  __builtin_unreachable();
}
