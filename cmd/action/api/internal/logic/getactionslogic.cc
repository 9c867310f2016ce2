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
  // The list starts empty, not absent, so an answer without actions is
  // written with [].
  types::GetActionsResponse resp;
  ActionSink collect =
      [&resp](std::vector<types::Action>& batch) -> boost::asio::awaitable<platform::Error> {
    for (types::Action& a : batch) resp.Data.push_back(std::move(a));
    co_return platform::Error();
  };
  platform::Result<int64_t> total = co_await ListActions(req, collect);
  if (!total.ok()) co_return total.error();
  // The rows of this answer, not of the table: there is no paging.
  resp.Total = *total;
  co_return std::optional<types::GetActionsResponse>(std::move(resp));
}

boost::asio::awaitable<platform::Result<int64_t>> GetActionsLogic::ListActions(
    const types::GetActionsRequest& req, ActionSink sink) {
  // Every nullable field of the filter becomes valid, empty ones too: an
  // empty value matches any row. The request's Data has no column.
  model::Action filter;
  platform::copy::Copy(filter, req);

  std::vector<types::Action> answers;
  model::ActionBatch each =
      [&answers,
       &sink](std::vector<model::Action>& rows) -> boost::asio::awaitable<platform::Error> {
    answers.clear();
    answers.reserve(rows.size());
    for (model::Action& row : rows) {
      // A NULL column leaves the answer's text empty; Data stays empty. The
      // rows are this request's own: their texts are moved, not copied.
      platform::copy::Copy(answers.emplace_back(), std::move(row));
    }
    co_return co_await sink(answers);
  };
  platform::Result<int64_t> listed =
      co_await svcCtx->ActionModel->ListActions(ctx, std::move(filter), each);
  platform::log::Print(std::to_string(listed.ok() ? *listed : 0) + "\n");
  co_return listed;
}

}  // namespace logic
