#include "cmd/action/api/internal/handler/routes.h"
#include "cmd/action/api/internal/handler/serve.h"
#include "cmd/action/api/internal/logic/logic.h"

namespace handler {

platform::http::Handler GetActionsHandler(SvcPtr svcCtx) {
  return Serve<types::GetActionsRequest>(
      std::move(svcCtx), logic::NewGetActionsLogic,
      [](logic::GetActionsLogic& l, const types::GetActionsRequest& req) {
        return l.GetActions(req);
      });
}

}  // namespace handler
