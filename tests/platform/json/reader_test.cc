/*
 * Covers reading JSON text into a Value tree, writing it back, and building objects key by key.
 * Most parse checks go through Write, so one string comparison covers kinds, member order and
 * number text together. Parse reads the first value and ignores what follows it, and its errors
 * carry a byte offset into the input. Given a RootFilter, it keeps less of the root but must
 * accept and reject the same texts. Further tests hold nesting depth, destruction of deep trees
 * and the work per key within bounds.
 */
#include "platform/json/reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform::json {
namespace {

// A non-empty want_error means that the parse must fail, and want is then not looked at.
struct ParseRow {
  std::string name;
  std::string input;
  std::string want;        // Write() of the parsed value when no error is expected
  std::string want_error;  // exact error text
};

// Numbers keep their source text, so "1e400" survives although no double can hold it. Since
// reading stops after the first value, "01" gives 0 at the root, while in "[01]" the 1 at offset 2
// stands where a comma or bracket is due and is an error.
TEST(JsonParseTest, ValuesAndErrors) {
  // Rows with a zero byte pass an explicit length so that the byte reaches the parser, which
  // treats it as the end of the text. In the depth row the bracket at offset 10000 is the 10001st,
  // one level more than is allowed.
  const std::vector<ParseRow> rows = {
      {"integer kept as text", "8888", "8888", ""},
      {"fraction kept as text", "1.0", "1.0", ""},
      {"exponent kept as text", "1E+2", "1E+2", ""},
      {"exponent beyond double kept as text", "1e400", "1e400", ""},
      {"tiny exponent kept as text", "-1.5E-400", "-1.5E-400", ""},
      {"integer beyond double kept as text", std::string(400, '9'), std::string(400, '9'), ""},
      {"huge number in an object", R"({"Extra":1e400,"b":[2e+999]})",
       R"({"Extra":1e400,"b":[2e+999]})", ""},
      {"negative zero", "-0", "-0", ""},
      {"long integer not rounded", "12345678901234567890123", "12345678901234567890123", ""},
      {"text", R"("8888")", R"("8888")", ""},
      {"literals", "[true,false,null]", "[true,false,null]", ""},
      {"blanks dropped", " { \"a\" : [ 1 , 2 ] } ", R"({"a":[1,2]})", ""},
      {"member order kept", R"({"b":1,"a":2})", R"({"b":1,"a":2})", ""},
      {"repeated key: last wins", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})", ""},
      {"escapes decoded", R"("a\nb\u00e9\"")", "\"a\\nb\xC3\xA9\\\"\"", ""},
      {"surrogate pair decoded", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\"", ""},
      {"first value only", R"({"id":"a"} trailing junk)", R"({"id":"a"})", ""},
      {"second value ignored", "[1] [2]", "[1]", ""},
      {"empty text", "", "", "The document is empty. (offset 0)"},
      {"blank text", "   ", "", "The document is empty. (offset 3)"},
      {"bad value", "{\"a\":}", "", "Invalid value. (offset 5)"},
      {"unterminated array", "[1", "", "Missing a comma or ']' after an array element. (offset 2)"},
      {"unterminated text", "\"abc", "", "Missing a closing quotation mark in string. (offset 4)"},
      {"missing colon", "{\"a\" 1}", "",
       "Missing a colon after a name of object member. (offset 5)"},
      {"leading zero ends the root number", "01", "0", ""},
      {"leading zero in an array", "[01]", "",
       "Missing a comma or ']' after an array element. (offset 2)"},
      {"no fraction digits", "1.", "", "Miss fraction part in number. (offset 2)"},
      {"no fraction digits before exponent", "[1.e5]", "",
       "Miss fraction part in number. (offset 3)"},
      {"no exponent digits", "1e", "", "Miss exponent in number. (offset 2)"},
      {"no exponent digits after sign", "[1E+]", "", "Miss exponent in number. (offset 4)"},
      {"lone minus", "-", "", "Invalid value. (offset 1)"},
      {"plus sign", "+1", "", "Invalid value. (offset 0)"},
      {"bare fraction", "[.5]", "", "Invalid value. (offset 1)"},
      {"trailing comma in array", "[1,]", "", "Invalid value. (offset 3)"},
      {"trailing comma in object", R"({"a":1,})", "",
       "Missing a name for object member. (offset 7)"},
      {"number as key", "{1:2}", "", "Missing a name for object member. (offset 1)"},
      {"object not closed", R"({"a":1 "b")", "",
       "Missing a comma or '}' after an object member. (offset 7)"},
      {"stray closer", "]", "", "The document is empty. (offset 0)"},
      {"cut literal", "nul", "", "Invalid value. (offset 3)"},
      {"misspelt literal", "[tru]", "", "Invalid value. (offset 4)"},
      {"unknown escape", R"("a\x")", "", "Invalid escape character in string. (offset 2)"},
      {"bad hex", R"("\u12g4")", "", "Incorrect hex digit after \\u escape in string. (offset 1)"},
      {"raw control byte", "\"a\x01\"", "", "Invalid escape character in string. (offset 2)"},
      {"NUL byte ends the text", std::string("\"a\0b\"", 5), "",
       "Missing a closing quotation mark in string. (offset 2)"},
      {"NUL byte after the value", std::string("[1]\0x", 5), "[1]", ""},
      {"too deep", std::string(10001, '['), "", "exceeded max depth (offset 10000)"},
      {"bytes that are not UTF-8 kept", "\"a\xff\xc3\"", "\"a\\ufffd\\ufffd\"", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Result<Value> v = Parse(r.input);
    // The continue matters: a failed Result holds no value for the Write below.
    if (!r.want_error.empty()) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().Text(), r.want_error);
      continue;
    }
    ASSERT_TRUE(v.ok()) << v.error().Text();
    EXPECT_EQ(Write(*v), r.want);
  }
}

