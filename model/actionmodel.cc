// The custom layer of the action table model: it adds nothing, so every
// operation is the default layer's.
#include "model/action_model.h"

namespace model {

std::shared_ptr<customActionModel> NewActionModel(std::shared_ptr<platform::sql::SqlConn> conn) {
  return std::make_shared<customActionModel>(std::move(conn));
}

}  // namespace model
