#include "cmd/action/api/internal/svc/servicecontext.h"

#include "platform/log/log.h"

namespace svc {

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
  auto action = actionclient::NewAction(ActionRpcSettings(c.ActionRpc));
  if (!action) platform::log::Fatal(action.error().Text());
  sc->ActionRpc = std::move(*action);
  return sc;
}

}  // namespace svc
