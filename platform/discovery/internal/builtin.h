// The built-in sources, registered by the registry on first use.
#pragma once

#include <memory>
#include <string_view>

#include "platform/discovery/source.h"

namespace platform::discovery {

// "direct": the listed addresses, handed over once; a refusal ends construction.
Result<std::unique_ptr<AddressSource>> NewDirectSource(const ParsedTarget& target,
                                                       AddressListener& listener);
// "dns" and the bare names: `name` is host[:port], resolved on the source's thread.
Result<std::unique_ptr<AddressSource>> NewDnsSource(std::string_view name,
                                                    AddressListener& listener);
// "ipv4" and "ipv6": literal addresses, checked and handed over once.
Result<std::unique_ptr<AddressSource>> NewLiteralSource(const ParsedTarget& target,
                                                        AddressListener& listener);

}  // namespace platform::discovery