// \u escapes of surrogates that are not part of a pair stand for U+FFFD.
TEST(JsonParseTest, UnpairedSurrogatesBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Row {
    std::string input;
    std::string want;  // decoded text
  };
  const std::vector<Row> rows = {
      {R"("\ud800")", fffd},
      {R"("\udc00")", fffd},
      {R"("\uDBFF")", fffd},
      {R"("\uDFFF")", fffd},
      {R"("a\ud800b")", "a" + fffd + "b"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\n")", fffd + "\n"},
      {R"("\udc00\ud800")", fffd + fffd},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      {R"("\ud83d\ude00\ude00")", "\xF0\x9F\x98\x80" + fffd},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      {R"("\ud7ff\ue000")", "\xED\x9F\xBF\xEE\x80\x80"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    // The same string is tried as the root, as a member value and as a member key, because all
    // three places must decode it alike.
    for (const std::string& text : {r.input, "{\"k\":" + r.input + "}", "{" + r.input + ":1}"}) {
      Result<Value> v = Parse(text);
      ASSERT_TRUE(v.ok()) << v.error().Text();
      // The shape of the result tells which of the three texts was parsed. None of the decoded
      // keys is "k", so the last branch is reached just by the text that uses the input as a key.
      if (v->is_string()) {
        EXPECT_EQ(v->text(), r.want);
      } else if (v->Find("k") != nullptr) {
        EXPECT_EQ(v->Find("k")->text(), r.want);
      } else {
        ASSERT_EQ(v->object().size(), 1u);
        EXPECT_EQ(v->object()[0].first, r.want);
      }
    }
  }
}

// The filter is asked about the root's members, not about deeper ones: "b" inside "all" is kept
// although the filter would refuse that name at the root. With kShape a container is kept but
// emptied, so [1,2] becomes [], and a scalar stays whole.
TEST(JsonParseTest, RootFilterKeepsWhatIsAsked) {
  RootFilter filter = [](std::string_view key) {
    if (key == "all" || key == "dup") return Keep::kAll;
    if (key == "shape") return Keep::kShape;
    return Keep::kNothing;
  };
  struct Row {
    std::string name;
    std::string input;
    std::string want;  // Write() of the result, or the error text
  };
  // Skipped members are still checked in full. In the depth row the text before the brackets takes
  // offsets 0 to 7 and the object itself is one level, so the 10000th bracket, at offset 10007, is
  // the one that goes too deep.
  const std::vector<Row> rows = {
      {"members chosen",
       R"({"skip":[1,{"a":2}],"all":{"b":[1,"x"]},"shape":[1,2],"s2":"t","shape2":1})",
       R"({"all":{"b":[1,"x"]},"shape":[]})"},
      {"shape keeps scalars whole", R"({"shape":"text"})", R"({"shape":"text"})"},
      {"shape keeps the type of containers", R"({"shape":{"a":1}})", R"({"shape":{}})"},
      {"repeated key: last wins", R"({"dup":1,"x":0,"dup":[2]})", R"({"dup":[2]})"},
      {"root array kept as an array", "[1,[2],{}]", "[]"},
      {"root scalar kept", "\"s\"", "\"s\""},
      {"errors inside skipped members", R"({"skip":[1,}])", "Invalid value. (offset 11)"},
      {"errors inside shaped members", R"({"shape":{"a" 1}})",
       "Missing a colon after a name of object member. (offset 14)"},
      {"depth counts inside skipped members", "{\"skip\":" + std::string(10000, '['),
       "exceeded max depth (offset 10007)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Result<Value> v = Parse(r.input, filter);
    // Parsing again without the filter shows that filtering changes neither whether the text is
    // accepted nor the message and offset of an error.
    Result<Value> full = Parse(r.input);
    if (!v.ok()) {
      EXPECT_EQ(v.error().Text(), r.want);
      ASSERT_FALSE(full.ok());
      EXPECT_EQ(full.error().Text(), v.error().Text());
      continue;
    }
    EXPECT_TRUE(full.ok());
    EXPECT_EQ(Write(*v), r.want);
  }
}

TEST(JsonParseTest, NumbersAndTextsStayDistinct) {
  Result<Value> v = Parse(R"({"n":8888,"s":"8888"})");
  ASSERT_TRUE(v.ok());
  ASSERT_NE(v->Find("n"), nullptr);
  ASSERT_NE(v->Find("s"), nullptr);
  EXPECT_TRUE(v->Find("n")->is_number());
  EXPECT_TRUE(v->Find("s")->is_string());
  EXPECT_EQ(v->Find("n")->text(), "8888");
  // Both members give the same text(), so equality has to compare the kind of value as well.
  EXPECT_FALSE(*v->Find("n") == *v->Find("s"));
}

TEST(JsonParseTest, DeepNestingFailsWithoutCrashing) {
  struct Row {
    std::string name;
    std::string input;
  };
  // The closed row is well formed, so its failure comes from the depth limit and not from missing
  // brackets. The object row shows that the limit counts braces as well.
  const std::vector<Row> rows = {
      {"100000 unclosed", std::string(100000, '[')},
      {"100000 closed", std::string(100000, '[') + std::string(100000, ']')},
      {"100000 objects",
       [] {
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "{\"a\":";
         return s;
       }()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Result<Value> v = Parse(r.input);
    EXPECT_FALSE(v.ok());
  }
  // Depth within the limit is read whole.
  std::string ok = std::string(5000, '[') + std::string(5000, ']');
  Result<Value> v = Parse(ok);
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(Write(*v), ok);
}

TEST(JsonValueTest, DeepTreeIsDestroyedWithoutRecursion) {
  // Far deeper than any stack could unwind recursively.
  Value root = Value::MakeArray();
  // Points at the innermost array. Each array on the way receives a single element, so no later
  // push disturbs the pointer into it.
  Value* cur = &root;
  for (int i = 0; i < 200000; ++i) {
    // Even steps add an object and odd steps an array. An object also gets an array under "k", so
    // cur is an array again after each step and the next push is valid. The 200000 steps thus nest
    // 300000 containers below the root.
    cur->array().push_back(i % 2 ? Value::MakeArray() : Value::MakeObject());
    Value* child = &cur->array().back();
    if (child->is_object()) {
      child->Set("k", Value::MakeArray());
      cur = child->Find("k");
    } else {
      cur = child;
    }
  }
  cur->array().push_back(Value::Number("1"));
  // Copied before the root is cleared, because cur points into the tree and is dangling
  // afterwards. The copy must own its content, which the final Write confirms.
  Value copy_of_leaf = *cur;
  root = Value();  // destroys the whole chain
  EXPECT_TRUE(root.is_null());
  EXPECT_EQ(Write(copy_of_leaf), "[1]");
}

// A repeated key keeps the position of its first occurrence and the value of
// its last, for small objects and for indexed large ones alike.
TEST(JsonObjectBuilderTest, RepeatedKeys) {
  // Each size is at least 3, because k0, k1 and k2 are all set a second time below and must
  // already exist by then.
  for (int n : {3, 8, 9, 50}) {
    SCOPED_TRACE(n);
    ObjectBuilder b;
    std::string want = "{";
    for (int i = 0; i < n; ++i) {
      b.Set("k" + std::to_string(i), Value::Number(std::to_string(i)));
    }
    // Set again in the reverse of their first order, so a builder that moved a repeated key to the
    // end would give a different text.
    b.Set("k1", Value::String("last"));
    b.Set("k0", Value::Bool(true));
    b.Set("new", Value::Null());
    for (int i = 0; i < n; ++i) {
      if (i > 0) want += ",";
      want += "\"k" + std::to_string(i) + "\":";
      want += i == 0 ? "true" : i == 1 ? "\"last\"" : std::to_string(i);
    }
    want += ",\"new\":null}";
    // The two repeated keys add no member and "new" adds one, hence n + 1.
    EXPECT_EQ(b.size(), static_cast<size_t>(n) + 1);
    ASSERT_NE(b.Find("k1"), nullptr);
    EXPECT_EQ(b.Find("k1")->text(), "last");
    EXPECT_EQ(b.Find("absent"), nullptr);
    // The moved builder must still find k2 as an existing key, so whatever it uses for lookup has
    // to move along with the members.
    ObjectBuilder moved = std::move(b);
    moved.Set("k2", Value::Number("22"));
    // The six characters replaced are "k2":2 with the quotes around the key. The closing quote
    // keeps the search from matching k20 when n is 50.
    want.replace(want.find("\"k2\":2"), 6, "\"k2\":22");
    EXPECT_EQ(Write(moved.Take()), want);
  }
}

// Building an object costs the same work per key for 1,000 keys as for
// 100,000: counted as key comparisons, so a search of every earlier key for
// each new one fails here.
TEST(JsonObjectBuilderTest, WorkPerKeyDoesNotGrowWithTheKeyCount) {
  // Parses an object with n distinct keys and returns the average number of key comparisons for
  // each. The optional extra key0 repeats the first key, so the object still has n members.
  auto per_key = [](int n, bool repeat) {
    std::string text = "{";
    for (int i = 0; i < n; ++i) {
      if (i > 0) text += ",";
      text += "\"key" + std::to_string(i) + "\":0";
    }
    if (repeat) text += ",\"key0\":1";
    text += "}";
    // The counter keeps running from one parse to the next, so the work of this parse is the
    // difference between two readings.
    uint64_t before = KeyComparisons();
    Result<Value> v = Parse(text);
    uint64_t work = KeyComparisons() - before;
    EXPECT_TRUE(v.ok());
    EXPECT_EQ(v->object().size(), static_cast<size_t>(n));
    return static_cast<double>(work) / n;
  };
  double small = per_key(1000, true);
  double large = per_key(100000, true);
  // The added 1 leaves slack when the small case needs hardly any comparisons: at 0.5 per key, the
  // large case may use up to 2.
  EXPECT_LE(large, 2 * small + 1) << small << " vs " << large;
  // An absolute cap beside the relative one. Searching all earlier keys would average about 50000
  // comparisons per key for 100000 keys, far above 4.
  EXPECT_LE(large, 4);
}

// These values are built directly, so the output is checked without the parser. Number text is
// written unchanged, with "1.50" keeping its last zero, and a quote inside a key is escaped just
// as it is inside a text value.
TEST(JsonWriteTest, CompactOutput) {
  struct Row {
    std::string name;
    Value value;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"null", Value::Null(), "null"},
      {"number text as is", Value::Number("1.50"), "1.50"},
      {"escaped text", Value::String("<b>\"x\"</b>"), R"("\u003cb\u003e\"x\"\u003c/b\u003e")"},
      {"empty containers",
       Value::MakeObject({{"a", Value::MakeArray()}, {"b", Value::MakeObject()}}),
       R"({"a":[],"b":{}})"},
      {"escaped key", Value::MakeObject({{"a\"b", Value::Bool(true)}}), R"({"a\"b":true})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Write(r.value), r.want);
  }
}

}  // namespace
}  // namespace platform::json
