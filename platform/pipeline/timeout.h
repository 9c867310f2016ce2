// The request time-out.
//
// The inner chain runs in a coroutine of its own on the request's executor (which
// must serialise its handlers, as a connection's strand does), under a child of the request's
// context whose deadline is `timeout` away, writing into a buffered writer.
// When it finishes first, its answer is copied to the real writer. When the
// deadline passes first the answer is 503 "Request Timeout" (499 with the
// same body when the request's own context was cancelled: the client went
// away); the buffered writer then refuses every write with the HTTP layer's
// handler time-out error, and the inner chain runs on to its end with its
// context cancelled, so that the back-end work under way stops early. An
// exception that escapes the inner chain is raised again in the waiting
// coroutine. A websocket upgrade passes untouched.
//
// A handler that streams its answer (ResponseWriter::StreamBody) writes
// straight to the real writer from then on. When the deadline passes, or the
// client goes away, after that, the answer cannot be replaced: the waiter
// waits for the inner chain to return (its writes are refused and its
// context cancelled, so it returns soon) and ends the connection without the
// end of the answer.
//
// The inner chain reads the request body through a reader that the time-out
// closes: once the answer is given, the connection moves on to its next
// request, and a late read must not touch its socket. A read under way at
// that moment is waited for (the connection's read deadline bounds it).
#pragma once

#include <chrono>
#include <memory>

#include "platform/http/body.h"
#include "platform/http/handler.h"

namespace platform::pipeline {

struct TimeoutSettings {
  std::chrono::milliseconds timeout{0};  // 0 or less: no time-out
};

http::Middleware TimeoutWrapper(const TimeoutSettings& settings);

// The body text of a timed-out answer.
inline constexpr const char* kTimeoutBody = "Request Timeout";
// The status when the client went away before the answer.
inline constexpr int kStatusClientClosed = 499;

}  // namespace platform::pipeline
