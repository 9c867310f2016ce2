#include "cmd/action/api/internal/logic/logic.h"
#include "platform/copy/copy.h"

namespace logic {

GetActionsByConditionsLogic NewGetActionsByConditionsLogic(platform::Context ctx, SvcPtr svcCtx) {
  return GetActionsByConditionsLogic(std::move(ctx), std::move(svcCtx));
}

Answer<types::GetActionsByConditionsResponse> GetActionsByConditionsLogic::GetActionsByConditions(
    const types::GetActionsByConditionsRequest& req) {
  actionclient::GetActionsByConditionsRequest in;
  platform::copy::Copy(in, req);
  auto out = co_await svcCtx->ActionRpc->GetActionsByConditions(ctx, in);
  if (!out) co_return out.error();
  // An absent data leaves total 0 and both lists absent; empty lists stay
  // absent too (the wire does not tell them apart).
  types::GetActionsByConditionsResponse resp;
  platform::copy::Copy(resp, std::move(*out));
  co_return std::optional<types::GetActionsByConditionsResponse>(std::move(resp));
}

}  // namespace logic
