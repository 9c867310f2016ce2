#include "cmd/action/api/internal/logic/logic.h"

namespace logic {

GetActionsLogic NewGetActionsLogic(platform::Context ctx, SvcPtr svcCtx) {
  return GetActionsLogic(std::move(ctx), std::move(svcCtx));
}

Answer<types::GetActionsResponse> GetActionsLogic::GetActions(
    const types::GetActionsRequest& /*req*/) {
  co_return NotImplemented();
}

}  // namespace logic
