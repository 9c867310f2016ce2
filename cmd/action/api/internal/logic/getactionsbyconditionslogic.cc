#include "cmd/action/api/internal/logic/logic.h"

namespace logic {

GetActionsByConditionsLogic NewGetActionsByConditionsLogic(platform::Context ctx, SvcPtr svcCtx) {
  return GetActionsByConditionsLogic(std::move(ctx), std::move(svcCtx));
}

Answer<types::GetActionsByConditionsResponse> GetActionsByConditionsLogic::GetActionsByConditions(
    const types::GetActionsByConditionsRequest& /*req*/) {
  co_return NotImplemented();
}

}  // namespace logic
