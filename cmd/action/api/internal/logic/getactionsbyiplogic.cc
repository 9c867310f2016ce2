#include "cmd/action/api/internal/logic/logic.h"
#include "platform/copy/copy.h"

namespace logic {

GetActionsByIpLogic NewGetActionsByIpLogic(platform::Context ctx, SvcPtr svcCtx) {
  return GetActionsByIpLogic(std::move(ctx), std::move(svcCtx));
}

Answer<types::GetActionsResponse> GetActionsByIpLogic::GetActionsByIp(
    const types::GetActionsByIpRequest& req) {
  // The list starts empty, not absent, so an answer without actions is
  // written with [].
  types::GetActionsResponse resp;

  actionclient::GetActionLogByIpRequest in;
  in.ip = req.Ip;
  auto out = co_await svcCtx->ActionRpc->GetActionLogByIp(ctx, in);
  if (!out) co_return out.error();
  // The service's total is kept as it is, even when it differs from the
  // number of rows it sent.
  platform::copy::Copy(resp, std::move(*out));
  co_return std::optional<types::GetActionsResponse>(std::move(resp));
}

}  // namespace logic
