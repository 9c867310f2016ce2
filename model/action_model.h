// ActionModel: the seven operations over the table `action`.
//
// NewActionModel gives a customActionModel, which adds nothing to the
// defaultActionModel it embeds; all statements live in the default layer. The
// model holds the connection and the table name only, so one object serves
// every request concurrently.
//
// Errors: the connection's errors unchanged; ErrRowNotFound for FindOne and
// FindOneById without a row. Every operation takes the caller's context first
// and the statement ends when that context ends. Rows and filters are taken
// by value, so the operation owns them however late it is awaited; inside a
// coroutine pass a named row, not a temporary written in the co_await
// expression itself (g++ 12 destroys such temporaries twice).
//
// GetActions also prints four plain lines on standard output: the filter's
// SubjectType and ExecuteDate ("{text true}") before the statement, the
// error text (or "<nil>") and the number of rows after it. ListActions is the
// same listing handed over in batches as the rows arrive, for answers of any
// size; GetActions collects its batches.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/action.h"
#include "platform/core/context.h"
#include "platform/core/result.h"

namespace platform::sql {
class SqlConn;
struct ExecResult;
}  // namespace platform::sql

namespace model {

using platform::Context;
using platform::Error;
using platform::Result;
template <class T>
using Task = boost::asio::awaitable<T>;

// Takes one batch of listed rows (it may move them out); an error stops the
// listing.
using ActionBatch = std::function<Task<Error>(std::vector<Action>&)>;
// Rows per batch of ListActions.
inline constexpr size_t kListBatchRows = 256;

class ActionModel {
 public:
  virtual ~ActionModel() = default;
  virtual Task<Result<platform::sql::ExecResult>> Insert(Context ctx, Action data) = 0;
  virtual Task<Result<Action>> FindOne(Context ctx, std::string id) = 0;
  virtual Task<Result<Action>> FindOneById(Context ctx, std::string id) = 0;
  virtual Task<Error> Update(Context ctx, Action data) = 0;
  virtual Task<Error> Delete(Context ctx, std::string id) = 0;
  virtual Task<Result<std::vector<Action>>> GetActionsByIp(Context ctx, std::string ip) = 0;
  virtual Task<Result<std::vector<Action>>> GetActions(Context ctx, Action filter) = 0;
  // The number of rows handed to `each`, or the error that ended the
  // listing (possibly after some batches).
  virtual Task<Result<int64_t>> ListActions(Context ctx, Action filter, ActionBatch each) = 0;
};

class defaultActionModel : public ActionModel {
 public:
  explicit defaultActionModel(std::shared_ptr<platform::sql::SqlConn> conn);
  Task<Result<platform::sql::ExecResult>> Insert(Context ctx, Action data) override;
  Task<Result<Action>> FindOne(Context ctx, std::string id) override;
  Task<Result<Action>> FindOneById(Context ctx, std::string id) override;
  Task<Error> Update(Context ctx, Action data) override;
  Task<Error> Delete(Context ctx, std::string id) override;
  Task<Result<std::vector<Action>>> GetActionsByIp(Context ctx, std::string ip) override;
  Task<Result<std::vector<Action>>> GetActions(Context ctx, Action filter) override;
  Task<Result<int64_t>> ListActions(Context ctx, Action filter, ActionBatch each) override;
  // The quoted table name "`action`".
  std::string tableName() const { return table_; }

 private:
  std::shared_ptr<platform::sql::SqlConn> conn_;
  std::string table_{kActionTable};
};

// Forwards every operation to the default layer unchanged.
class customActionModel : public defaultActionModel {
 public:
  using defaultActionModel::defaultActionModel;
};

std::shared_ptr<customActionModel> NewActionModel(std::shared_ptr<platform::sql::SqlConn> conn);

}  // namespace model
