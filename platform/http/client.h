// Outgoing HTTP: absolute URLs of the diagnostics' collectors, and one
// blocking POST for reports and span batches.
//
// ParseAbsoluteUrl is linear in its input and keeps at most a copy of it.
// Post runs on the caller's thread (a background task: never a request's),
// with a private io_context; the whole exchange (resolve, connect, write,
// read) ends within the request's time limit. Only plain "http" is spoken.
//
// Errors are values. No error text carries a header value or a body: either
// may hold credentials.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.h"

namespace platform::http {

struct AbsoluteUrl {
  std::string scheme;  // lower case
  std::string host;    // without the brackets of an IPv6 literal
  std::string port;    // digits, "" when absent
  std::string target;  // path and query, "/" when empty
};

// "scheme://host[:port][/path][?query]". Refused, each with its reason: no
// scheme or "//", an empty host, user information ("@": credentials do not
// belong in a URL that is logged), a fragment, a port that is not a number
// from 1 to 65535, spaces or control bytes anywhere.
Result<AbsoluteUrl> ParseAbsoluteUrl(std::string_view text);

// The URL's text again; ParseAbsoluteUrl gives the same pieces back.
std::string FormatUrl(const AbsoluteUrl& url);

struct PostRequest {
  std::string url;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{5000};
  size_t max_answer_bytes = 1 << 20;  // headers and body together
};

struct PostAnswer {
  int status = 0;
  std::string reason;
  std::string body;
};

// True when `name` is a header name token and `value` holds no control
// bytes but tabs; what Post refuses to send.
bool ValidHeader(std::string_view name, std::string_view value);

// Any status is an answer; errors are a bad URL (or one not "http"), a bad
// header, failures to resolve, connect, write or read, an answer over its
// limit, and the time limit ("timed out after N ms").
Result<PostAnswer> Post(const PostRequest& request);

}  // namespace platform::http
