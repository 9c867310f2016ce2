// The logic types, one per endpoint. Each holds a logger bound to the
// request's context, the context and the service context, and lives for one
// request. Operations are coroutines that return the answer (absent when the
// endpoint answers with no data) or an error, which HttpResult turns into the
// envelope.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "cmd/action/api/internal/svc/servicecontext.h"
#include "cmd/action/api/internal/types/types.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/log/log.h"

namespace logic {

template <class T>
using Answer = boost::asio::awaitable<platform::Result<std::optional<T>>>;

using SvcPtr = std::shared_ptr<const svc::ServiceContext>;

// What every logic type holds.
class LogicBase {
 public:
  LogicBase(platform::Context ctx, SvcPtr svcCtx)
      : Logger(ctx), ctx(std::move(ctx)), svcCtx(std::move(svcCtx)) {}

 protected:
  platform::log::Logger Logger;
  platform::Context ctx;
  SvcPtr svcCtx;
};

class AddActionLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;
  Answer<types::AddActionResponse> AddAction(const types::AddActionRequest& req);
};
AddActionLogic NewAddActionLogic(platform::Context ctx, SvcPtr svcCtx);

class ActionLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;
  Answer<types::Response> Action(const types::Request& req);
};
ActionLogic NewActionLogic(platform::Context ctx, SvcPtr svcCtx);

// Takes one batch of listed actions, in order (it may move them out); an
// error stops the listing.
using ActionSink =
    std::function<boost::asio::awaitable<platform::Error>(std::vector<types::Action>&)>;

class GetActionsLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;
  Answer<types::GetActionsResponse> GetActions(const types::GetActionsRequest& req);
  // The same listing handed to `sink` in batches as the rows arrive, so
  // that an answer of any size need not be held whole. Returns the answer's
  // total (the number of rows), or the error, possibly after some batches.
  boost::asio::awaitable<platform::Result<int64_t>> ListActions(const types::GetActionsRequest& req,
                                                                ActionSink sink);
};
GetActionsLogic NewGetActionsLogic(platform::Context ctx, SvcPtr svcCtx);

class GetActionsByConditionsLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;
  Answer<types::GetActionsByConditionsResponse> GetActionsByConditions(
      const types::GetActionsByConditionsRequest& req);
};
GetActionsByConditionsLogic NewGetActionsByConditionsLogic(platform::Context ctx, SvcPtr svcCtx);

class GetActionsByIpLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;
  Answer<types::GetActionsResponse> GetActionsByIp(const types::GetActionsByIpRequest& req);
};
GetActionsByIpLogic NewGetActionsByIpLogic(platform::Context ctx, SvcPtr svcCtx);

class GetActionsBySubjectNameLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;
  Answer<types::GetActionsResponse> GetActionsBySubjectName(
      const types::GetActionsBySubjectNameReauest& req);
};
GetActionsBySubjectNameLogic NewGetActionsBySubjectNameLogic(platform::Context ctx, SvcPtr svcCtx);

class GetActionsBySubjectTypeLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;
  Answer<types::GetActionsResponse> GetActionsBySubjectType(
      const types::GetActionsBySubjectTypeRequest& req);
};
GetActionsBySubjectTypeLogic NewGetActionsBySubjectTypeLogic(platform::Context ctx, SvcPtr svcCtx);

class UpdateActionLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;
  Answer<types::UpdateActionResponse> UpdateAction(const types::UpdateActionRequest& req);
};
UpdateActionLogic NewUpdateActionLogic(platform::Context ctx, SvcPtr svcCtx);

}  // namespace logic
