// Texts about a request shared by the wrappers' records: the client address,
// the "(uri - client) message" form and the request dump.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/request.h"

namespace platform::pipeline {

// The value of X-Forwarded-For when it is not empty, else the connection's
// remote address ("ip:port"). The header is the client's claim, not checked:
// it is only written to records.
std::string ClientAddress(const http::Request& req);

// "(%s - %s) %s": the request URI as sent, the client address, `message`.
std::string RequestRecord(const http::Request& req, std::string_view message);

// "[http] dropped, %s - %s - %s": the request URI, the client address and the
// User-Agent of a request refused by the breaker or the shedder.
std::string DroppedRecord(const http::Request& req);

// The request in HTTP/1.1 form: request line, header fields, a blank line,
// then `body` (what was copied aside of it).
std::string DumpRequest(const http::Request& req, std::string_view body);

}  // namespace platform::pipeline
