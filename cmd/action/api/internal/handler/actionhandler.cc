/*
 * Builds the action endpoint's handler by giving Serve the request type, the logic factory and the
 * call to Action.
 */
#include "cmd/action/api/internal/handler/routes.h"
#include "cmd/action/api/internal/handler/serve.h"
#include "cmd/action/api/internal/logic/logic.h"

namespace handler {

platform::http::Handler ActionHandler(SvcPtr svcCtx) {
  return Serve<types::Request>(
      std::move(svcCtx), logic::NewActionLogic,
      [](logic::ActionLogic& l, const types::Request& req) { return l.Action(req); });
}

}  // namespace handler
