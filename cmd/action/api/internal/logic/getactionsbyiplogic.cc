#include "cmd/action/api/internal/logic/logic.h"

namespace logic {

GetActionsByIpLogic NewGetActionsByIpLogic(platform::Context ctx, SvcPtr svcCtx) {
  return GetActionsByIpLogic(std::move(ctx), std::move(svcCtx));
}

Answer<types::GetActionsResponse> GetActionsByIpLogic::GetActionsByIp(
    const types::GetActionsByIpRequest& /*req*/) {
  co_return NotImplemented();
}

}  // namespace logic
