/*
 * Turns an exception that escapes the inner chain into an error record and a 500. The wrapper
 * catches everything, asks CurrentExceptionText for the message, adds the stack of the throw and
 * then ends the response.
 */
#include "platform/pipeline/recover.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "platform/log/log.h"
#include "platform/pipeline/request_text.h"
#include "platform/pipeline/thrown_stack.h"

namespace platform::pipeline {

namespace {

// The demangled name is allocated with malloc, hence std::free as the deleter. When demangling
// fails, the raw type name is used.
std::string TypeName(const std::type_info* type) {
  if (type == nullptr) return "unknown exception";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

}  // namespace

std::string CurrentExceptionText() {
  // Rethrowing the caught exception does not record a new throw.
  try {
    // Outside a catch block there is nothing to rethrow, and this would end the process through
    // std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? std::string(s) : std::string("(null)");
  } catch (...) {
    // Other thrown types have no text to show, so the type stands in: throw 42 gives "int".
    return TypeName(abi::__cxa_current_exception_type());
  }
}

http::Middleware RecoverWrapper() {
  return [](http::Handler next) -> http::Handler {
    auto inner = std::make_shared<const http::Handler>(std::move(next));
    return [inner](http::Request& r, http::ResponseWriter& w) -> http::asio::awaitable<void> {
      try {
        co_await (*inner)(r, w);
      } catch (...) {
        std::string message = CurrentExceptionText();
        message += '\n';
        message += ThrownStack();
        log::Logger(r.ctx).Error(RequestRecord(r, message));
        w.WriteHeader(500);
        // A body that went out in part must not end as if whole.
        w.Abort();
      }
    };
  };
}

}  // namespace platform::pipeline
