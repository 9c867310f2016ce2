#include "platform/json/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::json {
namespace {

struct ParseRow {
  std::string name;
  std::string input;
  std::string want;        // Write() of the parsed value when no error is expected
  std::string want_error;  // exact error text
};

TEST(JsonParseTest, ValuesAndErrors) {
  const std::vector<ParseRow> rows = {
      {"integer kept as text", "8888", "8888", ""},
      {"fraction kept as text", "1.0", "1.0", ""},
      {"exponent kept as text", "1E+2", "1E+2", ""},
      {"exponent beyond double refused by the reader", "1e400", "",
       "Number too big to be stored in double. (offset 0)"},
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
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Result<Value> v = Parse(r.input);
    if (!r.want_error.empty()) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().Text(), r.want_error);
      continue;
    }
    ASSERT_TRUE(v.ok()) << v.error().Text();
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
  EXPECT_FALSE(*v->Find("n") == *v->Find("s"));
}

TEST(JsonParseTest, DeepNestingFailsWithoutCrashing) {
  struct Row {
    std::string name;
    std::string input;
  };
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
  Value* cur = &root;
  for (int i = 0; i < 200000; ++i) {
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
  Value copy_of_leaf = *cur;
  root = Value();  // destroys the whole chain
  EXPECT_TRUE(root.is_null());
  EXPECT_EQ(Write(copy_of_leaf), "[1]");
}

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
