// The action table: the row record Action, its field-to-column table, the
// column lists and statement texts computed from that table, and the order
// in which each statement binds its values.
//
// The lists and texts are computed once, on first use, and never change; the
// functions that give them are safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/binding/record.h"
#include "platform/core/error.h"
#include "platform/sql/types.h"

namespace model {

using platform::sql::NullableText;

// One row of `action`. The order of the fields is the order of the columns in
// every statement.
struct Action {
  std::string Id;
  std::string SubjectId;
  NullableText SubjectName;
  NullableText SubjectDescription;
  NullableText SubjectType;
  NullableText Ip;
  NullableText SubjectAction;
  std::string ObjectId;
  NullableText ObjectName;
  NullableText ObjectDescription;
  NullableText RequestUrl;
  NullableText ExecuteDate;

  bool operator==(const Action&) const = default;
  // The description the copy by field name walks.
  static const platform::binding::RecordInfo& Describe();
};

// One entry of the field-to-column table.
struct ActionColumn {
  std::string_view field;
  std::string_view column;
  std::variant<std::string Action::*, NullableText Action::*> member;
};
// The table, in row order.
const std::vector<ActionColumn>& actionFieldColumns();

// "`id`,`subject_id`,...": every column in backticks, joined by ",".
const std::string& actionColumnList();
// The column list without the automatically maintained time columns.
const std::string& actionInsertColumnList();
// "`subject_id`=?,...": every column but `id` and the time columns.
const std::string& actionAssignmentList();

// "sql: no rows in result set"; compare against this value, not its text.
extern const platform::Error ErrRowNotFound;

// The quoted table name, eight characters.
inline constexpr std::string_view kActionTable = "`action`";

// Statement texts, filled from their formats with the table name and a list.
const std::string& insertStatement();
const std::string& findOneStatement();  // FindOne and FindOneById
const std::string& updateStatement();
const std::string& deleteStatement();
const std::string& getActionsStatement();
const std::string& getActionsByIpStatement();

// A value bound to one placeholder: text, or text-or-NULL.
using BoundValue = std::variant<std::string, NullableText>;

// Insert: all twelve fields in row order.
std::vector<BoundValue> insertArgs(const Action& row);
// Update: fields 2 to 12 in row order, then Id.
std::vector<BoundValue> updateArgs(const Action& row);
// FindOne, FindOneById, Delete: the identifier.
std::vector<BoundValue> idArgs(const std::string& id);
// GetActions: every filter field twice in a row, in the order of the
// conditions (Ip tenth): 24 values.
std::vector<BoundValue> getActionsArgs(const Action& filter);
// GetActionsByIp: the address as text.
std::vector<BoundValue> getActionsByIpArgs(const std::string& ip);

// Fills each "%s" of `format` with the next of `values`, in order.
std::string FillFormat(std::string_view format, std::initializer_list<std::string_view> values);

}  // namespace model
