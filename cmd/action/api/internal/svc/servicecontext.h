// The service context: built once at start by NewServiceContext, then shared
// read-only by every handler. The back-end handles (the action table model
// and the action service client) join it as they are built.
#pragma once

#include <memory>

#include "cmd/action/api/internal/config/config.h"
#include "cmd/action/rpc/action/action.h"
#include "model/action_model.h"

namespace svc {

struct ServiceContext {
  config::Config Config;  // a copy of the loaded configuration
  // The action table over the connection made from Mysql.DataSource; it
  // contacts the database only on its first statement.
  std::shared_ptr<model::ActionModel> ActionModel;
  std::shared_ptr<actionclient::Action> ActionRpc;
};

// The action service client's settings from the ActionRpc section.
actionclient::ClientSettings ActionRpcSettings(const config::RpcClientConf& c);

// Keeps a copy of the loaded configuration and builds the back-end handles in
// order. A client that cannot be built is the fatal stop (status 1).
std::shared_ptr<const ServiceContext> NewServiceContext(const config::Config& c);

}  // namespace svc
