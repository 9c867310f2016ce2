#include "cmd/action/api/internal/svc/servicecontext.h"

#include <utility>

namespace svc {

std::shared_ptr<const ServiceContext> NewServiceContext(config::Config c) {
  auto ctx = std::make_shared<ServiceContext>();
  ctx->Config = std::move(c);
  return ctx;
}

}  // namespace svc
