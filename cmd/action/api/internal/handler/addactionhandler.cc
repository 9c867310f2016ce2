/*
 * Binds the request to an AddActionRequest and lets a logic object made for that one request
 * answer it, with AddActionLogic returning an error.
 */
#include "cmd/action/api/internal/handler/routes.h"
#include "cmd/action/api/internal/handler/serve.h"
#include "cmd/action/api/internal/logic/logic.h"

namespace handler {

platform::http::Handler AddActionHandler(SvcPtr svcCtx) {
  return Serve<types::AddActionRequest>(
      std::move(svcCtx), logic::NewAddActionLogic,
      [](logic::AddActionLogic& l, const types::AddActionRequest& req) {
        return l.AddAction(req);
      });
}

}  // namespace handler
