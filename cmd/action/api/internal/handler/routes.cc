/*
 * Ties each method and path to its handler when the server is set up. Every factory call receives
 * its own copy of the shared pointer, so the handlers co-own one service context and it lives as
 * long as any of them.
 */
#include "cmd/action/api/internal/handler/routes.h"

namespace handler {

void RegisterHandlers(platform::http::Server& server, SvcPtr serverCtx) {
  server.AddRoute("POST", "/add-actions", AddActionHandler(serverCtx));
  // The name segment is what the path tag of types::Request binds.
  server.AddRoute("GET", "/from/:name", ActionHandler(serverCtx));
  server.AddRoute("GET", "/get-actions", GetActionsHandler(serverCtx));
  server.AddRoute("POST", "/get-actions-by-conditions", GetActionsByConditionsHandler(serverCtx));
  server.AddRoute("GET", "/get-actions-by-ip", GetActionsByIpHandler(serverCtx));
  server.AddRoute("GET", "/get-actions-by-subjectName", GetActionsBySubjectNameHandler(serverCtx));
  server.AddRoute("GET", "/get-actions-by-subjectType", GetActionsBySubjectTypeHandler(serverCtx));
  server.AddRoute("POST", "/update-actions", UpdateActionHandler(serverCtx));
}

}  // namespace handler
