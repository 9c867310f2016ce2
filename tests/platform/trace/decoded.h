// What a receiver got, read back from each protocol into one shape so that
// the same expectations hold for every exporter.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace platform::trace::testing {

struct DecodedSpan {
  std::string trace_id;   // hex
  std::string span_id;    // hex
  std::string parent_id;  // hex; "" for a root span
  std::string name;
  std::string kind;  // "SERVER", "CLIENT", "INTERNAL"
  int64_t start_us = 0;
  int64_t end_us = 0;
  std::map<std::string, std::string> attributes;  // values as text
  std::map<std::string, char> types;              // 's', 'i', 'd', 'b': typed protocols only
  std::string status;                             // "UNSET", "OK", "ERROR"
  std::string status_message;
  std::vector<std::string> events;              // names
  std::string service;                          // service.name of the resource
  std::map<std::string, std::string> resource;  // the resource's other attributes
};

}  // namespace platform::trace::testing
