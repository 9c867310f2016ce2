/*
 * Maps data source codes to names through one read-only table; an unlisted code such as 2 yields
 * empty text.
 */
#include "common/constants/types.h"

namespace constants {

const std::map<DsCode, std::string>& DsCodeNames() {
  static const std::map<DsCode, std::string> names = {{kDsVorn, "vorn"}, {kDsZel, "zel"}};
  return names;
}

std::string DsCodeName(DsCode code) {
  const auto& names = DsCodeNames();
  auto it = names.find(code);
  return it == names.end() ? std::string() : it->second;
}

}  // namespace constants
