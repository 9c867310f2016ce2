#include <string>
#include <vector>

#include "cmd/action/api/internal/logic/logic.h"
#include "model/action.h"
#include "platform/copy/copy.h"

namespace logic {

GetActionsLogic NewGetActionsLogic(platform::Context ctx, SvcPtr svcCtx) {
  return GetActionsLogic(std::move(ctx), std::move(svcCtx));
}

Answer<types::GetActionsResponse> GetActionsLogic::GetActions(const types::GetActionsRequest& req) {
  // Every nullable field of the filter becomes valid, empty ones too: an
  // empty value matches any row. The request's Data has no column.
  model::Action filter;
  platform::copy::Copy(filter, req);

  // The list starts empty, not absent, so an answer without actions is
  // written with [].
  types::GetActionsResponse resp;

  platform::Result<std::vector<model::Action>> rows =
      co_await svcCtx->ActionModel->GetActions(ctx, filter);
  const size_t count = rows.ok() ? rows->size() : 0;
  platform::log::Print(std::to_string(count) + "\n");
  if (!rows.ok()) co_return rows.error();

  resp.Data.reserve(count);
  for (model::Action& row : *rows) {
    // A NULL column leaves the answer's text empty; Data stays empty. The
    // rows are this request's own: their texts are moved, not copied.
    types::Action& out = resp.Data.emplace_back();
    platform::copy::Copy(out, std::move(row));
  }
  // The rows of this answer, not of the table: there is no paging.
  resp.Total = static_cast<int64_t>(count);
  co_return std::optional<types::GetActionsResponse>(std::move(resp));
}

}  // namespace logic
