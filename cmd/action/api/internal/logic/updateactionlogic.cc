#include "cmd/action/api/internal/logic/logic.h"
#include "common/constants/errors.h"
#include "platform/copy/copy.h"

namespace logic {

UpdateActionLogic NewUpdateActionLogic(platform::Context ctx, SvcPtr svcCtx) {
  return UpdateActionLogic(std::move(ctx), std::move(svcCtx));
}

Answer<types::UpdateActionResponse> UpdateActionLogic::UpdateAction(
    const types::UpdateActionRequest& req) {
  platform::log::Print(req.action.Data);

  actionclient::UpdateActionLogRequest in;
  platform::copy::Copy(in, req);
  auto out = co_await svcCtx->ActionRpc->UpdateActionLog(ctx, in);
  if (!out) {
    platform::log::Print(out.error().Text() + "\n");
    co_return out.error();
  }
  // A refusal inside a successful answer: its code member is not ours to
  // pass on, the refusal always reads as 201.
  if (!out->success) co_return constants::NewCodeError(constants::kCodeRefused, out->msg);
  co_return std::optional<types::UpdateActionResponse>(types::UpdateActionResponse{});
}

}  // namespace logic
