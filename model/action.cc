/*
 * Builds, from one field-to-column table, the quoted column lists, the statement texts and the
 * values bound to their placeholders for the table `action`. The lists are joined from the table
 * and filled into statement formats, while the argument functions read a row through the same
 * table, so a placeholder and its value meet by position alone. The listing by filter is the
 * exception: its conditions and its values are both written out by hand and have to change
 * together. Each list and text is a function-local static, built on the first call and handed out
 * by reference afterwards.
 */
#include "model/action.h"

#include <algorithm>
#include <array>

#include "platform/copy/copy.h"
#include "platform/sql/conn.h"

namespace model {

using platform::binding::Field;
using platform::binding::RecordInfo;

// Names the fields a second time, apart from actionFieldColumns. Neither list is derived from the
// other, so a new field has to be added to both.
const RecordInfo& Action::Describe() {
  static const RecordInfo info(
      "model.Action",
      {Field<&Action::Id>("Id"), Field<&Action::SubjectId>("SubjectId"),
       Field<&Action::SubjectName>("SubjectName"),
       Field<&Action::SubjectDescription>("SubjectDescription"),
       Field<&Action::SubjectType>("SubjectType"), Field<&Action::Ip>("Ip"),
       Field<&Action::SubjectAction>("SubjectAction"), Field<&Action::ObjectId>("ObjectId"),
       Field<&Action::ObjectName>("ObjectName"),
       Field<&Action::ObjectDescription>("ObjectDescription"),
       Field<&Action::RequestUrl>("RequestUrl"), Field<&Action::ExecuteDate>("ExecuteDate")});
  return info;
}

// The order of the entries fixes the column order of the select and insert lists and the value
// order of insertArgs and updateArgs, so moving an entry moves both sides together.
const std::vector<ActionColumn>& actionFieldColumns() {
  static const std::vector<ActionColumn> table{
      {"Id", "id", &Action::Id},
      {"SubjectId", "subject_id", &Action::SubjectId},
      {"SubjectName", "subject_name", &Action::SubjectName},
      {"SubjectDescription", "subject_description", &Action::SubjectDescription},
      {"SubjectType", "subject_type", &Action::SubjectType},
      {"Ip", "ip", &Action::Ip},
      {"SubjectAction", "subject_action", &Action::SubjectAction},
      {"ObjectId", "object_id", &Action::ObjectId},
      {"ObjectName", "object_name", &Action::ObjectName},
      {"ObjectDescription", "object_description", &Action::ObjectDescription},
      {"RequestUrl", "request_url", &Action::RequestUrl},
      {"ExecuteDate", "execute_date", &Action::ExecuteDate},
  };
  return table;
}

namespace {

// Columns the database maintains by itself; never inserted or assigned.
constexpr std::array<std::string_view, 6> kTimeColumns{
    "`create_at`", "`create_time`", "`created_at`", "`update_at`", "`update_time`", "`updated_at`"};

// Compares the whole name including its backticks, so a bare column name never matches.
bool IsTimeColumn(std::string_view quoted) {
  return std::find(kTimeColumns.begin(), kTimeColumns.end(), quoted) != kTimeColumns.end();
}

std::vector<std::string> QuotedColumns() {
  std::vector<std::string> out;
  for (const ActionColumn& c : actionFieldColumns()) {
    out.push_back("`" + std::string(c.column) + "`");
  }
  return out;
}

// The suffix follows each item and the comma stands between items: "`a`" and "`b`" with "=?" give
// "`a`=?,`b`=?".
std::string Join(const std::vector<std::string>& items, std::string_view suffix) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ',';
    out += item;
    out += suffix;
  }
  return out;
}

// The variant says whether the member is plain or nullable text, and the result holds the same
// alternative. The row is const, so its text is copied and the row stays whole.
BoundValue Value(const Action& row, const ActionColumn& c) {
  return std::visit([&](auto member) { return BoundValue(row.*member); }, c.member);
}

}  // namespace

