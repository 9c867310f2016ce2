/*
 * Tests the step that merges a SQL text with its argument values for people to read.
 * FormatStatement puts a quoted value at each ? outside quotes, CheckStatement accepts or refuses
 * the same input without building text, and CutForRecord shortens values to a byte limit. The
 * tests run tables of cases through these functions, and the failure table requires
 * FormatStatement and CheckStatement to give identical errors.
 */
#include "platform/sql/statement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::sql {
namespace {

using namespace std::string_literals;

TEST(StatementText, ValuesAreWrittenForReading) {
  struct Case {
    Arg value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"O'Brien"s, R"('O\'Brien')"},
      {"a\0b"s, R"('a\x00b')"},
      {"l1\nl2\r"s, R"('l1\nl2\r')"},
      {"x\x1ay"s, R"('x\x1ay')"},
      {R"(say "hi" \ bye)"s, R"('say \"hi\" \\ bye')"},
      {""s, "''"},
      {NullableText{"x", true}, "{x true}"},
      {NullableText{"", true}, "{ true}"},
      {NullableText{"", false}, "{ false}"},
      {int64_t{-42}, "-42"},
  };
  for (const auto& c : cases) {
    std::vector<Arg> args{c.value};
    auto got = FormatStatement("select ?", args);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, "select " + c.want);
  }
}

TEST(StatementText, RecordedValuesAreCutAtAWholeCharacter) {
  struct Case {
    Arg value;
    Arg want;
  };
  const std::string e_acute = "\xc3\xa9";  // two bytes
  // With a limit of 4, "abc" plus the two-byte character is 5 bytes. A cut at 4 would split that
  // character, so it moves back to 3. The suffix gives the original length and is not counted
  // against the limit.
  const std::vector<Case> cases = {
      {"abcd"s, "abcd"s},                     // at the limit: kept
      {"abcde"s, "abcd...(5 bytes)"s},        // one over
      {"abc" + e_acute, "abc...(5 bytes)"s},  // never half a character
      {e_acute + e_acute + "x"s, e_acute + e_acute + "...(5 bytes)"s},
      {NullableText{"abcdef", true}, NullableText{"abcd...(6 bytes)", true}},
      {NullableText{"", false}, NullableText{"", false}},
      {int64_t{1234567890}, int64_t{1234567890}},
  };
  for (const auto& c : cases) {
    std::vector<Arg> args{c.value};
    auto got = CutForRecord(args, 4);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want) << FormatStatement("?", args).value();
  }
}

TEST(StatementText, QuotedRunsKeepTheirMarks) {
  std::vector<Arg> args{"1"s, "2"s};
  // Six question marks, but four stand inside quotes, so just two take values. The escaped quote
  // in "a\"?" must not end its run, or the ? behind it would consume an argument.
  auto got = FormatStatement(R"(select '?', "a\"?", `?` , ? , 'it\'s ?', ?)", args);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, R"(select '?', "a\"?", `?` , '1' , 'it\'s ?', '2')");
  // An Error tests true when it holds a failure, so false means accepted.
  EXPECT_FALSE(CheckStatement(R"(select '?', "a\"?", `?` , ? , 'it\'s ?', ?)", args));
}

TEST(StatementText, MismatchesAndLoneEscapeFail) {
  struct Case {
    std::string query;
    size_t values;
    std::string error;
    bool mismatch;
  };
  // With too few values the message counts the markers left over, 3 - 1 = 2; with too many it
  // counts the values used. The last query ends in a single backslash, which is a syntax failure
  // and not a mismatch.
  const std::vector<Case> cases = {
      {"select ?, ?, ?", 1, "2 ? in sql, but only 1 arguments provided", true},
      {"select ?", 0, "1 ? in sql, but only 0 arguments provided", true},
      {"select ?", 3, "1 arguments provided, not matching sql", true},
      {"select 1", 1, "0 arguments provided, not matching sql", true},
      {"select 'abc\\", 0, "no char after escape char", false},
  };
  for (const auto& c : cases) {
    std::vector<Arg> args(c.values, Arg{"v"s});
    auto got = FormatStatement(c.query, args);
    ASSERT_FALSE(got.ok()) << c.query;
    EXPECT_EQ(got.error().Text(), c.error);
    EXPECT_EQ(IsPlaceholderMismatch(got.error()), c.mismatch) << c.query;
    // The check without the text refuses the same statements the same way.
    Error checked = CheckStatement(c.query, args);
    ASSERT_TRUE(checked) << c.query;
    EXPECT_EQ(checked.Text(), c.error);
    EXPECT_EQ(IsPlaceholderMismatch(checked), c.mismatch) << c.query;
  }
}

}  // namespace
}  // namespace platform::sql
