// Panic recovery: a fault that unwinds the handler becomes a 500.
//
// Any exception escaping the inner chain (std::exception or anything else)
// is caught; the error record "(uri - client) text" followed by a line feed
// and the stack of where it was thrown is written bound to the request's
// context, and the answer is status 500 with an empty body (a status already
// set by the handler stays).
#pragma once

#include <string>

#include "platform/http/handler.h"

namespace platform::pipeline {

http::Middleware RecoverWrapper();

// The text of the exception now being handled: what() of a std::exception,
// the text of a thrown string, else the type's name. Call inside a catch block.
std::string CurrentExceptionText();

}  // namespace platform::pipeline
