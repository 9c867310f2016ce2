/*
 * Pins the string helpers for trimming, lower-casing and case-insensitive comparison. Each test
 * runs a table of inputs through them, and the tables lean on the edges: empty strings, NUL bytes
 * and bytes past ASCII, which must come through unchanged.
 */
#include "platform/core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

TEST(TextTest, Trims) {
  struct Row {
    std::string in;
    std::string cutset;
    std::string left, right, both;
  };
  // The cutset is a set of single bytes, not a prefix: " \t" strips any mix of the two, and an
  // empty cutset strips nothing. The NUL row gives explicit lengths because a string built from a
  // bare literal ends at its first NUL.
  const std::vector<Row> rows = {
      {"", " ", "", "", ""},
      {"   ", " ", "", "", ""},
      {" \tab c\t ", " \t", "ab c\t ", " \tab c", "ab c"},
      {"xxaxx", "x", "axx", "xxa", "a"},
      {"\n a \r", " \t", "\n a \r", "\n a \r", "\n a \r"},
      {"abc", "", "abc", "abc", "abc"},
      {std::string("\0a\0", 3), std::string("\0", 1), std::string("a\0", 2), std::string("\0a", 2),
       "a"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(TrimLeft(r.in, r.cutset), r.left) << r.in;
    EXPECT_EQ(TrimRight(r.in, r.cutset), r.right) << r.in;
    EXPECT_EQ(Trim(r.in, r.cutset), r.both) << r.in;
  }
}

TEST(TextTest, TrimSpace) {
  struct Row {
    std::string in, want;
  };
  // NUL is not a blank, so in the last row it stops the trimming at once and the space behind it
  // stays.
  const std::vector<Row> rows = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"\v a b \f", "a b"},
      {"a", "a"},
      {"\xC2\xA0x", "\xC2\xA0x"},  // only ASCII blanks
      {std::string("\0 x", 3), std::string("\0 x", 3)},
  };
  for (const Row& r : rows) EXPECT_EQ(TrimSpace(r.in), r.want) << r.in;
}

TEST(TextTest, CaseFolding) {
  struct Row {
    std::string in, lower, lower_first;
  };
  // '@' and '[' are the direct neighbours of 'A' and 'Z', so a range check that is off by one
  // would change them.
  const std::vector<Row> rows = {
      {"", "", ""},
      {"No Such File", "no such file", "no Such File"},
      {"ABC-xyz_09@[`{", "abc-xyz_09@[`{", "aBC-xyz_09@[`{"},
      {"\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89", "\xC3\x89T\xC3\x89"},  // bytes past ASCII kept
      {"already", "already", "already"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ToLower(r.in), r.lower) << r.in;
    EXPECT_EQ(LowerFirst(r.in), r.lower_first) << r.in;
  }
}

TEST(TextTest, EqualFold) {
  struct Row {
    std::string a, b;
    bool want;
  };
  const std::vector<Row> rows = {
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"friendly_Message", "FRIENDLY_MESSAGE", true},
      {"code", "codes", false},
      {"a", "b", false},
      // Only A-Z fold: '@' and '`', '[' and '{' differ by the same bit.
      {"@[", "`{", false},
      {"\xC3\x89", "\xC3\xA9", false},
  };
  // Both orders are tried because the result must not depend on which side holds the capitals.
  for (const Row& r : rows) {
    EXPECT_EQ(EqualFold(r.a, r.b), r.want) << r.a << " / " << r.b;
    EXPECT_EQ(EqualFold(r.b, r.a), r.want) << r.b << " / " << r.a;
  }
}

}  // namespace
}  // namespace platform
