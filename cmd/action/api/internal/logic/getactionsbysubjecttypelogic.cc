#include "cmd/action/api/internal/logic/logic.h"

namespace logic {

GetActionsBySubjectTypeLogic NewGetActionsBySubjectTypeLogic(platform::Context ctx, SvcPtr svcCtx) {
  return GetActionsBySubjectTypeLogic(std::move(ctx), std::move(svcCtx));
}

Answer<types::GetActionsResponse> GetActionsBySubjectTypeLogic::GetActionsBySubjectType(
    const types::GetActionsBySubjectTypeRequest& /*req*/) {
  // An endpoint with no work of its own: it answers with no data.
  co_return std::optional<types::GetActionsResponse>();
}

}  // namespace logic
