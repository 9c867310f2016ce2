// The "direct" source: a fixed list of addresses, handed over once.
#include <memory>

#include "platform/discovery/internal/builtin.h"

namespace platform::discovery {
namespace {

class DirectSource final : public AddressSource {};

}  // namespace

Result<std::unique_ptr<AddressSource>> NewDirectSource(const ParsedTarget& target,
                                                       AddressListener& listener) {
  AddressPublisher publisher(listener);
  if (Error err = publisher.Publish(SplitDirect(target.rest))) return err;
  return std::unique_ptr<AddressSource>(std::make_unique<DirectSource>());
}

}  // namespace platform::discovery
