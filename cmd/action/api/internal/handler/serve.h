// The four steps every handler takes: a new request record, binding (a
// failure is the plain-text 400), the logic made for this request, and
// HttpResult with whatever the logic returned.
#pragma once

#include <utility>

#include "cmd/action/api/internal/svc/servicecontext.h"
#include "common/result/httpWriter.h"
#include "platform/http/bind_request.h"
#include "platform/http/handler.h"
#include "platform/http/response.h"

namespace handler {

// `make` builds the logic from (context, service context); `call` runs its
// operation on the bound record and returns the awaitable answer.
template <class Req, class Make, class Call>
platform::http::Handler Serve(std::shared_ptr<const svc::ServiceContext> svcCtx, Make make,
                              Call call) {
  return [svcCtx = std::move(svcCtx), make, call](
             platform::http::Request& r,
             platform::http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    Req req;
    if (platform::Error err = co_await platform::http::BindRequest(r, req)) {
      co_await platform::http::WriteError(w, 400, err.Text());
      co_return;
    }
    auto l = make(r.ctx, svcCtx);
    auto resp = co_await call(l, req);
    if (!resp.ok()) {
      co_await result::HttpResult(r, w, nullptr, resp.error());
    } else if (resp->has_value()) {
      co_await result::HttpResult(r, w, &**resp, platform::Error());
    } else {
      co_await result::HttpResult(r, w, nullptr, platform::Error());
    }
  };
}

}  // namespace handler
