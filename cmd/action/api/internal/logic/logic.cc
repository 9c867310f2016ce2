/*
 * Makes the error that AddAction returns in place of an answer.
 */
#include "cmd/action/api/internal/logic/logic.h"

namespace logic {

platform::Error NotImplemented() { return platform::Error::New("not implemented"); }

}  // namespace logic
