#include "cmd/action/api/internal/logic/logic.h"

namespace logic {

GetActionsBySubjectNameLogic NewGetActionsBySubjectNameLogic(platform::Context ctx, SvcPtr svcCtx) {
  return GetActionsBySubjectNameLogic(std::move(ctx), std::move(svcCtx));
}

Answer<types::GetActionsResponse> GetActionsBySubjectNameLogic::GetActionsBySubjectName(
    const types::GetActionsBySubjectNameReauest& /*req*/) {
  // An endpoint with no work of its own: it answers with no data.
  co_return std::optional<types::GetActionsResponse>();
}

}  // namespace logic
