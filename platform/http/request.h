// One HTTP request as handlers see it.
//
// A Request is a plain value: wrappers may copy it and change the copy (a new
// context, a decorated body) before passing it inward. The body is shared by
// the copies and is a stream that is read only on demand.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/context.h"
#include "platform/http/body.h"
#include "platform/http/headers.h"

namespace platform::http {

using PathParams = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;      // as sent: "GET"
  std::string target;      // the request target as sent, query included
  std::string path;        // percent-decoded path, not cleaned
  std::string clean_path;  // `path` cleaned as the router matches it
  std::string raw_query;   // after "?", still encoded
  std::string proto = "HTTP/1.1";
  Headers headers;
  PathParams params;        // filled by the router
  std::string route_path;   // the matched route's pattern ("/from/:name"), "" when none
  std::string remote_addr;  // "ip:port" ("[::1]:port" for IPv6)
  bool tls = false;
  Context ctx;
  std::shared_ptr<BodyReader> body = EmptyBody();
  int64_t content_length = 0;  // -1 when unknown (chunked)

  // The value of path parameter `name`, or "" when absent.
  std::string Param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return v;
    }
    return std::string();
  }
};

}  // namespace platform::http
