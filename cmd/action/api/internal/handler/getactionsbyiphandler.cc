/*
 * Binds the ip of a request and hands it to logic that fetches the matching log from the action
 * service, not from the table model.
 */
#include "cmd/action/api/internal/handler/routes.h"
#include "cmd/action/api/internal/handler/serve.h"
#include "cmd/action/api/internal/logic/logic.h"

namespace handler {

platform::http::Handler GetActionsByIpHandler(SvcPtr svcCtx) {
  return Serve<types::GetActionsByIpRequest>(
      std::move(svcCtx), logic::NewGetActionsByIpLogic,
      [](logic::GetActionsByIpLogic& l, const types::GetActionsByIpRequest& req) {
        return l.GetActionsByIp(req);
      });
}

}  // namespace handler
