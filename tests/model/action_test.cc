/*
 * Pins the SQL text for the action table, the order in which values are bound to its placeholders,
 * and the copying between request, row and answer types. Statements and bind lists are checked
 * apart, with no database, so a change to one has to be matched by hand in the other. The tests
 * share the column list, a row whose fields all differ, and a helper that turns bound values into
 * comparable text. None depends on another having run.
 */
#include "model/action.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/action/api/internal/types/types.h"
#include "platform/copy/copy.h"

namespace {

using model::Action;
using model::BoundValue;
using model::NullableText;

// The twelve columns in table order. Neighbouring literals join, so a name split across two lines
// is still one name.
const std::string kColumns =
    "`id`,`subject_id`,`subject_name`,`subject_description`,`subject_type`,`ip`,`subject_"
    "action`,`object_id`,`object_name`,`object_description`,`request_url`,`execute_date`";

TEST(ActionColumns, ListsComputedFromTheTable) {
  EXPECT_EQ(model::actionColumnList(), kColumns);
  EXPECT_EQ(model::actionInsertColumnList(), kColumns);
  // Eleven columns: `id` is left out because an update finds its row by it and does not set it.
  EXPECT_EQ(model::actionAssignmentList(),
            "`subject_id`=?,`subject_name`=?,`subject_description`=?,`subject_type`=?,`ip`=?,"
            "`subject_action`=?,`object_id`=?,`object_name`=?,`object_description`=?,`request_"
            "url`=?,`execute_date`=?");
  EXPECT_EQ(model::kActionTable, "`action`");
  // Six letters and the two backquotes.
  EXPECT_EQ(model::kActionTable.size(), 8u);
  EXPECT_EQ(model::ErrRowNotFound.Text(), "sql: no rows in result set");
}

TEST(ActionStatements, TextsByteForByte) {
  struct Case {
    const std::string& got;
    std::string want;
    // 0 means the length is not checked. Where given, it guards against a slip made alike in both
    // texts: the delete statement is 12 + 8 + 7 + 4 + 4 = 35 characters.
    size_t length;
  };
  // Each condition takes its value twice: an empty text switches it off through `true`, any other
  // is compared with the column. `execute_date` is an upper bound, not an equality, and `ip` comes
  // after `object_description`, unlike in the column list.
  const std::string listing =
      "select " + kColumns +
      " from `action` where if (? = '', true , `id` = ?) and if (? = '', true , `subject_id` = "
      "?) and if (? = '', true , `subject_name` = ?) and if (? = '', true , "
      "`subject_description` = ?) and if (? = '', true , `subject_type` = ?) and if (? = '', "
      "true , `subject_action` = ?) and if (? = '', true , `object_id` = ?) and if (? = '', "
      "true , `object_name` = ?) and if (? = '', true , `object_description` = ?) and if (? = "
      "'', true , `ip` = ?)and if (? = '', true , `request_url` = ?) and if (? = '', true , "
      "`execute_date` <= ?) ";
  const Case cases[] = {
      {model::insertStatement(),
       "insert into `action` (" + kColumns + ") values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", 0},
      {model::findOneStatement(), "select " + kColumns + " from `action` where `id` = ? limit 1",
       0},
      {model::updateStatement(),
       "update `action` set `subject_id`=?,`subject_name`=?,`subject_description`=?,`subject_"
       "type`=?,`ip`=?,`subject_action`=?,`object_id`=?,`object_name`=?,`object_description`=?,"
       "`request_url`=?,`execute_date`=? where `id` = ?",
       0},
      {model::deleteStatement(), "delete from `action` where `id` = ?", 35},
      {model::getActionsStatement(), listing, 695},
      {model::getActionsByIpStatement(), "select " + kColumns + " from `action` where `ip` = ? ",
       0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want);
    if (c.length != 0) {
      EXPECT_EQ(c.got.size(), c.length) << c.want;
    }
  }
  // The points that are easy to smooth away.
  const std::string& l = model::getActionsStatement();
  EXPECT_NE(l.find("`ip` = ?)and if"), std::string::npos);
  EXPECT_NE(l.find("`execute_date` <= ?) "), std::string::npos);
  EXPECT_EQ(l.back(), ' ');
  size_t placeholders = 0;
  for (char ch : l) placeholders += ch == '?';
  // Twelve conditions with two placeholders each.
  EXPECT_EQ(placeholders, 24u);
}

// Every field has its own text, so two swapped binds show up. The object description is invalid
// yet carries "od": code that ignored the flag would give {od} instead of NULL.
Action Distinct() {
  return {"id",         "sid", {"sn", true}, {"sd", true},  {"st", true}, {"ip", true},
          {"sa", true}, "oid", {"on", true}, {"od", false}, {"ru", true}, {"ed", true}};
}

// Shows kind as well as value: 'x' for a plain string, {x} for a valid nullable text, NULL for an
// invalid one.
std::vector<std::string> Texts(const std::vector<BoundValue>& values) {
  std::vector<std::string> out;
  for (const BoundValue& v : values) {
    if (const auto* s = std::get_if<std::string>(&v)) {
      out.push_back("'" + *s + "'");
    } else {
      const auto& n = std::get<NullableText>(v);
      out.push_back(n.Valid ? "{" + n.String + "}" : "NULL");
    }
  }
  return out;
}

// Insert follows the column list, update moves the id to the end for its `where`, and the listing
// binds each value twice in the order of its conditions, so the ip moves behind the object
// description.
TEST(ActionBindOrders, EachStatement) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Texts(model::insertArgs(Distinct())),
            (V{"'id'", "'sid'", "{sn}", "{sd}", "{st}", "{ip}", "{sa}", "'oid'", "{on}", "NULL",
               "{ru}", "{ed}"}));
  EXPECT_EQ(Texts(model::updateArgs(Distinct())),
            (V{"'sid'", "{sn}", "{sd}", "{st}", "{ip}", "{sa}", "'oid'", "{on}", "NULL", "{ru}",
               "{ed}", "'id'"}));
  EXPECT_EQ(Texts(model::idArgs("x")), V{"'x'"});
  // This statement has no switch for an empty value, so the empty text is bound like any other.
  EXPECT_EQ(Texts(model::getActionsByIpArgs("")), V{"''"});
  EXPECT_EQ(Texts(model::getActionsArgs(Distinct())),
            (V{"'id'", "'id'", "'sid'", "'sid'", "{sn}",  "{sn}",  "{sd}", "{sd}",
               "{st}", "{st}", "{sa}",  "{sa}",  "'oid'", "'oid'", "{on}", "{on}",
               "NULL", "NULL", "{ip}",  "{ip}",  "{ru}",  "{ru}",  "{ed}", "{ed}"}));
}

TEST(ActionCopy, RequestIntoFilterAndRowIntoAnswer) {
  types::GetActionsRequest req;
  req.SubjectName = "alice";
  req.ExecuteDate = "2023-06-30 23:59:59";
  req.Data = "dropped";
  Action filter;
  // An absent field has to arrive valid and empty. As NULL, `? = ''` would not be true and the
  // comparison with the column would not be either, so the listing would return no rows.
  platform::copy::Copy(filter, req);
  EXPECT_EQ(filter.SubjectName, (NullableText{"alice", true}));
  EXPECT_EQ(filter.Ip, (NullableText{"", true}));  // absent request field: valid and empty
  EXPECT_EQ(filter.ExecuteDate, (NullableText{"2023-06-30 23:59:59", true}));
  EXPECT_EQ(filter.Id, "");

  types::Action out;
  platform::copy::Copy(out, Distinct());
  EXPECT_EQ(out.Id, "id");
  EXPECT_EQ(out.SubjectName, "sn");
  EXPECT_EQ(out.ObjectDescription, "");  // NULL column gives the empty text
  EXPECT_EQ(out.Ip, "ip");
  // No column holds this field, so the copy from a row leaves it empty.
  EXPECT_EQ(out.Data, "");
}

}  // namespace
