// The four steps every handler takes: a new request record, binding (a
// failure is the plain-text 400), the logic made for this request, and
// HttpResult with whatever the logic returned.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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
    // A request without a body is bound at once, without a coroutine of its own.
    std::optional<platform::Error> bound = platform::http::BindRequestWithoutBody(r, req);
    if (!bound) bound = co_await platform::http::BindRequest(r, req);
    if (*bound) {
      co_await platform::http::WriteError(w, 400, bound->Text());
      co_return;
    }
    auto l = make(r.ctx, svcCtx);
    auto resp = co_await call(l, req);
    // HttpResult in its steps, the write awaited here.
    std::string scratch;
    std::string_view body;
    if (!resp.ok()) {
      body = result::PrepareHttpResult(r, w, nullptr, nullptr, resp.error(), scratch);
    } else if (resp->has_value()) {
      body = result::PrepareHttpResult(
          r, w, &platform::binding::TypeOf<std::remove_cvref_t<decltype(**resp)>>(), &**resp,
          platform::Error(), scratch);
    } else {
      body = result::PrepareHttpResult(r, w, nullptr, nullptr, platform::Error(), scratch);
    }
    result::FinishHttpResult(co_await w.Write(body));
  };
}

}  // namespace handler
