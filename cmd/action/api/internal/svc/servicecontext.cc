/*
 * Translates the loaded configuration into the two back-end handles that the logic types call. The
 * table model is built first and tolerates a bad data source, while the service client must be
 * built or the process stops.
 */
#include "cmd/action/api/internal/svc/servicecontext.h"

#include "platform/log/log.h"
#include "platform/sql/conn.h"
#include "platform/sql/dsn.h"

namespace svc {

// Copies member by member between two separate types, so a setting added to the configuration
// reaches the client only once it is also assigned here.
actionclient::ClientSettings ActionRpcSettings(const config::RpcClientConf& c) {
  actionclient::ClientSettings s;
  s.Etcd.Hosts = c.Etcd.Hosts;
  s.Etcd.Key = c.Etcd.Key;
  s.Etcd.User = c.Etcd.User;
  s.Etcd.Pass = c.Etcd.Pass;
  s.Etcd.CertFile = c.Etcd.CertFile;
  s.Etcd.CertKeyFile = c.Etcd.CertKeyFile;
  s.Etcd.CACertFile = c.Etcd.CACertFile;
  s.Etcd.InsecureSkipVerify = c.Etcd.InsecureSkipVerify;
  s.Endpoints = c.Endpoints;
  s.Target = c.Target;
  s.App = c.App;
  s.Token = c.Token;
  s.NonBlock = c.NonBlock;
  s.Timeout = c.Timeout;
  s.KeepaliveTime = c.KeepaliveTime;
  s.Middlewares.trace = c.Middlewares.Trace;
  s.Middlewares.duration = c.Middlewares.Duration;
  s.Middlewares.prometheus = c.Middlewares.Prometheus;
  s.Middlewares.breaker = c.Middlewares.Breaker;
  s.Middlewares.timeout = c.Middlewares.Timeout;
  return s;
}

std::shared_ptr<const ServiceContext> NewServiceContext(const config::Config& c) {
  auto sc = std::make_shared<ServiceContext>();
  sc->Config = c;
  // A data source text that does not parse is no start failure: every
  // statement then reports it, as it would an unreachable server.
  auto conn = std::make_shared<platform::sql::SqlConn>(
      c.Mysql.DataSource, platform::sql::ParseDataSource(c.Mysql.DataSource));
  sc->ActionModel = model::NewActionModel(std::move(conn));
  auto action = actionclient::NewAction(ActionRpcSettings(c.ActionRpc));
  // Fatal must not return, because the next line dereferences the result.
  if (!action) platform::log::Fatal(action.error().Text());
  sc->ActionRpc = std::move(*action);
  // The pointer becomes const on return, so every handle has to be set before this.
  return sc;
}

}  // namespace svc
