// Names of the sibling data sources.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace constants {

// A small integer naming a sibling data source.
using DsCode = int32_t;

inline constexpr DsCode kDsVorn = 0;
inline constexpr DsCode kDsZel = 1;

// DsCode to name: 0 -> "vorn", 1 -> "zel". Built once, read without locks.
const std::map<DsCode, std::string>& DsCodeNames();

// The name of `code`, or "" when it names no data source.
std::string DsCodeName(DsCode code);

}  // namespace constants
