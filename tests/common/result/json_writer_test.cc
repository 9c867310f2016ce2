/*
 * Fixes the exact bytes AppendJson writes for records, numbers and strings, and the errors it
 * returns for values JSON cannot express. The same writer is then checked against EstimateJson,
 * which predicts the size of the text, and under several threads at once. Most cases go through
 * Json, which reports an unexpected error and hands back the text for comparison. IsJsonNumber is
 * tested last, on its own, for the number literals it accepts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/result/jsonWriter.h"
#include "tests/common/result/records.h"

namespace result {
namespace {

using platform::json::Value;
using testing::Act;
using testing::ActList;
using testing::ByConditions;
using testing::Empty;
using testing::Info;
using testing::Mixed;

// An error converts to true, so EXPECT_FALSE passes on success. After a failure the text written
// so far is still returned.
template <class T>
std::string Json(const T& v) {
  std::string out;
  platform::Error e = AppendJson(out, v);
  EXPECT_FALSE(e) << e.Text();
  return out;
}

// The values follow the declaration order of the fields. All thirteen differ, so two swapped keys
// cannot go unnoticed.
Act FullAct() {
  return Act{"1",      "s1",  "alice", "d",        "user", "login",
             "o1",     "obj", "od",    "10.0.0.1", "/x",   "2024-03-05 10:00:00",
             "payload"};
}

TEST(AppendJsonTest, Records) {
  struct Case {
    const char* name;
    std::function<std::string()> write;
    std::string want;
  };
  // Emptiness is written by kind: an empty list is [], an empty map {}, and an unset optional or
  // any is null.
  const Case cases[] = {
      {"empty record", [] { return Json(Empty{}); }, "{}"},
      {"all thirteen keys, empty values", [] { return Json(Act{}); },
       R"({"id":"","subjectId":"","subjectName":"","subjectDescription":"","subjectType":"",)"
       R"("subjectAction":"","objectId":"","objectName":"","objectDescription":"","ip":"",)"
       R"("requestUrl":"","executeDate":"","data":""})"},
      {"all thirteen keys, filled", [] { return Json(FullAct()); },
       R"({"id":"1","subjectId":"s1","subjectName":"alice","subjectDescription":"d",)"
       R"("subjectType":"user","subjectAction":"login","objectId":"o1","objectName":"obj",)"
       R"("objectDescription":"od","ip":"10.0.0.1","requestUrl":"/x",)"
       R"("executeDate":"2024-03-05 10:00:00","data":"payload"})"},
      {"empty list", [] { return Json(ActList{}); }, R"({"actions":[],"total":0})"},
      {"list of two",
       [] {
         ActList l;
         l.Data = {Act{}, FullAct()};
         l.Data[0].Id = "a";
         l.Total = -2;
         std::string s = Json(l);
         // Only the shape around the items matters here; items are checked above.
         return s.substr(0, 19) + "|" + s.substr(s.size() - 13);
       },
       R"({"actions":[{"id":"|],"total":-2})"},
      {"nested record, null any, empty list", [] { return Json(ByConditions{}); },
       R"({"data":{"total":0,"rows":null,"columns":[]},"msg":"","code":0,"msgId":""})"},
      {"any written as it is",
       [] {
         ByConditions b;
         b.Data.Total = 2;
         b.Data.Rows = Value::MakeArray({Value::String("r1"), Value::String("r<2>")});
         b.Data.Columns = {"c1", "c2"};
         b.Code = 7;
         return Json(b);
       },
       R"({"data":{"total":2,"rows":["r1","r\u003c2\u003e"],"columns":["c1","c2"]},)"
       R"("msg":"","code":7,"msgId":""})"},
      {"any of every shape, object members in document order",
       [] {
         Info i;
         // Numbers in a tree are kept as text and written unchanged: 1.50 keeps its last zero and
         // -0.5e+10 its exponent. Members stay in the order given, unlike the sorted keys of a
         // map.
         i.Rows = Value::MakeObject({{"z", Value::Number("1.50")},
                                     {"a", Value::Bool(false)},
                                     {"m", Value::Null()},
                                     {"n", Value::Number("-0.5e+10")},
                                     {"l", Value::MakeArray()},
                                     {"o", Value::MakeObject()},
                                     {"t", Value::Bool(true)}});
         return Json(i);
       },
       R"({"total":0,"rows":{"z":1.50,"a":false,"m":null,"n":-0.5e+10,"l":[],"o":{},"t":true},)"
       R"("columns":[]})"},
      {"every kind, zero values", [] { return Json(Mixed{}); },
       R"({"name":"","age":0,"named":{"name":"","age":0},"maybe":null,"count":null,"nums":[],)"
       R"("map":{},"flag":false,"i8":0,"u64":0,"f64":0,"f32":0,"dur":0,"any":null,)"
       R"("Untagged":"","Other":""})"},
      {"every kind, filled",
       [] {
         Mixed m;
         // The members of base appear directly in the outer object as name and age, whereas named
         // gets an object of its own.
         m.base = {"b", 3};
         m.named = {"n", -4};
         m.maybe = testing::Base{"m", 5};
         // A set optional holding 0 must print 0; only an unset one prints null.
         m.count = 0;
         m.nums = {1, -2, 2147483647};
         // Map keys come out sorted by their raw bytes, so <k> is first, then Alpha, alpha and
         // zeta. Sorting the escaped keys would differ, since a backslash comes after 'A'.
         m.map = {{"zeta", 1}, {"Alpha", 2}, {"alpha", 3}, {"<k>", 4}};
         m.flag = true;
         m.i8 = -128;
         m.u64 = 18446744073709551615u;
         m.f64 = 1.5;
         m.f32 = 0.1f;
         // Durations are written in nanoseconds: 1500 ms gives 1500000000.
         m.dur = std::chrono::milliseconds(1500);
         m.any = Value::String("x");
         // Has no key in the expected text: the value must not show up in the output.
         m.hidden = "secret";
         // Written because it is not empty; in the zero-value case above the key is left out
         // altogether.
         m.skipped = "shown";
         m.untagged = "u";
         m.other = "o";
         return Json(m);
       },
       R"({"name":"b","age":3,"named":{"name":"n","age":-4},"maybe":{"name":"m","age":5},)"
       R"("count":0,"nums":[1,-2,2147483647],"map":{"\u003ck\u003e":4,"Alpha":2,"alpha":3,)"
       R"("zeta":1},"flag":true,"i8":-128,"u64":18446744073709551615,"f64":1.5,"f32":0.1,)"
       R"("dur":1500000000,"any":"x","skipped":"shown","Untagged":"u","Other":"o"})"},
      {"top-level list of texts",
       [] {
         return Json(std::vector<std::string>{"a", "", "b"});
       },
       R"(["a","","b"])"},
      {"top-level empty optional", [] { return Json(std::optional<Act>{}); }, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.write(), c.want);
  }
}

TEST(AppendJsonTest, Numbers) {
  struct Case {
    double f64;
    const char* want;
  };
  // Plain decimals are used from 1e-6 up to just below 1e21, exponents outside that range: 1e20 is
  // written with all its zeros and 1e21 as 1e+21. A negative exponent has no padding zero, so 1e-7
  // and not 1e-07. Negative zero keeps its sign.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789e15, "1.23456789e+23"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-9, "-2.5e-9"},
      {1.5e-10, "1.5e-10"},
      {1e100, "1e+100"},
      {3.141592653589793, "3.141592653589793"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Json(c.f64), c.want);
  }
  EXPECT_EQ(Json(0.3f), "0.3");  // float32 shortest, not the double's expansion
  // The braces choose the integer type under test. An 8-bit value must print as a number, not as a
  // character, and the lowest int64 has no positive counterpart to print after a minus sign.
  EXPECT_EQ(Json(int16_t{-32768}), "-32768");
  EXPECT_EQ(Json(uint8_t{255}), "255");
  EXPECT_EQ(Json(int64_t{std::numeric_limits<int64_t>::min()}), "-9223372036854775808");
}

TEST(AppendJsonTest, Strings) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"lf cr tab", "\n\r\t", R"("\n\r\t")"},
      {"backspace and form feed", "\b\f", R"("\u0008\u000c")"},
      {"other control bytes", std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"del is not escaped", "\x7f", "\"\x7f\""},
      {"html", "<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"a<b", "a<b", R"("a\u003cb")"},
      {"line and paragraph separators", "x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
      {"neighbour of the separators", "\u2027\u202a", "\"\u2027\u202a\""},
      {"Chinese unescaped", "用户已存在", "\"用户已存在\""},
      {"four-byte character", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"lone high byte",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"truncated sequence at the end", "a\xc3", R"("a\ufffd")"},
      {"truncated three-byte sequence", "\xe4\xb8", R"("\ufffd\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"surrogate half", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"lone continuation byte", "\x80x", R"("\ufffdx")"},
      {"valid after invalid", "\xff\xe4\xb8\xad", "\"\\ufffd\xe4\xb8\xad\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Json(c.in), c.want);
    // The same bytes inside a record member.
    Act a;
    // Data is the record's last key, so the expected text can be compared with the end of the
    // output, without spelling out the twelve keys before it.
    a.Data = c.in;
    std::string rec = Json(a);
    std::string tail = ",\"data\":" + c.want + "}";
    // Keeps the subtraction below from wrapping around when the output is shorter than the tail.
    ASSERT_GE(rec.size(), tail.size());
    EXPECT_EQ(rec.substr(rec.size() - tail.size()), tail);
  }
}

TEST(AppendJsonTest, Failures) {
  struct Case {
    const char* name;
    std::function<platform::Error(std::string&)> write;
    const char* want;
  };
  // NaN and the infinities have no JSON form and fail for double and float alike. What out holds
  // after a failure is not checked, so these cases promise nothing about it.
  const Case cases[] = {
      {"NaN", [](std::string& o) { return AppendJson(o, std::nan("")); },
       "json: unsupported value: NaN"},
      {"+Inf", [](std::string& o) { return AppendJson(o, HUGE_VAL); },
       "json: unsupported value: +Inf"},
      {"-Inf float32",
       [](std::string& o) { return AppendJson(o, -std::numeric_limits<float>::infinity()); },
       "json: unsupported value: -Inf"},
      {"bad number text inside a record",
       [](std::string& o) {
         Info i;
         // The first element is valid and the second has a leading zero, so the error must come up
         // from inside an array within a record.
         i.Rows = Value::MakeArray({Value::Number("1"), Value::Number("01")});
         return AppendJson(o, i);
       },
       R"(json: invalid number literal "01")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    platform::Error e = c.write(out);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), c.want);
  }
}

// The estimate reserves the output once: it must not fall short of the text
// when nothing needs an escape (or the text is copied again as it grows), and
// it must follow the value's size rather than a fixed guess.
TEST(EstimateJsonTest, CoversTheTextWithoutEscapes) {
  // One hundred items whose ids have one or two digits; none of the texts needs an escape, which
  // the lower bound relies on.
  ActList many;
  for (int i = 0; i < 100; ++i) {
    many.Data.push_back(FullAct());
    many.Data.back().Id = std::to_string(i);
  }
  many.Total = -100;
  Mixed filled;
  // Spelled as a subtraction because the literal 9223372036854775808 does not fit the signed type;
  // the list of numbers below does the same for 32 bits.
  filled.base = {"b", -9223372036854775807 - 1};
  filled.maybe = testing::Base{"m", 5};
  filled.count = 1;
  filled.nums = {-2147483647 - 1, 0, 1};
  // Lies just above the limit for exponents in size, so it is written out with its leading zeros,
  // which is longer than the exponent form.
  filled.f64 = -1.2345678901234567e-6;
  filled.f32 = -3.4028235e38f;
  filled.u64 = 18446744073709551615u;
  filled.untagged = std::string(300, 'u');
  struct Case {
    const char* name;
    const platform::binding::TypeInfo& type;
    const void* value;
    size_t slack;  // how far above the text the estimate may be
  };
  // Named variables, because the cases keep plain pointers to them and need them alive until the
  // loop ends.
  const Act full = FullAct();
  const Act empty{};
  const ActList none{};
  // Slack is tight where the members are texts: 2 bytes for one record and 130 for a hundred of
  // them, little more than one byte each. Mixed gets 400, as numbers differ widely in their
  // length.
  const Case cases[] = {
      {"empty record", platform::binding::TypeOf<Act>(), &empty, 2},
      {"filled record", platform::binding::TypeOf<Act>(), &full, 2},
      {"empty list", platform::binding::TypeOf<ActList>(), &none, 24},
      {"a hundred records", platform::binding::TypeOf<ActList>(), &many, 130},
      {"every kind but maps and trees", platform::binding::TypeOf<Mixed>(), &filled, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    ASSERT_FALSE(AppendJson(out, c.type, c.value));
    const size_t estimate = EstimateJson(c.type, c.value);
    EXPECT_GE(estimate, out.size());
    EXPECT_LE(estimate, out.size() + c.slack);
  }
}

// Records of several types written from several threads at once, more types
// than a thread keeps at hand, give the bytes one thread alone gives.
TEST(AppendJsonTest, SameBytesFromManyThreads) {
  ActList list;
  list.Data = {FullAct(), Act{}};
  list.Total = 2;
  Mixed mixed;
  mixed.base = {"b", 1};
  mixed.maybe = testing::Base{"m", 2};
  ByConditions by;
  by.Msg = "m<>";
  // Seven record types in one string, so each round moves through all of them. The captured
  // records are only read, which lets the threads share them without a lock.
  const auto all = [&] {
    return Json(list) + Json(FullAct()) + Json(mixed) + Json(by) + Json(Empty{}) + Json(Info{}) +
           Json(testing::Base{"x", 3});
  };
  // Computed before the first thread starts, so the reference text comes from one thread working
  // alone.
  const std::string want = all();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Threads only count mismatches, over 4 * 200 = 800 rounds in all, and the main thread
        // judges the sum.
        if (all() != want) ++wrong;
      }
    });
  }
  // Joined before the counter is read and before the shared locals go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(IsJsonNumberTest, Literals) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The whole text must be one literal, so "1 " fails for its trailing blank. A leading zero may
  // stand only alone before the point or exponent, a point or an exponent needs digits after it,
  // and a plus sign is accepted in the exponent but not in front.
  const Case cases[] = {
      {"0", true},     {"-0", true},   {"12", true},   {"1.5", true},    {"-1.5e10", true},
      {"1E+2", true},  {"1e-2", true}, {"", false},    {"-", false},     {"01", false},
      {"1.", false},   {".5", false},  {"1e", false},  {"1e+", false},   {"+1", false},
      {"0x10", false}, {"1 ", false},  {"NaN", false}, {"1.5.2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsJsonNumber(c.text), c.ok);
  }
}

}  // namespace
}  // namespace result
