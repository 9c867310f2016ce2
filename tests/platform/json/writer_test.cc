/*
 * Checks the exact text a Writer appends to the caller's string, call by call, and the text it
 * gives for whole Value trees. The tables pair an input with the bytes wanted, and each row gets a
 * fresh string and Writer so that no nesting state carries over. The other cases pin what is left
 * in the string when a value is refused part way, and that depth of nesting is no limit.
 */
#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace platform::json {
namespace {

// Commas and colons come from the writer alone, whatever the nesting.
TEST(JsonWriterTest, Structure) {
  struct Row {
    std::string name;
    std::function<void(Writer&)> write;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"scalars in an array",
       [](Writer& w) {
         w.BeginArray();
         w.Null();
         w.Bool(true);
         w.Bool(false);
         // 9223372036854775808 does not fit a signed 64-bit literal, so the minimum is reached by
         // a subtraction.
         w.Int(-9223372036854775807 - 1);
         w.Uint(18446744073709551615u);
         w.Number("1.5e3");
         w.String("a\"<");
         w.EndArray();
       },
       R"([null,true,false,-9223372036854775808,18446744073709551615,1.5e3,"a\"\u003c"])"},
      {"empty containers, nested",
       [](Writer& w) {
         w.BeginArray();
         w.BeginObject();
         w.EndObject();
         w.BeginArray();
         w.EndArray();
         w.BeginObject();
         w.EndObject();
         w.EndArray();
       },
       "[{},[],{}]"},
      {"members holding containers",
       [](Writer& w) {
         w.BeginObject();
         w.Key("a");
         w.BeginArray();
         w.Int(1);
         w.BeginObject();
         w.Key("b");
         w.Null();
         w.EndObject();
         w.EndArray();
         w.Key("c\n");
         w.BeginObject();
         w.EndObject();
         w.Key("d");
         w.String("");
         w.EndObject();
       },
       R"({"a":[1,{"b":null}],"c\n":{},"d":""})"},
      {"a lone scalar", [](Writer& w) { w.Int(0); }, "0"},
  };
  for (const Row& r : rows) {
    // Starting from text that is not empty shows that the writer appends, and that what is already
    // there does not count as an earlier element needing a comma.
    std::string out = "prefix:";
    Writer w(out);
    r.write(w);
    EXPECT_EQ(out, "prefix:" + r.want) << r.name;
  }
}

TEST(JsonWriterTest, Floats) {
  struct Row {
    double v;
    std::string want;
  };
  // The rows sit on both sides of the switch to exponent form: 1e20 is written out in full but
  // 1e21 is not, and 0.000001 stays plain while 1e-7 does not.
  const std::vector<Row> rows = {
      {0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {1e100, "1e+100"},
      {1e-300, "1e-300"},
  };
  for (const Row& r : rows) {
    std::string out;
    Writer w(out);
    EXPECT_TRUE(w.Float(r.v).ok()) << r.want;
    EXPECT_EQ(out, r.want);
  }
  // A float is written at its own width, not widened to a double's digits.
  std::string out;
  Writer w(out);
  w.BeginArray();
  EXPECT_TRUE(w.Float(0.1f).ok());
  EXPECT_TRUE(w.Float(1e-7f).ok());
  w.EndArray();
  EXPECT_EQ(out, "[0.1,1e-7]");
}

TEST(JsonWriterTest, RefusedFloatsWriteNothing) {
  struct Row {
    double v;
    std::string error;
  };
  const std::vector<Row> rows = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Row& r : rows) {
    std::string out;
    Writer w(out);
    w.BeginArray();
    w.Int(1);
    EXPECT_EQ(w.Float(r.v).Text(), r.error);
    // The comma belongs to the refused element too: the text must stay "[1", not become "[1,".
    EXPECT_EQ(out, "[1");
  }
}

TEST(JsonWriterTest, TreeNumbers) {
  Value tree = Value::MakeObject({
      {"ok", Value::Number("-1.5E+2")},
      {"list", Value::MakeArray({Value::Number("1"), Value::Number("0x1f")})},
  });
  std::string checked;
  Writer w(checked);
  // Literals are checked as the walk reaches them, so the members before the bad one are already
  // written and remain.
  EXPECT_EQ(w.Tree(tree).Text(), "json: invalid number literal \"0x1f\"");
  EXPECT_EQ(checked, R"({"ok":-1.5E+2,"list":[1)");

  std::string as_text;
  Writer w2(as_text);
  EXPECT_TRUE(w2.Tree(tree, Writer::Numbers::kAsText).ok());
  EXPECT_EQ(as_text, R"({"ok":-1.5E+2,"list":[1,0x1f]})");
  EXPECT_EQ(Write(tree), as_text);
}

// The tree is walked without recursion: a nesting far deeper than any call
// stack could hold is written whole.
TEST(JsonWriterTest, DeepTree) {
  constexpr size_t kDepth = 200000;
  Value v = Value::Number("7");
  // Even steps wrap in an object and odd ones in an array. The last step, 199999, is odd, so the
  // outermost container is an array and the text is 100000 repeats of "[{"k":".
  for (size_t i = 0; i < kDepth; ++i) {
    if (i % 2) {
      Value::Array items;
      items.push_back(std::move(v));
      v = Value::MakeArray(std::move(items));
    } else {
      Value::Object members;
      members.emplace_back("k", std::move(v));
      v = Value::MakeObject(std::move(members));
    }
  }
  std::string want;
  for (size_t i = 0; i < kDepth / 2; ++i) want += "[{\"k\":";
  want += "7";
  for (size_t i = 0; i < kDepth / 2; ++i) want += "}]";
  EXPECT_TRUE(Write(v) == want);  // not EXPECT_EQ: a failure would print 1.6 MB
}

}  // namespace
}  // namespace platform::json
