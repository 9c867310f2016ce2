/*
 * Binds a whole action, whose keys stand at the top level of the body, and passes it to logic that
 * forwards it to the action service.
 */
#include "cmd/action/api/internal/handler/routes.h"
#include "cmd/action/api/internal/handler/serve.h"
#include "cmd/action/api/internal/logic/logic.h"

namespace handler {

platform::http::Handler UpdateActionHandler(SvcPtr svcCtx) {
  return Serve<types::UpdateActionRequest>(
      std::move(svcCtx), logic::NewUpdateActionLogic,
      [](logic::UpdateActionLogic& l, const types::UpdateActionRequest& req) {
        return l.UpdateAction(req);
      });
}

}  // namespace handler