// Once the values run out, a further "%s" is copied as it stands, and surplus values are ignored.
// Inserted text is not scanned again, so a "%s" inside a value stays literal.
std::string FillFormat(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && next != values.end()) {
      out += *next++;
      // Steps onto the "s"; the loop's own increment then moves past it.
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

const std::string& actionColumnList() {
  static const std::string list = Join(QuotedColumns(), "");
  return list;
}

const std::string& actionInsertColumnList() {
  static const std::string list = [] {
    std::vector<std::string> cols = QuotedColumns();
    // Removed before joining, so no stray comma is left. None of the twelve present columns is a
    // time column, so this list now equals actionColumnList.
    std::erase_if(cols, [](const std::string& c) { return IsTimeColumn(c); });
    return Join(cols, "");
  }();
  return list;
}

const std::string& actionAssignmentList() {
  static const std::string list = [] {
    std::vector<std::string> cols = QuotedColumns();
    // `id` selects the row in the where clause and is not assigned, which leaves eleven
    // assignments.
    std::erase_if(cols, [](const std::string& c) { return c == "`id`" || IsTimeColumn(c); });
    return Join(cols, "=?");
  }();
  return list;
}

// The connection's own not-found value, so a caller may compare against
// either.
const platform::Error ErrRowNotFound = platform::sql::ErrNotFound();

// The twelve question marks are literal, not counted from the table. They have to equal both the
// columns in the list and the values insertArgs gives.
const std::string& insertStatement() {
  static const std::string text =
      FillFormat("insert into %s (%s) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 {kActionTable, actionInsertColumnList()});
  return text;
}

const std::string& findOneStatement() {
  static const std::string text =
      FillFormat("select %s from %s where `id` = ? limit 1", {actionColumnList(), kActionTable});
  return text;
}

// The placeholders of the set list come first and the one for `id` last, the order updateArgs
// follows.
const std::string& updateStatement() {
  static const std::string text =
      FillFormat("update %s set %s where `id` = ?", {kActionTable, actionAssignmentList()});
  return text;
}

const std::string& deleteStatement() {
  static const std::string text = FillFormat("delete from %s where `id` = ?", {kActionTable});
  return text;
}

// Each condition has two placeholders, one for the empty test and one for the comparison. SQL NULL
// does not equal '', so an unused filter field has to be bound as empty text, not as NULL.
// `execute_date` is an upper bound; the other conditions ask for equality.
const std::string& getActionsStatement() {
  // One fixed text for every filter: an empty value turns its condition into
  // true. The blanks are part of the statement the database sees.
  static const std::string text = FillFormat(
      "select %s from %s where if (? = '', true , `id` = ?) and if (? = '', true , "
      "`subject_id` = ?) and if (? = '', true , `subject_name` = ?) and if (? = '', true , "
      "`subject_description` = ?) and if (? = '', true , `subject_type` = ?) and if (? = '', "
      "true , `subject_action` = ?) and if (? = '', true , `object_id` = ?) and if (? = '', "
      "true , `object_name` = ?) and if (? = '', true , `object_description` = ?) and if (? = "
      "'', true , `ip` = ?)and if (? = '', true , `request_url` = ?) and if (? = '', true , "
      "`execute_date` <= ?) ",
      {actionColumnList(), kActionTable});
  return text;
}

const std::string& getActionsByIpStatement() {
  static const std::string text =
      FillFormat("select %s from %s where `ip` = ? ", {actionColumnList(), kActionTable});
  return text;
}

std::vector<BoundValue> insertArgs(const Action& row) {
  std::vector<BoundValue> out;
  for (const ActionColumn& c : actionFieldColumns()) out.push_back(Value(row, c));
  return out;
}

std::vector<BoundValue> updateArgs(const Action& row) {
  std::vector<BoundValue> out;
  for (const ActionColumn& c : actionFieldColumns()) {
    // The table holds bare names, so the test is against id without backticks.
    if (c.column != "id") out.push_back(Value(row, c));
  }
  // The where clause follows the set list, so the identifier has to be the last value.
  out.emplace_back(row.Id);
  return out;
}

std::vector<BoundValue> idArgs(const std::string& id) { return {BoundValue(id)}; }

std::vector<BoundValue> getActionsArgs(const Action& f) {
  // The order of the conditions in the statement, not the row order.
  const std::vector<BoundValue> once{f.Id,
                                     f.SubjectId,
                                     f.SubjectName,
                                     f.SubjectDescription,
                                     f.SubjectType,
                                     f.SubjectAction,
                                     f.ObjectId,
                                     f.ObjectName,
                                     f.ObjectDescription,
                                     f.Ip,
                                     f.RequestUrl,
                                     f.ExecuteDate};
  std::vector<BoundValue> out;
  out.reserve(2 * once.size());
  // Each value goes in twice, side by side, for the two placeholders of its condition: Id fills
  // places 1 and 2, and Ip, tenth here, fills 19 and 20.
  for (const BoundValue& v : once) {
    out.push_back(v);
    out.push_back(v);
  }
  return out;
}

std::vector<BoundValue> getActionsByIpArgs(const std::string& ip) { return {BoundValue(ip)}; }

}  // namespace model
