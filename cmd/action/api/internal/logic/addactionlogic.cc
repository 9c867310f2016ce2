/*
 * Answers an add request with the NotImplemented error; the request has been bound by then but is
 * not read.
 */
#include "cmd/action/api/internal/logic/logic.h"

namespace logic {

AddActionLogic NewAddActionLogic(platform::Context ctx, SvcPtr svcCtx) {
  return AddActionLogic(std::move(ctx), std::move(svcCtx));
}

Answer<types::AddActionResponse> AddActionLogic::AddAction(const types::AddActionRequest& /*req*/) {
  co_return NotImplemented();
}

}  // namespace logic
