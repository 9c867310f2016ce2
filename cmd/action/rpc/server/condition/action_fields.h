// The action table's fields as callers name them and the column each stands
// for, in the order every statement lists them: one table for the service,
// its tests and the fuzz target, so none can drift from the others.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace actionserver::condition {

struct FieldColumn {
  const char* field;
  const char* column;
};

inline constexpr std::array<FieldColumn, 12> kActionFields = {{
    {"id", "id"},
    {"subjectId", "subject_id"},
    {"subjectName", "subject_name"},
    {"subjectDescription", "subject_description"},
    {"subjectType", "subject_type"},
    {"ip", "ip"},
    {"subjectAction", "subject_action"},
    {"objectId", "object_id"},
    {"objectName", "object_name"},
    {"objectDescription", "object_description"},
    {"requestUrl", "request_url"},
    {"executeDate", "execute_date"},
}};

// kActionFields in the form Fields::Make takes.
inline std::vector<std::pair<std::string, std::string>> ActionFieldTable() {
  std::vector<std::pair<std::string, std::string>> table;
  for (const FieldColumn& f : kActionFields) table.emplace_back(f.field, f.column);
  return table;
}

}  // namespace actionserver::condition
