// The texts the wrappers write about a request.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/request.h"

namespace platform::pipeline {

// The client as the records name it: X-Forwarded-For when not empty, else the
// connection's remote address.
std::string ClientAddress(const http::Request& req);

// "(%s - %s) %s": request URI as sent, client address, message.
std::string RequestRecord(const http::Request& req, std::string_view message);

}  // namespace platform::pipeline
