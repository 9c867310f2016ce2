/*
 * Wraps a handler chain so that a request runs inside a server span. Exclusion is decided in two
 * stages: a listed route when the chain is built, a listed URL path when a request without a route
 * arrives. Within a request the order matters: the parent is extracted, the span started, its
 * context published to the request and the response headers, the inner chain run, and only then
 * the status recorded and the span ended.
 */
#include "platform/pipeline/trace.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/http/response.h"
#include "platform/trace/propagation.h"
#include "platform/trace/trace.h"

namespace platform::pipeline {

namespace asio = boost::asio;

namespace {

// Exact comparison of whole paths: an entry "/health" does not cover "/health/" or "/health/live".
bool Listed(const std::vector<std::string>& paths, std::string_view path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// Attributes are built only for spans that record: the others must cost nothing.
void DescribeRequest(trace::Span& span, const http::Request& req, const std::string& service,
                     std::string_view route_path) {
  span.SetAttribute({"http.method", req.method});
  span.SetAttribute({"http.target", req.target});
  span.SetAttribute({"http.scheme", req.tls ? "https" : "http"});
  span.SetAttribute({"http.flavor", "1.1"});
  if (!route_path.empty()) span.SetAttribute({"http.route", route_path});
  if (std::string host = req.headers.Get("Host"); !host.empty()) {
    span.SetAttribute({"net.host.name", std::move(host)});
  }
  if (std::string agent = req.headers.Get("User-Agent"); !agent.empty()) {
    span.SetAttribute({"http.user_agent", std::move(agent)});
  }
  span.SetAttribute({"net.sock.peer.addr", req.remote_addr});
  if (!service.empty()) span.SetAttribute({"http.server_name", service});
}

struct Shared {
  TraceSettings settings;
  std::string route_path;  // "" in the chain of requests without a route
};

}  // namespace

http::Middleware TraceWrapper(const TraceSettings& settings, std::string_view route_path) {
  if (!route_path.empty() && Listed(settings.ignore_paths, route_path)) {
    return [](http::Handler next) { return next; };
  }
  // The returned middleware can outlive the caller's arguments, and route_path is only a view, so
  // both are copied once and shared by the handlers built from them.
  auto shared = std::make_shared<const Shared>(Shared{settings, std::string(route_path)});
  return [shared](http::Handler next) -> http::Handler {
    return [shared, next = std::move(next)](http::Request& req,
                                            http::ResponseWriter& w) -> asio::awaitable<void> {
      const std::string& name = shared->route_path.empty() ? req.path : shared->route_path;
      // Only the chain without a route needs this test per request; a listed route was already
      // left unwrapped above.
      if (shared->route_path.empty() && Listed(shared->settings.ignore_paths, name)) {
        co_await next(req, w);
        co_return;
      }
      const trace::HeaderCarrier<const http::Headers> in(req.headers);
      Context parent = trace::Extract(req.ctx, in);
      trace::Span span = trace::StartSpan(parent, name, trace::SpanKind::kServer);
      if (span.IsRecording())
        DescribeRequest(span, req, shared->settings.service_name, shared->route_path);
      req.ctx = trace::ContextWithSpanContext(parent, span.span_context());
      // Injected before the inner chain runs, so the headers are in place whenever it starts its
      // response.
      trace::HeaderCarrier<http::Headers> out(w.Header());
      trace::Inject(req.ctx, out);

      co_await next(req, w);

      if (span.IsRecording()) {
        int status = w.Status() == 0 ? 200 : w.Status();
        span.SetAttribute({"http.status_code", status});
        // A 404 is recorded as an attribute but leaves the span's status alone; a 503 also marks
        // it as an error.
        if (status >= 500) span.SetStatus(trace::StatusCode::kError);
      }
      span.End();
    };
  };
}

}  // namespace platform::pipeline
