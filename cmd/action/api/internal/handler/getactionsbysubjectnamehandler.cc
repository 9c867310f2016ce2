/*
 * Requires a subjectName to bind, although the logic behind it reads nothing from the request: a
 * missing key gives a 400, a present one an answer without data.
 */
#include "cmd/action/api/internal/handler/routes.h"
#include "cmd/action/api/internal/handler/serve.h"
#include "cmd/action/api/internal/logic/logic.h"

namespace handler {

platform::http::Handler GetActionsBySubjectNameHandler(SvcPtr svcCtx) {
  return Serve<types::GetActionsBySubjectNameReauest>(
      std::move(svcCtx), logic::NewGetActionsBySubjectNameLogic,
      [](logic::GetActionsBySubjectNameLogic& l, const types::GetActionsBySubjectNameReauest& req) {
        return l.GetActionsBySubjectName(req);
      });
}

}  // namespace handler
