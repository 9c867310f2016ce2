// The route table of the API and its handlers. Every handler holds the
// service context and nothing else.
#pragma once

#include <memory>

#include "cmd/action/api/internal/svc/servicecontext.h"
#include "platform/http/handler.h"
#include "platform/http/server.h"

namespace handler {

using SvcPtr = std::shared_ptr<const svc::ServiceContext>;

// Installs the eight routes, in their fixed order.
void RegisterHandlers(platform::http::Server& server, SvcPtr serverCtx);

platform::http::Handler AddActionHandler(SvcPtr svcCtx);
platform::http::Handler ActionHandler(SvcPtr svcCtx);
platform::http::Handler GetActionsHandler(SvcPtr svcCtx);
platform::http::Handler GetActionsByConditionsHandler(SvcPtr svcCtx);
platform::http::Handler GetActionsByIpHandler(SvcPtr svcCtx);
platform::http::Handler GetActionsBySubjectNameHandler(SvcPtr svcCtx);
platform::http::Handler GetActionsBySubjectTypeHandler(SvcPtr svcCtx);
platform::http::Handler UpdateActionHandler(SvcPtr svcCtx);

}  // namespace handler
