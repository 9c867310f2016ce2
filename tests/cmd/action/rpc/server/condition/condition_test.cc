/*
 * Checks the condition language from text to SQL clause: which texts compile, which are refused
 * and with what exact message. Compile turns a text into a where clause with one placeholder per
 * value, plus the values in placeholder order; Parse and Print are checked as a round trip through
 * the tree. The conditions are read against one shared field table, except in the last test, which
 * builds tables of its own. Error texts are compared whole nearly everywhere, so a change of
 * wording or of a position shows up here. Positions are byte offsets counted from zero.
 */
#include "cmd/action/rpc/server/condition/condition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "cmd/action/rpc/server/condition/action_fields.h"

namespace actionserver::condition {
namespace {

using ::testing::HasSubstr;

// The service's own field table: its columns are named apart from its
// fields, so a test can tell a field name from its column.
const Fields& TestFields() {
  // Built once, on first use, and shared by the tests. The function returns a reference, so the
  // table has to be static. A table that cannot be made is reported with its error text before
  // value() is taken.
  static const Fields fields = [] {
    auto made = Fields::Make(ActionFieldTable());
    EXPECT_TRUE(made.ok()) << made.error().Text();
    return std::move(made).value();
  }();
  return fields;
}

// One accepted text with the clause and the bound values it must give. The text and the values are
// std::string because some hold a NUL byte, which a plain literal would end at.
struct Valid {
  std::string text;
  std::string_view sql;
  std::vector<std::string> values;
};

// Blank texts give an empty clause without the word "where", so they select without any
// restriction. In the other cases the values come without their quotes and with escapes resolved,
// in the order of the placeholders: subjectName = "alice" gives `subject_name` = ? and the value
// alice.
TEST(ConditionTest, CompilesValidConditions) {
  const std::vector<Valid> cases = {
      {"", "", {}},
      {" \t\r\n ", "", {}},
      {R"(subjectName = "alice" and executeDate <= "2024-06-30 23:59:59")",
       "where `subject_name` = ? and `execute_date` <= ?",
       {"alice", "2024-06-30 23:59:59"}},
      // Every operator; != and <> are the same one.
      {R"(id="1" or id!="2" or id<>"3" or id<"4" or id<="5" or id>"6" or id>="7")",
       "where `id` = ? or `id` <> ? or `id` <> ? or `id` < ? or `id` <= ? or `id` > ? or `id` >= ?",
       {"1", "2", "3", "4", "5", "6", "7"}},
      {"ip like '10.0.%'", "where `ip` like ?", {"10.0.%"}},
      {R"(subjectType in ("user", 'admin',"robot"))",
       "where `subject_type` in (?, ?, ?)",
       {"user", "admin", "robot"}},
      {R"(objectId in ("x"))", "where `object_id` in (?)", {"x"}},
      {"subjectName is null", "where `subject_name` is null", {}},
      {"subjectName IS NOT NULL", "where `subject_name` is not null", {}},
      // Keywords in any case; field names as they are.
      {R"(subjectId = "a" AND objectId = "b" Or NOT requestUrl LIKE "/x%")",
       "where (`subject_id` = ? and `object_id` = ?) or not (`request_url` like ?)",
       {"a", "b", "/x%"}},
      // not > and > or; the clause puts every group inside another in
      // parentheses, so it never leans on the server's precedence.
      {R"(not id = "1" and id = "2" or id = "3")",
       "where (not (`id` = ?) and `id` = ?) or `id` = ?",
       {"1", "2", "3"}},
      {R"(id = "1" or id = "2" and not id = "3")",
       "where `id` = ? or (`id` = ? and not (`id` = ?))",
       {"1", "2", "3"}},
      {R"((id = "1" or id = "2") and id = "3")",
       "where (`id` = ? or `id` = ?) and `id` = ?",
       {"1", "2", "3"}},
      {R"(not (id = "1" or id = "2"))", "where not (`id` = ? or `id` = ?)", {"1", "2"}},
      {R"(not not id = "1")", "where not (not (`id` = ?))", {"1"}},
      {R"(((id = "1")))", "where `id` = ?", {"1"}},
      {R"(id = "1" and (id = "2" and id = "3"))",
       "where `id` = ? and (`id` = ? and `id` = ?)",
       {"1", "2", "3"}},
      // No blank needed between a value and a keyword or operator.
      {R"(id="1"and(ip<"2")or not(ip>"3"))",
       "where (`id` = ? and `ip` < ?) or not (`ip` > ?)",
       {"1", "2", "3"}},
      // Escapes: \" \' \\, and the other quote needs none.
      {R"(subjectName = "a\"b\'c\\d'e")", "where `subject_name` = ?", {R"(a"b'c\d'e)"}},
      {R"(subjectName = 'it\'s "x"')", "where `subject_name` = ?", {R"(it's "x")"}},
      {R"(subjectName = "")", "where `subject_name` = ?", {""}},
      {"subjectName = \"\xe6\x9d\x8e\xe5\x9b\x9b\"",
       "where `subject_name` = ?",
       {"\xe6\x9d\x8e\xe5\x9b\x9b"}},
      {std::string("objectName = \"a\0b\"", 18),
       "where `object_name` = ?",
       {std::string("a\0b", 3)}},
      {"objectDescription = \"line\nbreak\"", "where `object_description` = ?", {"line\nbreak"}},
      {R"(subjectDescription = "d" and subjectAction = "a" and objectDescription = "o")",
       "where `subject_description` = ? and `subject_action` = ? and `object_description` = ?",
       {"d", "a", "o"}},
  };
  for (const Valid& c : cases) {
    // Names the failing text in the output, since the cases share the assertions below.
    SCOPED_TRACE(c.text);
    auto got = Compile(c.text, TestFields());
    // Fatal on failure, because the lines below read the result and there is none when Compile
    // fails.
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->sql, c.sql);
    EXPECT_EQ(got->values, c.values);
  }
}

