#include "cmd/action/api/internal/svc/servicecontext.h"

namespace svc {

std::shared_ptr<const ServiceContext> NewServiceContext(const config::Config& c) {
  return std::make_shared<const ServiceContext>(ServiceContext{c});
}

}  // namespace svc
