#include "cmd/action/api/internal/logic/logic.h"

namespace logic {

UpdateActionLogic NewUpdateActionLogic(platform::Context ctx, SvcPtr svcCtx) {
  return UpdateActionLogic(std::move(ctx), std::move(svcCtx));
}

Answer<types::UpdateActionResponse> UpdateActionLogic::UpdateAction(
    const types::UpdateActionRequest& /*req*/) {
  co_return NotImplemented();
}

}  // namespace logic
