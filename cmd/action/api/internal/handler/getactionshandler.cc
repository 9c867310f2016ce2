#include <optional>
#include <vector>

#include "cmd/action/api/internal/handler/routes.h"
#include "cmd/action/api/internal/handler/serve.h"
#include "cmd/action/api/internal/logic/logic.h"
#include "common/result/listAnswer.h"

namespace handler {

// The listing is written as its rows arrive, not held whole: a table of any
// size costs the answer's memory only a batch of rows (ListAnswer).
platform::http::Handler GetActionsHandler(SvcPtr svcCtx) {
  return [svcCtx = std::move(svcCtx)](
             platform::http::Request& r,
             platform::http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    types::GetActionsRequest req;
    std::optional<platform::Error> bound = platform::http::BindRequestWithoutBody(r, req);
    if (!bound) bound = co_await platform::http::BindRequest(r, req);
    if (*bound) {
      co_await platform::http::WriteError(w, 400, bound->Text());
      co_return;
    }
    auto l = logic::NewGetActionsLogic(r.ctx, svcCtx);
    // The JSON keys of GetActionsResponse's two fields.
    result::ListAnswer answer(r, w, "actions", "total");
    logic::ActionSink sink = [&answer](std::vector<types::Action>& batch) {
      return answer.Add(batch);
    };
    platform::Result<int64_t> total = co_await l.ListActions(req, sink);
    if (total.ok()) {
      co_await answer.Finish(*total);
    } else {
      co_await answer.Fail(total.error());
    }
  };
}

}  // namespace handler
