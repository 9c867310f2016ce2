#include "cmd/action/api/internal/logic/logic.h"

namespace logic {

ActionLogic NewActionLogic(platform::Context ctx, SvcPtr svcCtx) {
  return ActionLogic(std::move(ctx), std::move(svcCtx));
}

Answer<types::Response> ActionLogic::Action(const types::Request& /*req*/) {
  // An endpoint with no work of its own: it answers with no data.
  co_return std::optional<types::Response>();
}

}  // namespace logic