// One refused text with the whole message expected for it. The tests of the limits use it too.
struct Invalid {
  std::string text;
  std::string_view message;
};

// The position is that of the offending token, or the length of the text when it ends too early:
// in id = 5 the 5 stands at offset 5, and the text id alone is refused at 2. A value left open is
// reported at the end and also names the offset of its opening quote. Characters outside ASCII and
// NUL are shown as code points, such as U+00E9, and a long unknown name is cut short with dots.
TEST(ConditionTest, RefusesInvalidConditionsNamingThePosition) {
  const std::vector<Invalid> cases = {
      {R"(subjectName = ( ))",
       R"(syntax error at position 14: expected a quoted value, found "(")"},
      {"subjectName = ",
       "syntax error at position 14: expected a quoted value, found end of condition"},
      {"id = 5", R"(syntax error at position 5: expected a quoted value, found "5")"},
      {"id = alice", R"(syntax error at position 5: expected a quoted value, found "alice")"},
      {R"(id "1")",
       "syntax error at position 3: expected an operator (=, !=, <>, <, <=, >, >=, like, in or "
       "is), found a quoted value"},
      {"id",
       "syntax error at position 2: expected an operator (=, !=, <>, <, <=, >, >=, like, in "
       "or is), found end of condition"},
      {R"(id == "1")", R"(syntax error at position 4: expected a quoted value, found "=")"},
      {R"(id ! "1")",
       "syntax error at position 3: expected an operator (=, !=, <>, <, <=, >, >=, like, in or "
       "is), found \"!\""},
      {R"(id = "1" ip = "2")",
       R"(syntax error at position 9: expected "and", "or" or end of condition, found "ip")"},
      {R"(id = "1" and)",
       R"(syntax error at position 12: expected a field name, "not" or "(", found end of condition)"},
      {R"(and id = "1")",
       R"(syntax error at position 0: expected a field name, "not" or "(", found "and")"},
      {R"(not = "1")",
       R"(syntax error at position 4: expected a field name, "not" or "(", found "=")"},
      {R"((id = "1")",
       R"x(syntax error at position 9: expected "and", "or" or ")", found end of condition)x"},
      {R"x(id = "1"))x",
       R"x(syntax error at position 8: expected "and", "or" or end of condition, found ")")x"},
      {"()", R"x(syntax error at position 1: expected a field name, "not" or "(", found ")")x"},
      {"id in ()", R"x(syntax error at position 7: expected a quoted value, found ")")x"},
      {R"(id in "1")", R"(syntax error at position 6: expected "(", found a quoted value)"},
      {R"(id in ("1" "2"))",
       R"x(syntax error at position 11: expected "," or ")", found a quoted value)x"},
      {R"(id in ("1",))", R"x(syntax error at position 11: expected a quoted value, found ")")x"},
      {R"(id in ("1")",
       R"x(syntax error at position 10: expected "," or ")", found end of condition)x"},
      {"id is",
       R"(syntax error at position 5: expected "null" or "not null", found end of condition)"},
      {R"(id is "x")",
       R"(syntax error at position 6: expected "null" or "not null", found a quoted value)"},
      {"id is not nothing", R"(syntax error at position 10: expected "null", found "nothing")"},
      {R"(id = "abc)",
       "syntax error at position 9: expected \" to close the value opened at position 5, found end "
       "of condition"},
      {R"(id = 'abc\')",
       "syntax error at position 11: expected ' to close the value opened at position 5, found "
       "end of condition"},
      {R"(id = "a\nb")",
       R"(syntax error at position 8: expected ", ' or \ after a backslash, found "n")"},
      {R"(id = "a\)",
       R"(syntax error at position 8: expected ", ' or \ after a backslash, found end of condition)"},
      {"id = \"a\\\xc3\xa9\"",
       R"(syntax error at position 8: expected ", ' or \ after a backslash, found U+00E9)"},
      {R"(id = "1" -- x)",
       R"(syntax error at position 9: expected "and", "or" or end of condition, found "-")"},
      {R"(id = "1"; drop table action)",
       R"(syntax error at position 8: expected "and", "or" or end of condition, found ";")"},
      {R"(id = "1" /* x */)",
       R"(syntax error at position 9: expected "and", "or" or end of condition, found "/")"},
      {"id = \"1\" \xc3\xa9",
       R"(syntax error at position 9: expected "and", "or" or end of condition, found U+00E9)"},
      {std::string("id = \"1\" \0", 10),
       R"(syntax error at position 9: expected "and", "or" or end of condition, found U+0000)"},
      {"id = `x`", R"(syntax error at position 5: expected a quoted value, found "`")"},
      {"\xff", "condition is not valid UTF-8 at position 0"},
      {"id = \"\xc3\x28\"", "condition is not valid UTF-8 at position 6"},
      {"id = \"\xed\xa0\x80\"", "condition is not valid UTF-8 at position 6"},
      // Field names are exact.
      {R"(subjectname = "x")",
       "unknown field \"subjectname\" at position 0 (field names are case-sensitive: did you mean "
       "\"subjectName\"?)"},
      {R"(id = "1" or user = "x")", R"(unknown field "user" at position 12)"},
      {R"(subject_name = "x")", R"(unknown field "subject_name" at position 0)"},
      {R"(`subject_name` = "x")",
       R"(syntax error at position 0: expected a field name, "not" or "(", found "`")"},
      {std::string(std::string(50, 'a') + " = \"x\""),
       R"(unknown field "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa..." at position 0)"},
  };
  for (const Invalid& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Compile(c.text, TestFields());
    // If a text is wrongly accepted, the clause it produced is printed.
    ASSERT_FALSE(got.ok()) << got->sql;
    EXPECT_EQ(got.error().Text(), c.message);
  }
}

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The limits are small here so that short texts can cross them. Each position is that of the first
// token over the limit.
TEST(ConditionTest, LimitsAreRefusedByName) {
  // "(" and "not" share one depth count: in not (not not id = "1") the levels open at 0, 4, 5 and
  // 9, and the fourth, at 9, is refused. The third comparison starts at 20 in its text, and the
  // fourth list value at 19.
  const Limits small{.max_text_bytes = 40, .max_depth = 3, .max_terms = 2, .max_in_values = 3};
  const std::vector<Invalid> cases = {
      {std::string(41, ' '), "condition too long: 41 bytes, the limit is 40"},
      {"(((( id = \"1\"))))",
       R"(condition nested too deeply at position 3: the limit is 3 levels of "(" and "not")"},
      {R"(not (not not id = "1"))",
       R"(condition nested too deeply at position 9: the limit is 3 levels of "(" and "not")"},
      {R"(id="1" or id="2" or id="3")", "too many comparisons at position 20: the limit is 2"},
      {R"(id in ("1","2","3","4"))",
       R"(too many values in an "in" list at position 19: the limit is 3)"},
  };
  for (const Invalid& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Compile(c.text, TestFields(), small);
    ASSERT_FALSE(got.ok()) << got->sql;
    EXPECT_EQ(got.error().Text(), c.message);
  }
  // Exactly at each limit is accepted.
  for (std::string_view text : {std::string_view(R"(((not id = "1")))"),
                                std::string_view(R"(id="1" or id in ("1","2","3"))")}) {
    SCOPED_TRACE(text);
    // The first text opens exactly three levels, two "(" and one "not". The second has two
    // comparisons, since an "in" list counts as one however many values it holds, and its list has
    // exactly three values.
    auto got = Compile(text, TestFields(), small);
    EXPECT_TRUE(got.ok()) << got.error().Text();
  }
  // Forty blanks are exactly the length limit, and a blank text is a valid condition.
  EXPECT_TRUE(Compile(std::string(40, ' '), TestFields(), small).ok());
}

TEST(ConditionTest, DefaultLimits) {
  // The seven bytes taken off are id = " in front, which is six, and the closing quote, so the
  // text is exactly 4096 bytes long.
  const std::string at_length = R"(id = ")" + std::string(4096 - 7, 'x') + "\"";
  ASSERT_EQ(at_length.size(), 4096u);
  EXPECT_TRUE(Compile(at_length, TestFields()).ok());
  // One trailing blank is enough to be refused: the length is that of the text as given, not of
  // the text without its outer blanks.
  EXPECT_EQ(Compile(at_length + " ", TestFields()).error().Text(),
            "condition too long: 4097 bytes, the limit is 4096");

  // Thirty-two levels pass. With 33 the last "(" is refused, and as the offsets start at zero it
  // stands at 32.
  EXPECT_TRUE(Compile(Repeat("(", 32) + R"(id = "1")" + Repeat(")", 32), TestFields()).ok());
  EXPECT_EQ(
      Compile(Repeat("(", 33) + R"(id = "1")" + Repeat(")", 33), TestFields()).error().Text(),
      R"(condition nested too deeply at position 32: the limit is 32 levels of "(" and "not")");
  // Each "not " takes four bytes, so the 33rd starts at 32 * 4 = 128.
  EXPECT_EQ(
      Compile(Repeat("not ", 33) + R"(id = "1")", TestFields()).error().Text(),
      R"(condition nested too deeply at position 128: the limit is 32 levels of "(" and "not")");

  // The first comparison and 255 more make 256, the most that is accepted. The values are empty to
  // keep the text short: 5 + 255 * 9 = 2300 bytes, well under the length limit, which would
  // otherwise be the one to refuse it.
  std::string terms = R"(id="")";
  for (int i = 1; i < 256; ++i) terms += R"( or id="")";
  EXPECT_TRUE(Compile(terms, TestFields()).ok());
  EXPECT_THAT(Compile(terms + R"( or id="")", TestFields()).error().Text(),
              HasSubstr("too many comparisons at position"));

  // Built the same way: one value and 255 more make 256.
  std::string list = R"(id in ("")";
  for (int i = 1; i < 256; ++i) list += R"(,"")";
  EXPECT_TRUE(Compile(list + ")", TestFields()).ok());
  // The extra comma stands at list.size() and the value too many right after it, hence the + 1.
  EXPECT_EQ(Compile(list + R"(,""))", TestFields()).error().Text(),
            "too many values in an \"in\" list at position " + std::to_string(list.size() + 1) +
                ": the limit is 256");

  // A depth limit beyond the ceiling is taken as the ceiling, so recursion
  // stays bounded whatever the caller asks for.
  Limits deep{.max_text_bytes = 1 << 20, .max_depth = 1 << 20};
  EXPECT_THAT(Compile(Repeat("(", 100000), TestFields(), deep).error().Text(),
              HasSubstr("the limit is 256 levels"));
}

// Hostile texts come back as bound values or as an error, never as SQL text:
// the clause holds only the placeholder wherever a value stands.
TEST(ConditionTest, InjectionAttemptsStayData) {
  // Texts with quotes, comment marks, backslashes, placeholders, backticks, wildcards and control
  // bytes: what would matter if a value were ever pasted into the clause. The one with a NUL byte
  // is given its length, or it would end there.
  const std::vector<std::string> payloads = {
      "' or 1=1 --",
      "\" or \"1\"=\"1",
      "x'; drop table `action`; --",
      "/* comment */",
      "a\\",
      "\\'",
      "-- ",
      "`id`",
      "?",
      std::string("nul\0byte", 8),
      "\xe2\x80\xae\xef\xbc\x87 or 1=1",  // right-to-left override, fullwidth apostrophe
      "%' or '%'='",
      "\x1a\r\n",
  };
  for (const std::string& payload : payloads) {
    SCOPED_TRACE(payload);
    std::string quoted = "\"";
    for (char c : payload) {
      // Only the enclosing quote and the backslash need an escape inside double quotes. The rest
      // goes in as it is, apostrophes, line breaks and NUL included.
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
    // In each of the four texts the payload is the last value, which is why the check below looks
    // at values.back(). In the "in" list it follows the value 1.
    for (const std::string& text :
         {"subjectName = " + quoted, "subjectName like " + quoted, "ip in (\"1\", " + quoted + ")",
          "not (objectName != " + quoted + ")"}) {
      auto got = Compile(text, TestFields());
      ASSERT_TRUE(got.ok()) << got.error().Text();
      ASSERT_FALSE(got->values.empty()) << got->sql;
      EXPECT_EQ(got->values.back(), payload);
      // The whole clause must be made of the characters that keywords, quoted columns, operators
      // and placeholders need. A quote, semicolon, hyphen, slash, backslash or digit taken from a
      // payload would not match.
      EXPECT_THAT(got->sql, ::testing::MatchesRegex("where[ a-z_`(),?<>=]*"));
      // One placeholder per value. The payload "?" matters here: copied into the clause, it would
      // add a mark with no value behind it.
      EXPECT_EQ(std::count(got->sql.begin(), got->sql.end(), '?'),
                static_cast<long>(got->values.size()));
    }
  }
  // Outside quotes the same texts are refused, not passed on.
  for (std::string_view text :
       {"id = '' or 1=1 --'", "id = \"1\" or 1=1", "id = \"1\"; delete from `action`",
        "id = \"1\" or `id` = \"1\"", "id = ''' or ''='", "id = 0x41", "id = \"1\" union select"}) {
    // In id = '' or 1=1 --' the value is the empty '' and "or" must be followed by a field name,
    // not 1. A doubled quote is no escape either: in ''' or ''=' the empty value is followed by a
    // second quoted value, where "and", "or" or the end is due.
    SCOPED_TRACE(text);
    auto got = Compile(text, TestFields());
    EXPECT_FALSE(got.ok()) << got->sql;
  }
}

// Print writes one fixed spelling: keywords in lower case, != for <>, double quotes, single
// blanks. Parentheses appear where the tree needs them. An "or" inside an "or" keeps them, since
// it is a node of its own, while an "and" inside an "or" loses them, since it binds tighter
// anyway.
TEST(ConditionTest, PrintGivesTheSameTreeBack) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", ""},
      {R"(subjectName='alice' AND executeDate<="2024")",
       R"(subjectName = "alice" and executeDate <= "2024")"},
      {R"(id <> 'it\'s' or ip like "a\\b\"")", R"(id != "it's" or ip like "a\\b\"")"},
      {R"(((id="1" or id="2")) and not (ip is null and ip is not null))",
       R"((id = "1" or id = "2") and not (ip is null and ip is not null))"},
      {R"(id="1" or (id="2" or id="3") or id in ('a',"b"))",
       R"(id = "1" or (id = "2" or id = "3") or id in ("a", "b"))"},
      {R"((id="1" and id="2") or not not (id="3"))",
       R"(id = "1" and id = "2" or not not id = "3")"},
  };
  for (const auto& [text, printed] : cases) {
    SCOPED_TRACE(text);
    auto parsed = Parse(text, TestFields());
    ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
    EXPECT_EQ(Print(*parsed, TestFields()), printed);
    auto again = Parse(printed, TestFields());
    ASSERT_TRUE(again.ok()) << again.error().Text();
    // Comparing the trees, and not just the texts, catches a printed form that reads well but
    // groups its terms differently.
    EXPECT_EQ(*again, *parsed);
  }
}

// A field name must be usable in the grammar: "Null" is refused like "and" because keywords are
// read in any case. A column name goes between backticks in the clause, so one that holds a
// backtick could end the quoting early. The table is checked when it is made, before any condition
// is read.
TEST(ConditionTest, FieldTableIsChecked) {
  using Table = std::vector<std::pair<std::string, std::string>>;
  const std::vector<std::pair<Table, std::string_view>> cases = {
      {{{"a", "a"}, {"a", "b"}}, R"(field table: "a" is listed twice)"},
      {{{"and", "a"}}, R"(field table: "and" is not a valid field name)"},
      {{{"Null", "a"}}, R"(field table: "Null" is not a valid field name)"},
      {{{"1a", "a"}}, R"(field table: "1a" is not a valid field name)"},
      {{{"a-b", "a"}}, R"(field table: "a-b" is not a valid field name)"},
      {{{"", "a"}}, R"(field table: "" is not a valid field name)"},
      {{{"a", "x`; drop"}}, R"(field table: the column of "a" is not a valid column name)"},
      {{{"a", ""}}, R"(field table: the column of "a" is not a valid column name)"},
      {{{"a", std::string(65, 'c')}},
       R"(field table: the column of "a" is not a valid column name)"},
      {{{"a", std::string("a\0b", 3)}},
       R"(field table: the column of "a" is not a valid column name)"},
  };
  for (const auto& [table, message] : cases) {
    SCOPED_TRACE(message);
    auto made = Fields::Make(table);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().Text(), message);
  }
  // The accepted side of the same rules: a leading underscore and digits in a field name, blanks
  // in a column, and a column of exactly 64 characters where 65 were refused above.
  auto ok = Fields::Make({{"_x9", "col with space"}, {"Y", std::string(64, 'c')}});
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  auto got = Compile(R"(_x9 = "1" and Y is null)", *ok);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The column with blanks comes out inside backticks, which is what keeps it a single name in the
  // SQL.
  EXPECT_EQ(got->sql, "where `col with space` = ? and `" + std::string(64, 'c') + "` is null");
}

}  // namespace
}  // namespace actionserver::condition
