/*
 * Binds the conditions text and passes it to logic that asks the action service; a request that
 * does not bind is answered before any logic exists.
 */
#include "cmd/action/api/internal/handler/routes.h"
#include "cmd/action/api/internal/handler/serve.h"
#include "cmd/action/api/internal/logic/logic.h"

namespace handler {

platform::http::Handler GetActionsByConditionsHandler(SvcPtr svcCtx) {
  return Serve<types::GetActionsByConditionsRequest>(
      std::move(svcCtx), logic::NewGetActionsByConditionsLogic,
      [](logic::GetActionsByConditionsLogic& l, const types::GetActionsByConditionsRequest& req) {
        return l.GetActionsByConditions(req);
      });
}

}  // namespace handler
