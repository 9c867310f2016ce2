/*
 * Requires a subjectType to bind, although the logic behind it reads nothing from the request: a
 * missing key gives a 400, a present one an answer without data.
 */
#include "cmd/action/api/internal/handler/routes.h"
#include "cmd/action/api/internal/handler/serve.h"
#include "cmd/action/api/internal/logic/logic.h"

namespace handler {

platform::http::Handler GetActionsBySubjectTypeHandler(SvcPtr svcCtx) {
  return Serve<types::GetActionsBySubjectTypeRequest>(
      std::move(svcCtx), logic::NewGetActionsBySubjectTypeLogic,
      [](logic::GetActionsBySubjectTypeLogic& l, const types::GetActionsBySubjectTypeRequest& req) {
        return l.GetActionsBySubjectType(req);
      });
}

}  // namespace handler
