/*
 * Guards a route's handler with a circuit breaker: a request first asks Allow(), and a refused one
 * is answered at once without reaching the inner handler. An allowed one runs, and its final
 * status, or 500 for an escaped exception, goes back to the breaker through MarkStatus() as a
 * success or a failure.
 */
#include "platform/pipeline/breaker.h"

#include <errno.h>
#include <fmt/format.h>
#include <unistd.h>

#include <exception>
#include <utility>

#include "platform/http/response.h"
#include "platform/log/log.h"
#include "platform/pipeline/request_text.h"

namespace platform::pipeline {

namespace asio = boost::asio;

namespace {

void MarkStatus(resilience::Breaker& breaker, int status) {
  if (status < 500) {
    breaker.MarkSuccess();
    return;
  }
  // Formatted on the stack: the breaker copies the reason into its own slot.
  char reason[64];
  // The returned size is the length of the untruncated text and can exceed the buffer, hence the
  // cap below; "503 Service Unavailable" takes 23 characters.
  auto end = fmt::format_to_n(reason, sizeof reason, "{} {}", status, http::StatusText(status));
  breaker.MarkFailure(
      std::string_view(reason, end.size < sizeof reason ? end.size : sizeof reason));
}

void Refuse(resilience::Breaker& breaker, const std::function<void()>& on_drop,
            const http::Request& req, http::ResponseWriter& w) {
  if (on_drop) on_drop();
  log::Err(DroppedRecord(req));
  log::Alert(breaker.AlertMessage(program_invocation_short_name, getpid()));
  w.WriteHeader(503);
}

}  // namespace

http::Middleware BreakerWrapper(const BreakerSettings& settings, const http::Route& route,
                                std::function<void()> on_drop,
                                std::shared_ptr<resilience::Breaker>* breaker_out) {
  // Made outside the returned lambdas, so all requests of the route share one breaker state.
  auto breaker = std::make_shared<resilience::Breaker>(
      fmt::format("{}://{}", route.method, route.path), settings.options);
  if (breaker_out) *breaker_out = breaker;
  return [breaker, on_drop = std::move(on_drop)](http::Handler next) -> http::Handler {
    return [breaker, on_drop, next = std::move(next)](
               http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
      if (!breaker->Allow()) {
        Refuse(*breaker, on_drop, req, w);
        co_return;
      }
      std::exception_ptr fault;
      try {
        co_await next(req, w);
      } catch (...) {
        fault = std::current_exception();
      }
      if (fault) {
        // An escaped fault ends as a 500 further out: it counts as one here.
        MarkStatus(*breaker, 500);
        std::rethrow_exception(fault);
      }
      // Status 0 means the inner handler set none; it counts as 200 and so as a success.
      MarkStatus(*breaker, w.Status() == 0 ? 200 : w.Status());
    };
  };
}

}  // namespace platform::pipeline
