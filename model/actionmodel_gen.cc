// The default layer of the action table model: every statement lives here.
#include <string>
#include <utility>
#include <vector>

#include "model/action_model.h"
#include "platform/log/log.h"
#include "platform/sql/conn.h"

namespace model {

namespace {

using platform::sql::Arg;
using platform::sql::Columns;
using platform::sql::ExecResult;

// The row's columns for reading by column name, from the field-to-column
// table, so a column added there is read too.
const Columns<Action>& ActionColumns() {
  static const Columns<Action> columns = [] {
    Columns<Action> out;
    for (const ActionColumn& c : actionFieldColumns()) out.push_back({c.column, c.member});
    return out;
  }();
  return columns;
}

// The bound values are built for this statement alone: moved, not copied.
std::vector<Arg> ToArgs(std::vector<BoundValue>&& values) {
  std::vector<Arg> out;
  out.reserve(values.size());
  for (BoundValue& v : values) {
    std::visit([&](auto& x) { out.emplace_back(std::move(x)); }, v);
  }
  return out;
}

// A nullable text as the listing's diagnostic lines show it: "{text true}".
std::string Shown(const NullableText& n) {
  return "{" + n.String + (n.Valid ? " true}" : " false}") + "\n";
}

}  // namespace

defaultActionModel::defaultActionModel(std::shared_ptr<platform::sql::SqlConn> conn)
    : conn_(std::move(conn)) {}

Task<Result<ExecResult>> defaultActionModel::Insert(Context ctx, Action data) {
  std::vector<Arg> args = ToArgs(insertArgs(data));
  co_return co_await conn_->ExecCtx(ctx, insertStatement(), std::move(args));
}

Task<Result<Action>> defaultActionModel::FindOne(Context ctx, std::string id) {
  std::vector<Arg> args = ToArgs(idArgs(id));
  Action row;
  Error err =
      co_await conn_->QueryRowCtx(ctx, row, ActionColumns(), findOneStatement(), std::move(args));
  if (platform::sql::IsNotFound(err)) co_return ErrRowNotFound;
  if (err) co_return err;
  co_return std::move(row);
}

Task<Result<Action>> defaultActionModel::FindOneById(Context ctx, std::string id) {
  // The same statement as FindOne.
  co_return co_await FindOne(ctx, id);
}

Task<Error> defaultActionModel::Update(Context ctx, Action data) {
  // The count of changed rows is not wanted: no matching row is no error.
  std::vector<Arg> args = ToArgs(updateArgs(data));
  Result<ExecResult> r = co_await conn_->ExecCtx(ctx, updateStatement(), std::move(args));
  co_return r.ok() ? Error() : r.error();
}

Task<Error> defaultActionModel::Delete(Context ctx, std::string id) {
  std::vector<Arg> args = ToArgs(idArgs(id));
  Result<ExecResult> r = co_await conn_->ExecCtx(ctx, deleteStatement(), std::move(args));
  co_return r.ok() ? Error() : r.error();
}

Task<Result<std::vector<Action>>> defaultActionModel::GetActionsByIp(Context ctx, std::string ip) {
  std::vector<Arg> args = ToArgs(getActionsByIpArgs(ip));
  std::vector<Action> rows;
  Error err = co_await conn_->QueryRowsCtx(ctx, rows, ActionColumns(), getActionsByIpStatement(),
                                           std::move(args));
  if (platform::sql::IsNotFound(err)) co_return ErrRowNotFound;
  if (err) co_return err;
  co_return std::move(rows);
}

Task<Result<std::vector<Action>>> defaultActionModel::GetActions(Context ctx, Action filter) {
  std::vector<Action> rows;
  ActionBatch collect = [&rows](std::vector<Action>& batch) -> Task<Error> {
    for (Action& row : batch) rows.push_back(std::move(row));
    co_return Error();
  };
  Result<int64_t> listed = co_await ListActions(std::move(ctx), std::move(filter), collect);
  if (!listed.ok()) co_return listed.error();
  co_return std::move(rows);
}

Task<Result<int64_t>> defaultActionModel::ListActions(Context ctx, Action filter,
                                                      ActionBatch each) {
  // Each diagnostic line is one print, so concurrent listings and log
  // records never cut into one another's lines.
  platform::log::Print(Shown(filter.SubjectType));
  platform::log::Print(Shown(filter.ExecuteDate));
  std::vector<Arg> args = ToArgs(getActionsArgs(filter));
  int64_t count = 0;
  platform::sql::SqlConn::EachBatch<Action> counted =
      [&count, &each](std::vector<Action>& batch) -> Task<Error> {
    count += static_cast<int64_t>(batch.size());
    co_return co_await each(batch);
  };
  Error err = co_await conn_->QueryBatchesCtx(ctx, ActionColumns(), getActionsStatement(),
                                              std::move(args), kListBatchRows, counted);
  platform::log::Print((err ? err.Text() : std::string("<nil>")) + "\n");
  platform::log::Print(std::to_string(count) + "\n");
  if (err) co_return err;
  co_return count;
}

}  // namespace model
