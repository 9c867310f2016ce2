// Tag grammar, range grammar and the text helpers of the binder.
#include <gtest/gtest.h>

#include <cfloat>
#include <string>
#include <vector>

#include "platform/binding/bind.h"

namespace platform::binding {
namespace {

// Builds a field with just a name and tags. Its type and accessors stay unset, so it suits tag
// parsing but can't be bound or dumped.
FieldInfo MakeField(std::string name, Tags tags) {
  FieldInfo f;
  f.name = std::move(name);
  f.tags = std::move(tags);
  return f;
}

// Flattens parsed options into one line in a fixed order, whatever their order in the tag:
// "inherit,string,env=E" prints as env, inherit, string. Parts that are not set are left out, so
// an option set by mistake shows up as extra text in the comparison. A range prints as a bare
// word; RangeGrammarTest checks its bounds.
std::string Describe(const TagOptions& o) {
  std::string s = "key=" + Quote(o.key);
  // Tells a tag with an option from a bare key: "name," leaves it unset, while "name,unknown" sets
  // it though no other part is printed.
  if (o.has_options) s += " has_options";
  if (o.optional) s += " optional";
  if (!o.optional_dep.empty()) s += " dep=" + Quote(o.optional_dep);
  // Tests for presence, not for text, so "default=" prints default="" and stays distinct from a
  // tag without a default.
  if (o.default_value) s += " default=" + Quote(*o.default_value);
  if (!o.options.empty()) {
    s += " options=";
    // Options are quoted back to back with no separator, so a|b prints as "a""b" and blanks kept
    // inside an option stay visible.
    for (const auto& opt : o.options) s += Quote(opt);
  }
  if (o.range) s += " range";
  if (!o.env.empty()) s += " env=" + Quote(o.env);
  if (o.inherit) s += " inherit";
  if (o.from_string) s += " string";
  return s;
}

// Parses each tag on a field named Field under the json key, so a row whose key part is blank must
// come back with key="Field".
TEST(TagGrammarTest, Rows) {
  struct Row {
    std::string tag;
    std::string want;  // Describe() of the options, or the error text
  };
  // Commas split a tag except inside brackets or after a backslash. The bracketed list form of
  // options drops its brackets and trims its items, but a default keeps the brackets as text.
  // Items split by | keep their inner blanks: "a | b" gives "a " and " b". The row with (a,b)
  // needs the x delimiter on its raw string because the expected text itself contains a
  // parenthesis followed by a quote.
  const std::vector<Row> rows = {
      {"", R"(key="Field")"},
      {"   ", R"(key="Field")"},
      {"  name  ", R"(key="name")"},
      {"name,", R"(key="name")"},
      {"name, ", R"(key="name")"},
      {",optional", R"(key="Field" has_options optional)"},
      {"name,optional", R"(key="name" has_options optional)"},
      {"name, optional ", R"(key="name" has_options optional)"},
      {"name,,optional", R"(key="name" has_options optional)"},
      {"name,optional=", R"(key="name" has_options optional)"},
      {"name,optional=dep", R"(key="name" has_options optional dep="dep")"},
      {"name,optional=!dep", R"(key="name" has_options optional dep="!dep")"},
      {"name,optional=!", R"(key="name" has_options optional dep="!")"},
      {"name,optional=a=b", R"(field "Field" has wrong optional)"},
      {"name,options=a|b", R"(key="name" has_options options="a""b")"},
      {"name,options=[a,b]", R"(key="name" has_options options="a""b")"},
      {"name,options=[a, b]", R"(key="name" has_options options="a""b")"},
      {"name,options=(a,b)", R"x(key="name" has_options options="(a,b)")x"},
      {"name,options=a | b", R"(key="name" has_options options="a "" b")"},
      {"name,options= a|b ", R"(key="name" has_options options="a""b")"},
      {"name,options=[a\\,b]", R"(key="name" has_options options="a,b")"},
      {"name,options=", R"(key="name" has_options)"},
      {"name,options", R"(field "Field" has wrong tag value "options")"},
      {"name,options=a=b", R"(field "Field" has wrong tag value "options")"},
      {"name,default=5", R"(key="name" has_options default="5")"},
      {"name,default= 5 ", R"(key="name" has_options default="5")"},
      {"name,default=", R"(key="name" has_options default="")"},
      {"name,default=[a,b]", R"(key="name" has_options default="[a,b]")"},
      {"name,default=a=b", R"(field "Field" has wrong tag value "default")"},
      {"name,default", R"(field "Field" has wrong tag value "default")"},
      {"name,env=HOME", R"(key="name" has_options env="HOME")"},
      {"name,env", R"(field "Field" has wrong tag value "env")"},
      {"name,range", R"(field "Field" has wrong tag value "range")"},
      {"name,range=[0:10]", R"(key="name" has_options range)"},
      {"name,range=[5:5)", "wrong number range setting"},
      {"name,inherit", R"(key="name" has_options inherit)"},
      {"name,string", R"(key="name" has_options string)"},
      {"name,unknown", R"(key="name" has_options)"},
      {"a\\,b,optional", R"(key="a,b" has_options optional)"},
      {"name,default=\\[x", R"(key="name" has_options default="[x")"},
      {"name,default=a\\,b", R"(key="name" has_options default="a,b")"},
      {"-", R"(key="-")"},
      {"name,optional,default=1,options=1|2,inherit,string,env=E",
       R"(key="name" has_options optional default="1" options="1""2" env="E" inherit string)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.tag);
    FieldInfo f = MakeField("Field", {{"json", r.tag}});
    auto got = ParseFieldTag(f, "json");
    // Success and failure share one expected string. The first star opens the result, the second
    // follows the pointer it holds to the options.
    EXPECT_EQ(got.ok() ? Describe(**got) : got.error().Text(), r.want);
  }
}

// Checks which tag and name supply the key, then that repeated parses share one answer without
// mixing up fields.
TEST(TagGrammarTest, KeyOfBinderAndCache) {
  FieldInfo untagged = MakeField("Port", {});
  // Tagged for path alone: parsing it for json must fall back to the field name Port, not borrow p
  // or its optional flag.
  FieldInfo other = MakeField("Port", {{"path", "p,optional"}});
  FieldInfo named = MakeField("Name", {{"json", ",optional"}});
  struct Row {
    const FieldInfo* field;
    std::string binder_key;
    std::string want;
  };
  const std::vector<Row> rows = {
      {&untagged, "json", R"(key="Port")"},
      {&other, "json", R"(key="Port")"},
      {&other, "path", R"(key="p" has_options optional)"},
      {&named, "json", R"(key="Name" has_options optional)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.field->name + "/" + r.binder_key);
    auto got = ParseFieldTag(*r.field, r.binder_key);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(Describe(**got), r.want);
  }
  // The same tag text on a field of another name still names that field.
  FieldInfo again = MakeField("Other", {{"json", ",optional"}});
  // Both fields carry the tag ",optional" under json, and named was parsed in the loop above. A
  // cache keyed on the tag text alone would answer Name here.
  auto got = ParseFieldTag(again, "json");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->key, "Other");
  // A second parse of the same tag is the cached answer.
  auto first = ParseFieldTag(named, "json");
  auto second = ParseFieldTag(named, "json");
  ASSERT_TRUE(first.ok() && second.ok());
  // Compares addresses rather than contents, so a second parse that built equal options afresh
  // would fail.
  EXPECT_EQ(first->get(), second->get());
}

// Reaches the range grammar through a whole field tag, so the row "[0:1000]" is parsed as
// "n,range=[0:1000]".
TEST(RangeGrammarTest, Rows) {
  struct Row {
    std::string range;
    std::string want_error;
    double left = 0;
    double right = 0;
    bool left_inclusive = false;
    bool right_inclusive = false;
  };
  // A missing bound becomes the lowest or highest finite double, but leaving out both is an error.
  // Equal bounds pass only when both ends are inclusive, since [5:5] holds one number and [5:5)
  // holds none. Malformed brackets or a wrong number of colons give the general message; a bound
  // that is not a number gives the parse message, and blanks inside the brackets count as part of
  // the number.
  const std::vector<Row> rows = {
      {"[0:1000]", "", 0, 1000, true, true},
      {"(0:1000]", "", 0, 1000, false, true},
      {"[0:1000)", "", 0, 1000, true, false},
      {"(-1.5:2.5)", "", -1.5, 2.5, false, false},
      {"[:10]", "", -DBL_MAX, 10, true, true},
      {"[5:]", "", 5, DBL_MAX, true, true},
      {"[5:5]", "", 5, 5, true, true},
      {"[5:5)", "wrong number range setting"},
      {"(5:5]", "wrong number range setting"},
      {"[10:5]", "wrong number range setting"},
      {"[:]", "wrong number range setting"},
      {"[1:2:3]", "wrong number range setting"},
      {"[1]", "wrong number range setting"},
      {"0:10]", "wrong number range setting"},
      {"[0:10", "wrong number range setting"},
      {"{0:10}", "wrong number range setting"},
      {"[", "wrong number range setting"},
      {"[a:10]", R"(strconv.ParseFloat: parsing "a": invalid syntax)"},
      {"[0:1x]", R"(strconv.ParseFloat: parsing "1x": invalid syntax)"},
      {"[ 0:10]", R"(strconv.ParseFloat: parsing " 0": invalid syntax)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.range);
    FieldInfo f = MakeField("N", {{"json", "n,range=" + r.range}});
    auto got = ParseFieldTag(f, "json");
    if (!r.want_error.empty()) {
      // The error may be read only from a failed result, so this must stop the test rather than
      // continue. The bounds of such a row are left at their defaults and never compared.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), r.want_error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_TRUE((*got)->range.has_value());
    const NumberRange& nr = *(*got)->range;
    // Exact comparison of doubles works because every bound in the rows, such as -1.5 or DBL_MAX,
    // is exactly representable.
    EXPECT_EQ(nr.left, r.left);
    EXPECT_EQ(nr.right, r.right);
    EXPECT_EQ(nr.left_inclusive, r.left_inclusive);
    EXPECT_EQ(nr.right_inclusive, r.right_inclusive);
  }
}

TEST(DurationTest, Rows) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::nanoseconds;
  struct Row {
    std::string text;
    int64_t want_ns;
    std::string want_error;
  };
  // Terms add up: 1h1m1s is 3661 seconds, and 1ms1us1ns adds 1001001 ns, giving 3661001001001. A
  // bare zero needs no unit, unlike "1". The micro prefix is accepted both as the micro sign and
  // as the Greek letter mu. The limits are those of int64_t nanoseconds: 2562047h fits, one hour
  // more overflows and is reported as invalid, and the negative side reaches one nanosecond
  // further than the positive.
  const std::vector<Row> rows = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"1h", 3600000000000, ""},
      {"1.5s", 1500000000, ""},
      {"2h45m", 9900000000000, ""},
      {"300ms", 300000000, ""},
      {"-1m", -60000000000, ""},
      {"+5s", 5000000000, ""},
      {"1ns", 1, ""},
      {"1us", 1000, ""},
      {"1\xC2\xB5s", 1000, ""},
      {"1\xCE\xBCs", 1000, ""},
      {".5s", 500000000, ""},
      {"1.s", 1000000000, ""},
      {"1h1m1s1ms1us1ns", 3661001001001, ""},
      {"0.000000001s", 1, ""},
      {"9223372036854775807ns", INT64_MAX, ""},
      {"-9223372036854775808ns", INT64_MIN, ""},
      {"2562047h", 2562047LL * 3600000000000LL, ""},
      {"", 0, R"(time: invalid duration "")"},
      {"-", 0, R"(time: invalid duration "-")"},
      {"s", 0, R"(time: invalid duration "s")"},
      {".s", 0, R"(time: invalid duration ".s")"},
      {"1", 0, R"(time: missing unit in duration "1")"},
      {"1x", 0, R"(time: unknown unit "x" in duration "1x")"},
      {"1 s", 0, R"(time: unknown unit " s" in duration "1 s")"},
      {"9223372036854775808ns", 0, R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", 0, R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", 0, R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto got = ParseDuration(r.text);
    // An expected error marks a failing row; its want_ns of 0 is a filler that is not compared.
    if (!r.want_error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), r.want_error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->count(), r.want_ns);
  }
}

TEST(TextHelpersTest, Quote) {
  struct Row {
    std::string input;
    std::string want;
  };
  // Valid UTF-8 passes through unchanged, as the three-byte character shows, while a stray 0xFF
  // byte becomes the four characters \xff. Control bytes without a short escape take the same
  // hexadecimal form.
  const std::vector<Row> rows = {
      {"Port", R"("Port")"},
      {"", R"("")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xE4\xB8\xAD", "\"\xE4\xB8\xAD\""},
      {"a\xFF", R"("a\xff")"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    EXPECT_EQ(Quote(r.input), r.want);
  }
}

TEST(TextHelpersTest, RenderListAndHeaderKeys) {
  EXPECT_EQ(RenderList({"dev", "test", "rt", "pre", "pro"}), "[dev test rt pre pro]");
  EXPECT_EQ(RenderList({}), "[]");
  // Items are joined as they stand: the trailing blank, the separator and the leading blank make
  // three spaces.
  EXPECT_EQ(RenderList({"a ", " b"}), "[a   b]");
  struct Row {
    std::string in;
    std::string want;
  };
  // A letter is raised at the start and after each dash, and the others are lowered. An underscore
  // does not start a new word, so x_y becomes X_y.
  const std::vector<Row> rows = {
      {"x-user-id", "X-User-Id"},
      {"X-USER-ID", "X-User-Id"},
      {"content-type", "Content-Type"},
      {"a", "A"},
      {"-a", "-A"},
      {"x--y", "X--Y"},
      {"", ""},
      {"x_y", "X_y"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(CanonicalHeaderKey(r.in), r.want);
  }
}

TEST(TextHelpersTest, DecodeJsonText) {
  // Decoding stops after the first complete value, so the text behind the array is no error.
  auto ok = DecodeJsonText(R"(["a",1] rest)");
  ASSERT_TRUE(ok.ok());
  ASSERT_TRUE(ok->is_array());
  EXPECT_EQ(ok->array().size(), 2u);
  EXPECT_TRUE(ok->array()[1].is_number());
  auto bad = DecodeJsonText("{bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(),
            "string: `{bad`, error: `Missing a name for object member. (offset 1)`");
  // The outer text wraps the input and the cause, while the innermost error holds the parser's
  // message alone. Offset 1 counts from zero and points at the b after the brace.
  EXPECT_EQ(bad.error().Innermost().Text(), "Missing a name for object member. (offset 1)");
}

}  // namespace
}  // namespace platform::binding
