// Binding rules end to end: small described records, one table of rows per
// concern, each row stating the input, the expected error text and the
// resulting record.
#include "platform/binding/bind.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/reader.h"
#include "tests/platform/binding/dump.h"

namespace platform::binding {
namespace {

using testing::Dump;

// Feeds tables of small JSON inputs through Bind and compares the error text and a dump of the
// resulting record. A test passes Row entries to RunRows together with a record type, whose
// Describe lists the fields and the tags that govern keys, presence, defaults, options and ranges.
// RunRows binds an input twice, from the full tree and from one reduced to the keys NeedsOf
// reports, and expects the same outcome. The last tests examine those key sets directly.
// Environment variables are read once per process, so a test must set them before its first
// binding.
struct Row {
  std::string name;
  // Decides which tag of a field applies. The JSON body and the configuration both use the json
  // tag but spell keys differently; path, form and header each have a tag of their own.
  Binder binder;
  std::string input;       // JSON text of the value tree
  std::string want_error;  // exact text; "" for success
  std::string want;        // Dump() of the record afterwards; "" to skip
};

// The record type needs a default constructor, a static Describe and a Dump that can print it. A
// failed ASSERT leaves only this function, so the remaining rows of the table are skipped while
// the calling test goes on.
template <class T>
void RunRows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    // Failures below carry the row's name, since the line number alone is the same for the whole
    // table.
    SCOPED_TRACE(r.name);
    Result<json::Value> root = json::Parse(r.input);
    ASSERT_TRUE(root.ok()) << root.error().Text();
    T record;
    Error err = Bind(r.binder, *root, record);
    // A successful binding has an empty error text, so a row with "" here demands success.
    EXPECT_EQ(err.Text(), r.want_error);
    // The dump is compared after failures as well, which is how rows show the fields that were
    // bound before the error.
    if (!r.want.empty()) {
      EXPECT_EQ(Dump(record), r.want);
    }
    // Keeping only what the record's fields can read binds the same.
    const SourceNeeds& needs = NeedsOf(r.binder, T::Describe());
    // The callback tells the parser how much to keep of the value under a key, so unread parts
    // never enter this second tree.
    Result<json::Value> pruned =
        json::Parse(r.input, [&](std::string_view key) { return needs.ForKey(key); });
    ASSERT_TRUE(pruned.ok()) << pruned.error().Text();
    // A fresh record is needed: the first one already holds values, which would hide a field the
    // pruned tree fails to set.
    T again;
    EXPECT_EQ(Bind(r.binder, *pruned, again).Text(), r.want_error) << "pruned";
    // Compared with the first binding and not with the expected text, so rows that leave the dump
    // empty are covered too.
    EXPECT_EQ(Dump(again), Dump(record)) << "pruned";
    // A source no field reads is not walked at all when a request is bound:
    // binding it must neither fail nor change the record.
    if (!needs.reads) {
      // Catches a table row that expects an error from a binder that reads none of the record's
      // fields. The path binder on a record with json tags alone is such a case.
      EXPECT_EQ(r.want_error, "") << "a source no field reads";
      EXPECT_EQ(Dump(record), Dump(T())) << "a source no field reads";
    }
  }
}

// Puts the same tag text under all four tag names, so that one record can be used with each
// binder.
Tags AllKeys(const std::string& tag) {
  return {{"json", tag}, {"path", tag}, {"form", tag}, {"header", tag}};
}

// ---- records -----------------------------------------------------------------

struct Scalars {
  bool B = false;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  // On platforms where int64_t is long, long long is a distinct type of the same width, so it gets
  // a field of its own. The same holds for the unsigned pair below.
  long long I = 0;
  uint8_t U8 = 0;
  uint64_t U64 = 0;
  unsigned long long U = 0;
  float F32 = 0;
  double F64 = 0;
  // The starting text makes an untouched field visible: an absent or null value leaves "keep",
  // while an empty text replaces it.
  std::string S = "keep";
  Duration D{0};
  // The function-local static is built on the first call, safely even when threads race for it,
  // and the returned reference stays valid until the program ends. The other records here follow
  // the same pattern.
  static const RecordInfo& Describe() {
    static const RecordInfo info{"Scalars",
                                 {Field<&Scalars::B>("B", AllKeys("b,optional")),
                                  Field<&Scalars::I8>("I8", AllKeys("i8,optional")),
                                  Field<&Scalars::I16>("I16", AllKeys("i16,optional")),
                                  Field<&Scalars::I32>("I32", AllKeys("i32,optional")),
                                  Field<&Scalars::I64>("I64", AllKeys("i64,optional")),
                                  Field<&Scalars::I>("I", AllKeys("i,optional")),
                                  Field<&Scalars::U8>("U8", AllKeys("u8,optional")),
                                  Field<&Scalars::U64>("U64", AllKeys("u64,optional")),
                                  Field<&Scalars::U>("U", AllKeys("u,optional")),
                                  Field<&Scalars::F32>("F32", AllKeys("f32,optional")),
                                  Field<&Scalars::F64>("F64", AllKeys("f64,optional")),
                                  Field<&Scalars::S>("S", AllKeys("s,optional")),
                                  Field<&Scalars::D>("D", AllKeys("d,optional"))}};
    return info;
  }
};

// The dump of a Scalars that no binding has touched, used where a row must leave the record as it
// was.
const char* kZero =
    R"({B:false I8:0 I16:0 I32:0 I64:0 I:0 U8:0 U64:0 U:0 F32:0 F64:0 S:"keep" D:0ns})";

// A list as root gives a different error from a number, text, boolean or null. An empty object
// succeeds because each field of Scalars is optional.
TEST(BindTest, RootMustBeAnObject) {
  RunRows<Scalars>({
      {"list root", Binder::kJsonBody, "[1]", "type mismatch", kZero},
      {"empty list root", Binder::kConfig, "[]", "type mismatch", kZero},
      {"number root", Binder::kJsonBody, "5", "unsupported type on setting field value", kZero},
      {"text root", Binder::kJsonBody, R"("x")", "unsupported type on setting field value", kZero},
      {"boolean root", Binder::kPath, "true", "unsupported type on setting field value", kZero},
      {"null root", Binder::kConfig, "null", "unsupported type on setting field value", kZero},
      {"empty object", Binder::kJsonBody, "{}", "", kZero},
  });
}

TEST(BindTest, TypedValues) {
  // Two kinds of overflow show in the messages. 300 is a valid 64-bit integer that does not fit
  // int8, so the message names int8; 9223372036854775808 already fails the 64-bit parse and gets
  // the strconv wording. A float too small for a double, 1e-400, becomes 0 without an error.
  // Numbers beyond double are harmless under keys that no field reads.
  RunRows<Scalars>({
      {"all kinds", Binder::kJsonBody,
       R"({"b":true,"i8":-128,"i16":300,"i32":-5,"i64":9223372036854775807,"i":-1,"u8":255,)"
       R"("u64":18446744073709551615,"u":7,"f32":1.5,"f64":-0.25,"s":"","d":"1.5s"})",
       "",
       R"({B:true I8:-128 I16:300 I32:-5 I64:9223372036854775807 I:-1 U8:255 )"
       R"(U64:18446744073709551615 U:7 F32:1.5 F64:-0.25 S:"" D:1500000000ns})"},
      {"1.0 into an integer", Binder::kJsonBody, R"({"i64":1.0})",
       R"(strconv.ParseInt: parsing "1.0": invalid syntax)", ""},
      {"exponent into an integer", Binder::kJsonBody, R"({"i":1e2})",
       R"(strconv.ParseInt: parsing "1e2": invalid syntax)", ""},
      {"300 into int8", Binder::kJsonBody, R"({"i8":300})",
       R"(parsing "300" as int8: value out of range)", ""},
      {"-129 into int8", Binder::kJsonBody, R"({"i8":-129})",
       R"(parsing "-129" as int8: value out of range)", ""},
      {"70000 into int16", Binder::kJsonBody, R"({"i16":70000})",
       R"(parsing "70000" as int16: value out of range)", ""},
      {"256 into uint8", Binder::kJsonBody, R"({"u8":256})",
       R"(parsing "256" as uint8: value out of range)", ""},
      {"negative into unsigned", Binder::kJsonBody, R"({"u64":-1})",
       R"(strconv.ParseUint: parsing "-1": invalid syntax)", ""},
      {"beyond int64", Binder::kJsonBody, R"({"i64":9223372036854775808})",
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)", ""},
      {"beyond uint64", Binder::kJsonBody, R"({"u":18446744073709551616})",
       R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)", ""},
      {"beyond float32", Binder::kJsonBody, R"({"f32":1e39})",
       R"(parsing "1e39" as float32: value out of range)", ""},
      {"large float64", Binder::kJsonBody, R"({"f64":1e39})", "", ""},
      {"beyond double into an integer", Binder::kJsonBody, R"({"i64":1e400})",
       R"(strconv.ParseInt: parsing "1e400": invalid syntax)", ""},
      {"beyond double into float64", Binder::kJsonBody, R"({"f64":1e400})",
       R"(strconv.ParseFloat: parsing "1e400": value out of range)", ""},
      {"beyond double into float32", Binder::kJsonBody, R"({"f32":-1E+400})",
       R"(strconv.ParseFloat: parsing "-1E+400": value out of range)", ""},
      {"below double into float64", Binder::kJsonBody, R"({"f64":1e-400})", "", kZero},
      {"400 digits into an integer", Binder::kJsonBody, "{\"i\":" + std::string(400, '9') + "}",
       "strconv.ParseInt: parsing \"" + std::string(400, '9') + "\": value out of range", ""},
      {"beyond double under a key no field reads", Binder::kJsonBody,
       R"({"x":1e400,"y":[-2E999],"s":"t"})", "",
       R"({B:false I8:0 I16:0 I32:0 I64:0 I:0 U8:0 U64:0 U:0 F32:0 F64:0 S:"t" D:0ns})"},
      {"beyond double under an unknown configuration key", Binder::kConfig, R"({"Extra":1e400})",
       "", kZero},
      {"number into text", Binder::kJsonBody, R"({"s":5})",
       R"(type mismatch for field "s", expect "string", actual "string")", kZero},
      {"number into boolean", Binder::kJsonBody, R"({"b":1})",
       R"(type mismatch for field "b", expect "bool", actual "bool")", ""},
      {"text into integer", Binder::kJsonBody, R"({"i64":"5"})", R"(type mismatch for field "i64")",
       ""},
      {"text into boolean", Binder::kJsonBody, R"({"b":"true"})", R"(type mismatch for field "b")",
       ""},
      {"boolean into text", Binder::kJsonBody, R"({"s":true})", R"(type mismatch for field "s")",
       ""},
      {"boolean into integer", Binder::kJsonBody, R"({"i":false})",
       R"(type mismatch for field "i")", ""},
      {"list into text", Binder::kJsonBody, R"({"s":["a"]})", R"(type mismatch for field "s")", ""},
      {"object into integer", Binder::kJsonBody, R"({"i":{}})", R"(type mismatch for field "i")",
       ""},
      {"null into optional keeps the value", Binder::kJsonBody, R"({"s":null})", "", kZero},
      {"duration from a number is nanoseconds", Binder::kJsonBody, R"({"d":10})", "",
       R"({B:false I8:0 I16:0 I32:0 I64:0 I:0 U8:0 U64:0 U:0 F32:0 F64:0 S:"keep" D:10ns})"},
      {"duration text", Binder::kConfig, R"({"d":"2h45m"})", "",
       R"({B:false I8:0 I16:0 I32:0 I64:0 I:0 U8:0 U64:0 U:0 F32:0 F64:0 S:"keep" D:9900000000000ns})"},
      {"bad duration text", Binder::kJsonBody, R"({"d":"abc"})", R"(time: invalid duration "abc")",
       ""},
      {"boolean into duration", Binder::kJsonBody, R"({"d":true})",
       R"(type mismatch for field "d")", ""},
      {"first error wins, earlier fields kept", Binder::kJsonBody, R"({"b":true,"i8":300,"s":"x"})",
       R"(parsing "300" as int8: value out of range)",
       R"({B:true I8:0 I16:0 I32:0 I64:0 I:0 U8:0 U64:0 U:0 F32:0 F64:0 S:"keep" D:0ns})"},
  });
}

// Path, form and header values are texts that are parsed into the field's type, so "+5" gives 5.
// Booleans accept "1", "TRUE" and "False" but not "yes" or "t". A duration must be a bare integer
// of nanoseconds: "100" works and "1s" does not. A number in the tree is taken by its source text,
// so 12.50 keeps its last zero in a text field.
TEST(BindTest, TextValues) {
  // Builds the dump in which only the boolean may differ from the starting state.
  auto with_b = [](const char* b) {
    return std::string("{B:") + b +
           R"( I8:0 I16:0 I32:0 I64:0 I:0 U8:0 U64:0 U:0 F32:0 F64:0 S:"keep" D:0ns})";
  };
  RunRows<Scalars>({
      {"TRUE", Binder::kPath, R"({"b":"TRUE"})", "", with_b("true")},
      {"1", Binder::kPath, R"({"b":"1"})", "", with_b("true")},
      {"False", Binder::kForm, R"({"b":"False"})", "", with_b("false")},
      {"yes", Binder::kPath, R"({"b":"yes"})", "type mismatch", with_b("false")},
      {"t is not a boolean here", Binder::kPath, R"({"b":"t"})", "type mismatch", ""},
      {"integers from text", Binder::kForm,
       R"({"i64":"+5","i8":"-3","u":"8","f64":"2.5","d":"100"})", "",
       R"({B:false I8:-3 I16:0 I32:0 I64:5 I:0 U8:0 U64:0 U:8 F32:0 F64:2.5 S:"keep" D:100ns})"},
      {"number taken as its text", Binder::kPath, R"({"s":12.50,"i":7})", "",
       R"({B:false I8:0 I16:0 I32:0 I64:0 I:7 U8:0 U64:0 U:0 F32:0 F64:0 S:"12.50" D:0ns})"},
      {"300 into int8", Binder::kPath, R"({"i8":"300"})",
       R"(parsing "300" as int8: value out of range)", ""},
      {"not a number", Binder::kPath, R"({"i32":"abc"})",
       R"(strconv.ParseInt: parsing "abc": invalid syntax)", ""},
      {"float32 overflow", Binder::kPath, R"({"f32":"1e39"})",
       R"(parsing "1e39" as float32: value out of range)", ""},
      {"duration text is not a duration here", Binder::kPath, R"({"d":"1s"})",
       R"(strconv.ParseInt: parsing "1s": invalid syntax)", ""},
      {"list value", Binder::kHeader, R"({"S":["a","b"]})",
       "the value in map is not string, but slice", ""},
      {"boolean value", Binder::kPath, R"({"s":true})", "the value in map is not string, but bool",
       ""},
      {"object value", Binder::kForm, R"({"s":{}})", "the value in map is not string, but map", ""},
      {"empty text into a text", Binder::kPath, R"({"s":""})", "",
       R"({B:false I8:0 I16:0 I32:0 I64:0 I:0 U8:0 U64:0 U:0 F32:0 F64:0 S:"" D:0ns})"},
  });
}

// Neither field is optional or has a default, so both must be given. One key is lower case and the
// other capitalised, which brings out how the binders treat case.
struct Required {
  std::string Name;
  int64_t Port = 0;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"Required",
                                 {Field<&Required::Name>("Name", {{"json", "name"}}),
                                  Field<&Required::Port>("Port", {{"json", "Port"}})}};
    return info;
  }
};

// An absent field and a null one fail with different messages, while an empty text counts as
// given. The body wants the key exactly as tagged, so "port" does not satisfy "Port". The
// configuration looks for the lower-cased key, yet its error still says "Port". Fields are bound
// in order: when the second is missing, the first already holds "a".
TEST(BindTest, PresenceAndNull) {
  RunRows<Required>({
      {"both present", Binder::kJsonBody, R"({"name":"a","Port":8888})", "",
       R"({Name:"a" Port:8888})"},
      {"empty text accepted", Binder::kJsonBody, R"({"name":"","Port":1})", "",
       R"({Name:"" Port:1})"},
      {"first missing reported first", Binder::kJsonBody, "{}", R"(field "name" is not set)", ""},
      {"second missing", Binder::kJsonBody, R"({"name":"a"})", R"(field "Port" is not set)",
       R"({Name:"a" Port:0})"},
      {"null for a required field", Binder::kJsonBody, R"({"name":null,"Port":1})",
       R"(field "name" mustn't be nil)", ""},
      {"json body keys are exact", Binder::kJsonBody, R"({"name":"a","port":1})",
       R"(field "Port" is not set)", ""},
      {"config looks keys up lower-cased", Binder::kConfig, R"({"name":"a","port":8888})", "",
       R"({Name:"a" Port:8888})"},
      {"config names the field as declared", Binder::kConfig, R"({"name":"a"})",
       R"(field "Port" is not set)", ""},
      {"config: quoted number is a mismatch", Binder::kConfig, R"({"name":"a","port":"8888"})",
       R"(type mismatch for field "Port")", ""},
      {"other binder key: field skipped", Binder::kPath, R"({})", "", R"({Name:"" Port:0})"},
  });
}

// Carries one option list or range per field, in the different notations a tag allows: bars or
// brackets for options, and round or square brackets for exclusive or inclusive bounds.
struct Choices {
  std::string Mode;
  int64_t Level = 0;
  bool Flag = false;
  // Its options are written "a | b". The split at the bar does not trim, so the allowed values are
  // "a" followed by a blank and "b" preceded by one.
  std::string Spaced;
  int64_t Cpu = 0;
  double Ratio = 0;
  double Low = 0;
  // A range on a text field can never be met: a given value is refused even if it reads like a
  // number inside the range, and only leaving the field out succeeds.
  std::string Ranged;
  static const RecordInfo& Describe() {
    static const RecordInfo info{
        "Choices",
        {Field<&Choices::Mode>("Mode", AllKeys("mode,default=pro,options=dev|test|rt|pre|pro")),
         Field<&Choices::Level>("Level", AllKeys("level,optional,options=[1,2,3]")),
         Field<&Choices::Flag>("Flag", AllKeys("flag,optional,options=true")),
         Field<&Choices::Spaced>("Spaced", AllKeys("spaced,optional,options=a | b")),
         Field<&Choices::Cpu>("Cpu", AllKeys("cpu,default=900,range=[0:1000]")),
         Field<&Choices::Ratio>("Ratio", AllKeys("ratio,optional,range=(0:1000]")),
         Field<&Choices::Low>("Low", AllKeys("low,optional,range=[:10]")),
         Field<&Choices::Ranged>("Ranged", AllKeys("ranged,optional,range=[0:1]"))}};
    return info;
  }
};

// The range [5:5) contains no number, and the tag itself is rejected. Mode comes first so that the
// dump can show how far the binding got.
struct BrokenRange {
  std::string Mode;
  int64_t Broken = 0;
  static const RecordInfo& Describe() {
    static const RecordInfo info{
        "BrokenRange",
        {Field<&BrokenRange::Mode>("Mode", {{"json", "mode"}}),
         Field<&BrokenRange::Broken>("Broken", {{"json", "broken,optional,range=[5:5)"}})}};
    return info;
  }
};

// Options are compared as text: 2 is allowed and 2.0 is not, although the numbers are equal. The
// range is tested before the integer is parsed, so 1000.5 for the integer field reports the range
// and not bad integer syntax. Path binding words its option error differently and names the field
// in it.
TEST(BindTest, OptionsAndRanges) {
  const char* defaults =
      R"({Mode:"pro" Level:0 Flag:false Spaced:"" Cpu:900 Ratio:0 Low:0 Ranged:""})";
  RunRows<Choices>({
      {"defaults", Binder::kJsonBody, "{}", "", defaults},
      {"allowed text", Binder::kJsonBody, R"({"mode":"dev"})", "",
       R"({Mode:"dev" Level:0 Flag:false Spaced:"" Cpu:900 Ratio:0 Low:0 Ranged:""})"},
      {"text not in options", Binder::kConfig, R"({"mode":"prod"})",
       R"(error: value "prod" is not defined in options "[dev test rt pre pro]")", ""},
      {"options are case-sensitive", Binder::kJsonBody, R"({"mode":"Dev"})",
       R"(error: value "Dev" is not defined in options "[dev test rt pre pro]")", ""},
      {"number in options", Binder::kJsonBody, R"({"level":2})", "", ""},
      {"number not in options", Binder::kJsonBody, R"({"level":4})",
       R"(error: value "4" is not defined in options "[1 2 3]")", ""},
      {"number compared as text", Binder::kJsonBody, R"({"level":2.0})",
       R"(error: value "2.0" is not defined in options "[1 2 3]")", ""},
      {"boolean in options", Binder::kJsonBody, R"({"flag":true})", "", ""},
      {"boolean not in options", Binder::kJsonBody, R"({"flag":false})",
       R"(error: value "false" is not defined in options "[true]")", ""},
      {"blanks around | are kept", Binder::kJsonBody, R"({"spaced":"a"})",
       R"(error: value "a" is not defined in options "[a   b]")", ""},
      {"entry with its blank", Binder::kJsonBody, R"({"spaced":"a "})", "", ""},
      {"text binding options", Binder::kPath, R"({"mode":"You"})",
       R"(value "You" for field "mode" is not defined in options "[dev test rt pre pro]")", ""},
      {"range lower bound inclusive", Binder::kJsonBody, R"({"cpu":0})", "", ""},
      {"range upper bound inclusive", Binder::kJsonBody, R"({"cpu":1000})", "", ""},
      {"just above the range", Binder::kJsonBody, R"({"cpu":1000.5})", "wrong number range setting",
       ""},
      {"range before integer parsing", Binder::kConfig, R"({"cpu":1200})",
       "wrong number range setting", ""},
      {"exclusive lower bound", Binder::kJsonBody, R"({"ratio":0})", "wrong number range setting",
       ""},
      {"inside exclusive bound", Binder::kJsonBody, R"({"ratio":0.001})", "", ""},
      {"no lower bound", Binder::kJsonBody, R"({"low":-1e300})", "", ""},
      {"above open lower range", Binder::kJsonBody, R"({"low":10.01})",
       "wrong number range setting", ""},
      {"range on a text field", Binder::kJsonBody, R"({"ranged":"0.5"})",
       "wrong number range setting", ""},
      {"range on a text field, text binding", Binder::kPath, R"({"ranged":"0.5"})",
       "wrong number range setting", ""},
      {"range in text binding", Binder::kPath, R"({"cpu":"1001"})", "wrong number range setting",
       ""},
      {"range in text binding, inside", Binder::kPath, R"({"cpu":"1000","ratio":"3"})", "",
       R"({Mode:"pro" Level:0 Flag:false Spaced:"" Cpu:1000 Ratio:3 Low:0 Ranged:""})"},
  });
  // The bad range surfaces when the binding reaches its field, whether or not the input has a
  // value for it. Mode is already set to "rt" by then.
  RunRows<BrokenRange>({
      {"malformed range fails when reached", Binder::kJsonBody, R"({"mode":"rt","broken":5})",
       "wrong number range setting", R"({Mode:"rt" Broken:0})"},
      {"even when the field is absent", Binder::kJsonBody, R"({"mode":"rt"})",
       "wrong number range setting", R"({Mode:"rt" Broken:0})"},
  });
}

// Both fields have tag defaults that differ from their initial values. A dump with an empty host
// and port 0 therefore means the record was left alone, and "h" with 9101 means it was bound.
struct Node {
  std::string Host;
  int64_t Port = 0;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"Node",
                                 {Field<&Node::Host>("Host", AllKeys("host,default=h")),
                                  Field<&Node::Port>("Port", AllKeys("port,default=9101"))}};
    return info;
  }
};

// Its single field is required, so a record containing it cannot be completed from an empty input.
struct MustNode {
  std::string Host;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"MustNode", {Field<&MustNode::Host>("Host", {{"json", "host"}})}};
    return info;
  }
};

// Holds the same record in three ways: marked optional, without a mark, and as a std::optional
// that can stay empty.
struct Sections {
  Node Opt;
  Node Plain;
  std::optional<Node> Ref;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"Sections",
                                 {Field<&Sections::Opt>("Opt", {{"json", "opt,optional"}}),
                                  Field<&Sections::Plain>("Plain", {{"json", "plain"}}),
                                  Field<&Sections::Ref>("Ref", {{"json", "ref,optional"}})}};
    return info;
  }
};

// The counterpart of Sections: a section whose own field is required and which is not optional
// itself.
struct RequiredSection {
  MustNode Must;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"RequiredSection",
                                 {Field<&RequiredSection::Must>("Must", {{"json", "Must"}})}};
    return info;
  }
};

// An absent section marked optional is skipped, so its defaults do not apply, but an empty object
// for it does bring them in. The unmarked section is filled with defaults even when absent, since
// Node needs no input. Null acts like absence for the optional sections and is an error for the
// unmarked one.
TEST(BindTest, Sections) {
  RunRows<Sections>({
      {"absent optional keeps zero, plain takes defaults", Binder::kJsonBody, "{}", "",
       R"({Opt:{Host:"" Port:0} Plain:{Host:"h" Port:9101} Ref:nil})"},
      {"empty optional takes defaults", Binder::kJsonBody, R"({"opt":{},"ref":{}})", "",
       R"({Opt:{Host:"h" Port:9101} Plain:{Host:"h" Port:9101} Ref:&{Host:"h" Port:9101}})"},
      {"values given", Binder::kJsonBody, R"({"plain":{"host":"x","port":1},"ref":{"port":2}})", "",
       R"({Opt:{Host:"" Port:0} Plain:{Host:"x" Port:1} Ref:&{Host:"h" Port:2}})"},
      {"null optional section", Binder::kJsonBody, R"({"opt":null,"ref":null})", "",
       R"({Opt:{Host:"" Port:0} Plain:{Host:"h" Port:9101} Ref:nil})"},
      {"null required section", Binder::kJsonBody, R"({"plain":null})",
       R"(field "plain" mustn't be nil)", ""},
      {"number for a record", Binder::kJsonBody, R"({"opt":5})",
       R"(type mismatch for field "opt", expect "struct", actual "Node")", ""},
      {"text for a record", Binder::kJsonBody, R"({"opt":"x"})", R"(type mismatch for field "opt")",
       ""},
      {"list for a record", Binder::kJsonBody, R"({"opt":[]})", R"(type mismatch for field "opt")",
       ""},
      {"nested full name", Binder::kJsonBody, R"({"opt":{"port":"1"}})",
       R"(type mismatch for field "opt.port")", ""},
      {"dotted key reaches into objects", Binder::kJsonBody, R"({"plain":{"host":"x"}})", "",
       R"({Opt:{Host:"" Port:0} Plain:{Host:"x" Port:9101} Ref:nil})"},
  });
  // The wording depends on where the gap is. Without the section the section itself is reported;
  // with an empty one the missing field is named by its full path, "Must.host".
  RunRows<RequiredSection>({
      {"required record absent", Binder::kJsonBody, "{}", R"("Must" is not set)", ""},
      {"required record empty", Binder::kJsonBody, R"({"Must":{}})",
       R"(field "Must.host" is not set)", ""},
      {"required record given", Binder::kJsonBody, R"({"Must":{"host":"a"}})", "",
       R"({Must:{Host:"a"}})"},
  });
}

// Deep has the same dotted key for body and path, which treat the dots differently. Flat has an
// empty piece between two dots.
struct Dotted {
  std::string Deep;
  std::string Flat;
  static const RecordInfo& Describe() {
    static const RecordInfo info{
        "Dotted",
        {Field<&Dotted::Deep>("Deep", {{"json", "a.b.c,optional"}, {"path", "a.b.c,optional"}}),
         Field<&Dotted::Flat>("Flat", {{"json", "x..y,optional"}})}};
    return info;
  }
};

TEST(BindTest, KeyLookup) {
  RunRows<Dotted>({
      {"dotted walk", Binder::kJsonBody, R"({"a":{"b":{"c":"v"}},"x":{"y":"w"}})", "",
       R"({Deep:"v" Flat:"w"})"},
      {"a piece names a non-object", Binder::kJsonBody, R"({"a":{"b":"s"}})", "",
       R"({Deep:"" Flat:""})"},
      {"dotted key is not one key", Binder::kJsonBody, R"({"a.b.c":"v"})", "",
       R"({Deep:"" Flat:""})"},
      {"opaque keys take the dotted key whole", Binder::kPath, R"({"a.b.c":"v"})", "",
       R"({Deep:"v" Flat:""})"},
      {"opaque keys do not walk", Binder::kPath, R"({"a":{"b":{"c":"v"}}})", "",
       R"({Deep:"" Flat:""})"},
  });
}

// One required and one optional member, which is what the optional embedding below needs to tell a
// partial record from a complete one.
struct Base {
  std::string Id;
  std::string Data;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"Base",
                                 {Field<&Base::Id>("Id", {{"json", "id"}}),
                                  Field<&Base::Data>("Data", {{"json", "data,optional"}})}};
    return info;
  }
};

// The embedded record's members are looked up beside Extra in the same object; an object under the
// key "Base" is not consulted.
struct WithBase {
  Base B;
  std::string Extra;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"WithBase",
                                 {Embedded<&WithBase::B>("Base"),
                                  Field<&WithBase::Extra>("Extra", {{"json", "extra,optional"}})}};
    return info;
  }
};

// The tag ",optional" has no key before the comma. It gives the embedded record an option without
// turning it into a nested value.
struct WithOptionalBase {
  std::optional<Base> B;
  std::string Extra;
  static const RecordInfo& Describe() {
    static const RecordInfo info{
        "WithOptionalBase",
        {Embedded<&WithOptionalBase::B>("Base", {{"json", ",optional"}}),
         Field<&WithOptionalBase::Extra>("Extra", {{"json", "extra,optional"}})}};
    return info;
  }
};

TEST(BindTest, EmbeddedFields) {
  RunRows<WithBase>({
      {"members at the top level", Binder::kJsonBody, R"({"id":"a","extra":"e"})", "",
       R"({Base:{Id:"a" Data:""} Extra:"e"})"},
      {"missing embedded member", Binder::kJsonBody, R"({"extra":"e"})", R"(field "id" is not set)",
       ""},
      {"nested object is not the embedded record", Binder::kJsonBody, R"({"Base":{"id":"a"}})",
       R"(field "id" is not set)", ""},
  });
  // An optional embedded record is all or nothing with regard to its required members. With none
  // of its members the result is nil, with id it is created, and with data alone the binding fails
  // instead of dropping the value.
  RunRows<WithOptionalBase>({
      {"none of its members", Binder::kJsonBody, R"({"extra":"e"})", "", R"({Base:nil Extra:"e"})"},
      {"every required member", Binder::kJsonBody, R"({"id":"a"})", "",
       R"({Base:&{Id:"a" Data:""} Extra:""})"},
      {"only an optional member", Binder::kJsonBody, R"({"data":"d"})",
       R"("Base" is not fully set)", ""},
  });
}

// CertKeyFile is tagged optional=CertFile, which ties the two together: they may both be missing
// or both be given, but not one alone.
struct EtcdConf {
  std::vector<std::string> Hosts;
  std::string Key;
  std::string User;
  std::string CertFile;
  std::string CertKeyFile;
  static const RecordInfo& Describe() {
    static const RecordInfo info{
        "EtcdConf",
        {Field<&EtcdConf::Hosts>("Hosts", {{"json", "Hosts"}}),
         Field<&EtcdConf::Key>("Key", {{"json", "Key"}}),
         Field<&EtcdConf::User>("User", {{"json", "User,optional"}}),
         Field<&EtcdConf::CertFile>("CertFile", {{"json", "CertFile,optional"}}),
         Field<&EtcdConf::CertKeyFile>("CertKeyFile",
                                       {{"json", "CertKeyFile,optional=CertFile"}})}};
    return info;
  }
};

// The inherit option lets the Etcd section be completed from a section of the same key further out
// in the input.
struct RpcConf {
  EtcdConf Etcd;
  std::string Target;
  static const RecordInfo& Describe() {
    static const RecordInfo info{
        "RpcConf",
        {Field<&RpcConf::Etcd>("Etcd", {{"json", "Etcd,optional,inherit"}}),
         Field<&RpcConf::Target>("Target", {{"json", "Target,optional"}})}};
    return info;
  }
};

// Gives RpcConf an enclosing level, from which its Etcd section can inherit.
struct RootConf {
  RpcConf ActionRpc;
  static const RecordInfo& Describe() {
    static const RecordInfo info{
        "RootConf", {Field<&RootConf::ActionRpc>("ActionRpc", {{"json", "ActionRpc"}})}};
    return info;
  }
};

// In the merging row the inner section has only the key "own", while the outer one has hosts, the
// key "top" and the user "u". The result takes hosts and user from outside and keeps "own". A
// section present inside is checked even if nothing is found outside: missing hosts are a type
// mismatch because the field is a list, and a missing key is reported as not set. Inheritance
// follows the binder's spelling, so a body tagged "Etcd" does not inherit from "etcd".
TEST(BindTest, InheritAndDependencies) {
  RunRows<RootConf>({
      {"nothing anywhere", Binder::kConfig, R"({"actionrpc":{"target":"t"}})", "",
       R"({ActionRpc:{Etcd:{Hosts:[] Key:"" User:"" CertFile:"" CertKeyFile:""} Target:"t"}})"},
      {"inherited from the top level", Binder::kConfig,
       R"({"etcd":{"hosts":["h1","h2"],"key":"k"}})", "",
       R"({ActionRpc:{Etcd:{Hosts:["h1" "h2"] Key:"k" User:"" CertFile:"" CertKeyFile:""} Target:""}})"},
      {"merged, nearer wins", Binder::kConfig,
       R"({"actionrpc":{"etcd":{"key":"own"}},"etcd":{"hosts":["h"],"key":"top","user":"u"}})", "",
       R"({ActionRpc:{Etcd:{Hosts:["h"] Key:"own" User:"u" CertFile:"" CertKeyFile:""} Target:""}})"},
      {"inherited section still checked", Binder::kConfig, R"({"actionrpc":{"etcd":{"key":"k"}}})",
       R"(type mismatch for field "ActionRpc.etcd.Hosts")", ""},
      {"inherited section, missing text", Binder::kConfig, R"({"actionrpc":{"etcd":{"hosts":[]}}})",
       R"(field "ActionRpc.etcd.Key" is not set)", ""},
      {"one of a joint pair", Binder::kConfig,
       R"({"actionrpc":{"etcd":{"hosts":["h"],"key":"k","certfile":"c"}}})",
       R"(values for "certfile" and "certkeyfile" should be both provided or both not in "ActionRpc.etcd")",
       ""},
      {"other one of a joint pair", Binder::kConfig,
       R"({"actionrpc":{"etcd":{"hosts":["h"],"key":"k","certkeyfile":"c"}}})",
       R"(values for "certfile" and "certkeyfile" should be both provided or both not in "ActionRpc.etcd")",
       ""},
      {"both of a joint pair", Binder::kConfig,
       R"({"actionrpc":{"etcd":{"hosts":["h"],"key":"k","certfile":"c","certkeyfile":"d"}}})", "",
       R"({ActionRpc:{Etcd:{Hosts:["h"] Key:"k" User:"" CertFile:"c" CertKeyFile:"d"} Target:""}})"},
      {"json body: exact keys, no inheritance by other spelling", Binder::kJsonBody,
       R"({"ActionRpc":{},"etcd":{"Hosts":["h"],"Key":"k"}})", "",
       R"({ActionRpc:{Etcd:{Hosts:[] Key:"" User:"" CertFile:"" CertKeyFile:""} Target:""}})"},
      {"json body inherits under the exact key", Binder::kJsonBody,
       R"({"ActionRpc":{},"Etcd":{"Hosts":["h"],"Key":"k"}})", "",
       R"({ActionRpc:{Etcd:{Hosts:["h"] Key:"k" User:"" CertFile:"" CertKeyFile:""} Target:""}})"},
  });
}

// The exclamation mark makes A optional when b is given, so exactly one of the two must be
// present.
struct Either {
  std::string A;
  std::string B;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"Either",
                                 {Field<&Either::A>("A", {{"json", "a,optional=!b"}}),
                                  Field<&Either::B>("B", {{"json", "b,optional"}})}};
    return info;
  }
};

// The exclamation mark has no name behind it. The record is kept apart from Either so that its
// error does not get in the way of the valid pair.
struct BadEither {
  std::string A;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"BadEither",
                                 {Field<&BadEither::A>("A", {{"json", "a,optional=!"}})}};
    return info;
  }
};

// Q is optional, so the malformed dependency inside it matters only to an input that contains "q".
struct EitherHolder {
  Either P;
  BadEither Q;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"EitherHolder",
                                 {Field<&EitherHolder::P>("P", {{"json", "p"}}),
                                  Field<&EitherHolder::Q>("Q", {{"json", "q,optional"}})}};
    return info;
  }
};

// Giving neither and giving both fail with the same message. Leaving out "p" altogether also
// fails: although both members carry an optional mark, the pair demands one of them, so the record
// cannot be built from nothing.
TEST(BindTest, ExclusiveDependencies) {
  RunRows<EitherHolder>({
      {"first of the pair", Binder::kJsonBody, R"({"p":{"a":"1"}})", "",
       R"({P:{A:"1" B:""} Q:{A:""}})"},
      {"second of the pair", Binder::kJsonBody, R"({"p":{"b":"2"}})", "",
       R"({P:{A:"" B:"2"} Q:{A:""}})"},
      {"neither", Binder::kJsonBody, R"({"p":{}})", R"(set value for either "b" or "a" in "p")",
       ""},
      {"both", Binder::kJsonBody, R"({"p":{"a":"1","b":"2"}})",
       R"(set value for either "b" or "a" in "p")", ""},
      {"record with an exclusive pair is required", Binder::kJsonBody, "{}", R"("p" is not set)",
       ""},
      {"exclamation mark without a name", Binder::kJsonBody, R"({"p":{"a":"1"},"q":{}})",
       R"(wrong optional value for "a" in "q")", ""},
  });
}

// The second equals sign makes the tag of B malformed. A stands before it and shows what is bound
// by the time the tag is met.
struct BadOptional {
  std::string A;
  std::string B;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"BadOptional",
                                 {Field<&BadOptional::A>("A", {{"json", "a,optional"}}),
                                  Field<&BadOptional::B>("B", {{"json", "b,optional=x=y"}})}};
    return info;
  }
};

// A bad tag does not reject the record in advance. The body binding stores A first and then fails
// at B, while the path binding skips both fields, which have no path tag, and succeeds.
TEST(BindTest, MalformedTagFailsWhenReached) {
  RunRows<BadOptional>({
      {"earlier field bound first", Binder::kJsonBody, R"({"a":"x","b":"y"})",
       R"(field "B" has wrong optional)", R"({A:"x" B:""})"},
      {"other binder never reaches it", Binder::kPath, R"({"b":"y"})", "", R"({A:"" B:""})"},
  });
}

struct Collections {
  // Starts with an entry so that a row can tell a list that was left alone from one that was
  // replaced by an empty list.
  std::vector<std::string> Names{"keep"};
  std::vector<int64_t> Nums;
  std::vector<Node> Items;
  std::map<std::string, std::string> Headers;
  std::map<std::string, int64_t> Counts;
  // Takes the value under its key as it was decoded, whatever its kind, including nested nulls.
  json::Value Any;
  // The default [a,b] is not valid JSON, because the letters are not quoted. Defaults of text
  // lists accept this form, unlike the number list after it, whose default is read as JSON.
  std::vector<std::string> Def;
  std::vector<int64_t> DefNums;
  std::optional<std::string> SRef;
  std::vector<std::vector<int64_t>> Grid;
  std::map<std::string, Node> Named;
  // Has neither an optional mark nor a default, yet an absent map is accepted and stays empty. A
  // list tagged the same way is an error, as RequiredList shows.
  std::map<std::string, std::string> Plain;
  std::vector<Duration> Waits;
  static const RecordInfo& Describe() {
    static const RecordInfo info{
        "Collections",
        {Field<&Collections::Names>("Names", {{"json", "names,optional"}}),
         Field<&Collections::Nums>("Nums", {{"json", "nums,optional"}}),
         Field<&Collections::Items>("Items", {{"json", "items,optional"}}),
         Field<&Collections::Headers>("Headers", {{"json", "headers,optional"}}),
         Field<&Collections::Counts>("Counts", {{"json", "counts,optional"}}),
         Field<&Collections::Any>("Any", {{"json", "any,optional"}}),
         Field<&Collections::Def>("Def", {{"json", "def,default=[a,b]"}}),
         Field<&Collections::DefNums>("DefNums", {{"json", "defnums,default=[1,2]"}}),
         Field<&Collections::SRef>("SRef", {{"json", "sref,optional"}}),
         Field<&Collections::Grid>("Grid", {{"json", "grid,optional"}}),
         Field<&Collections::Named>("Named", {{"json", "named,optional"}}),
         Field<&Collections::Plain>("Plain", {{"json", "plain"}}),
         Field<&Collections::Waits>("Waits", {{"json", "waits,optional"}})}};
    return info;
  }
};

// Returns the dump of a default Collections with one field's value exchanged. A name that matches
// no field, such as "", yields the plain defaults.
std::string CollectionsWith(const std::string& field, const std::string& value) {
  // The order must follow the record's description, because the result is compared with the dump
  // as one text.
  std::vector<std::pair<std::string, std::string>> fields = {
      {"Names", R"(["keep"])"}, {"Nums", "[]"},  {"Items", "[]"},         {"Headers", "map[]"},
      {"Counts", "map[]"},      {"Any", "null"}, {"Def", R"(["a" "b"])"}, {"DefNums", "[1 2]"},
      {"SRef", "nil"},          {"Grid", "[]"},  {"Named", "map[]"},      {"Plain", "map[]"},
      {"Waits", "[]"}};
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += " ";
    out += fields[i].first + ":" + (fields[i].first == field ? value : fields[i].second);
  }
  return out + "}";
}

// Lists and maps can also be given as a text holding JSON. Nulls in a list are special:
// [null,null] leaves the old list in place, while [null,"x"] replaces it with an empty text and
// "x". Numbers become their source text in lists and maps of texts, so 1.50 stays "1.50", but
// booleans are refused there. Integer lists accept "2" as well as 2, whereas integer maps refuse
// texts. Errors inside records name the element, as in items[1].port.
TEST(BindTest, Collections) {
  RunRows<Collections>({
      {"defaults", Binder::kJsonBody, "{}", "", CollectionsWith("", "")},
      {"list of texts", Binder::kJsonBody, R"({"names":["a","b"]})", "",
       CollectionsWith("Names", R"(["a" "b"])")},
      {"list from JSON text", Binder::kJsonBody, R"({"names":"[\"a\", \"b\"]"})", "",
       CollectionsWith("Names", R"(["a" "b"])")},
      {"list from a bad JSON text", Binder::kJsonBody, R"({"names":"[bad"})",
       "string: `[bad`, error: `Invalid value. (offset 1)`", ""},
      {"empty list", Binder::kJsonBody, R"({"names":[]})", "", CollectionsWith("Names", "[]")},
      {"all nulls leave the list", Binder::kJsonBody, R"({"names":[null,null]})", "",
       CollectionsWith("Names", R"(["keep"])")},
      {"null element stays empty", Binder::kJsonBody, R"({"names":[null,"x"]})", "",
       CollectionsWith("Names", R"(["" "x"])")},
      {"number element becomes its text", Binder::kJsonBody, R"({"names":[1.50,"x"]})", "",
       CollectionsWith("Names", R"(["1.50" "x"])")},
      {"boolean element into texts", Binder::kJsonBody, R"({"names":[true]})", "type mismatch", ""},
      {"number for a list", Binder::kJsonBody, R"({"names":5})",
       R"(type mismatch for field "names", expect "slice", actual "[]string")", ""},
      {"object for a list", Binder::kJsonBody, R"({"names":{}})",
       R"(type mismatch for field "names")", ""},
      {"boolean for a list", Binder::kJsonBody, R"({"names":false})",
       R"(type mismatch for field "names")", ""},
      {"integers from numbers and texts", Binder::kJsonBody, R"({"nums":[1,"2"]})", "",
       CollectionsWith("Nums", "[1 2]")},
      {"fraction into integer list", Binder::kJsonBody, R"({"nums":[1.5]})",
       R"(strconv.ParseInt: parsing "1.5": invalid syntax)", ""},
      {"records in a list", Binder::kJsonBody, R"({"items":[{"host":"a"},{}]})", "",
       CollectionsWith("Items", R"([{Host:"a" Port:9101} {Host:"h" Port:9101}])")},
      {"text element for a record", Binder::kJsonBody, R"({"items":["x"]})", "type mismatch", ""},
      {"element full name", Binder::kJsonBody, R"({"items":[{},{"port":"1"}]})",
       R"(type mismatch for field "items[1].port")", ""},
      {"map of texts", Binder::kJsonBody, R"({"headers":{"X-Key":"v","n":1}})", "",
       CollectionsWith("Headers", R"(map[X-Key:"v" n:"1"])")},
      {"map from JSON text", Binder::kJsonBody, R"({"headers":"{\"k\":\"v\"}"})", "",
       CollectionsWith("Headers", R"(map[k:"v"])")},
      {"boolean member into texts", Binder::kJsonBody, R"({"headers":{"a":true}})", "type mismatch",
       ""},
      {"number for a map", Binder::kJsonBody, R"({"headers":5})",
       R"(type mismatch for field "headers", expect "map", actual "map[string]string")", ""},
      {"list for a map", Binder::kJsonBody, R"({"headers":[]})",
       R"(type mismatch for field "headers")", ""},
      {"map of integers", Binder::kJsonBody, R"({"counts":{"a":1}})", "",
       CollectionsWith("Counts", "map[a:1]")},
      {"text member into integers", Binder::kJsonBody, R"({"counts":{"a":"1"}})", "type mismatch",
       ""},
      {"any value as decoded", Binder::kJsonBody, R"({"any":{"x":[1,"y",null]}})", "",
       CollectionsWith("Any", R"({"x":[1,"y",null]})")},
      {"text list default", Binder::kJsonBody, R"({"defnums":[3]})", "",
       CollectionsWith("DefNums", "[3]")},
      {"optional text allocated", Binder::kJsonBody, R"({"sref":"x"})", "",
       CollectionsWith("SRef", R"(&"x")")},
      {"list of lists", Binder::kJsonBody, R"({"grid":[[1,2],[3]]})", "",
       CollectionsWith("Grid", "[[1 2] [3]]")},
      {"map of records", Binder::kJsonBody, R"({"named":{"a":{"port":1}}})", "",
       CollectionsWith("Named", R"(map[a:{Host:"h" Port:1}])")},
      {"durations in a list are nanoseconds", Binder::kJsonBody, R"({"waits":[5,"7"]})", "",
       CollectionsWith("Waits", "[5ns 7ns]")},
  });
}

// Covers defaults for types that are converted in different ways. The rows that bind an empty
// object show the result of each tag default.
struct Defaults {
  bool B = false;
  float F = 0;
  Duration D{0};
  // The default "zzz" is deliberately outside both the options and the range, and so proves that
  // defaults are not checked.
  std::string S;
  // Likewise, the default 7 lies outside the range [0:1] and is still accepted.
  unsigned long long U = 0;
  std::vector<Duration> Waits;
  // A default is enough to fill the optional, so after an empty input it holds 5 and is not nil.
  std::optional<int32_t> Ref;
  static const RecordInfo& Describe() {
    static const RecordInfo info{
        "Defaults",
        {Field<&Defaults::B>("B", {{"json", "b,default=TRUE"}}),
         Field<&Defaults::F>("F", {{"json", "f,default=0.5"}}),
         Field<&Defaults::D>("D", {{"json", "d,default=1h"}}),
         Field<&Defaults::S>("S", {{"json", "s,default=zzz,options=a|b,range=[0:1]"}}),
         Field<&Defaults::U>("U", {{"json", "u,default=7,range=[0:1]"}}),
         Field<&Defaults::Waits>("Waits", {{"json", "waits,default=[1,\"2\"]"}}),
         Field<&Defaults::Ref>("Ref", {{"json", "ref,default=5"}})}};
    return info;
  }
};

// The tag is a template parameter, so each list default gets a separate type with its own static
// description. V is described first and shows that fields before the default are bound.
template <const char* kTag>
struct BadDefault {
  int8_t V = 0;
  std::vector<int64_t> L;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"BadDefault",
                                 {Field<&BadDefault::V>("V", {{"json", "v,optional"}}),
                                  Field<&BadDefault::L>("L", {{"json", kTag}})}};
    return info;
  }
};
// Named arrays are needed because a string literal cannot be a template argument; a constexpr
// array with static storage can.
constexpr char kBadListDefault[] = "l,default=[x";
// The comma inside the brackets belongs to the list and does not start another tag option.
constexpr char kNumberListDefault[] = "l,default=[1,2]";

// The same text "zzz" passes as a default and fails as a given value, because options and ranges
// apply to input alone.
TEST(BindTest, Defaults) {
  RunRows<Defaults>({
      {"defaults skip options and range checks", Binder::kJsonBody, "{}", "",
       R"({B:true F:0.5 D:3600000000000ns S:"zzz" U:7 Waits:[1ns 2ns] Ref:&5})"},
      {"given values are checked", Binder::kJsonBody, R"({"s":"zzz"})",
       R"(error: value "zzz" is not defined in options "[a b]")", ""},
  });
  // The default is parsed when it is needed. Without "l" the unfinished list fails at offset 1,
  // behind the bracket, and V is already 1; with "l" given the bad default goes unnoticed.
  RunRows<BadDefault<kBadListDefault>>({
      {"list default that is not JSON", Binder::kJsonBody, R"({"v":1})",
       "string: `[x`, error: `Invalid value. (offset 1)`", "{V:1 L:[]}"},
      {"given list needs no default", Binder::kJsonBody, R"({"l":[3]})", "", "{V:0 L:[3]}"},
  });
  RunRows<BadDefault<kNumberListDefault>>({
      {"list default read as JSON", Binder::kJsonBody, "{}", "", "{V:0 L:[1 2]}"},
  });
}

// A list without any option, used to separate an absent list, which fails, from an empty one,
// which is valid.
struct RequiredList {
  std::vector<std::string> Must;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"RequiredList",
                                 {Field<&RequiredList::Must>("Must", {{"json", "must"}})}};
    return info;
  }
};

// Serves as the element of a list, so that errors must include an index in the field's full name.
struct RedisNode {
  std::string Host;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"RedisNode",
                                 {Field<&RedisNode::Host>("Host", {{"json", "Host"}})}};
    return info;
  }
};

// Used for two sections of the next record, one tagged with an option and one without, to compare
// how their names appear in errors.
struct LogSection {
  std::string Mode;
  static const RecordInfo& Describe() {
    static const RecordInfo info{
        "LogSection", {Field<&LogSection::Mode>("Mode", {{"json", "Mode,default=console"}})}};
    return info;
  }
};

// The fields differ in their tags on purpose: Log has the bare key, Telemetry has a key with an
// option. The configuration binder spells the two differently in its messages.
struct FullNames {
  std::vector<RedisNode> CacheRedis;
  LogSection Log;
  LogSection Telemetry;
  static const RecordInfo& Describe() {
    static const RecordInfo info{
        "FullNames",
        {Field<&FullNames::CacheRedis>("CacheRedis", {{"json", "CacheRedis"}}),
         Field<&FullNames::Log>("Log", {{"json", "Log"}}),
         Field<&FullNames::Telemetry>("Telemetry", {{"json", "Telemetry,optional"}})}};
    return info;
  }
};

TEST(BindTest, RequiredListsAndFullNames) {
  // Absence of a required list is reported as a type mismatch and not as a field that is not set.
  RunRows<RequiredList>({
      {"absent", Binder::kJsonBody, "{}", R"(type mismatch for field "must")", ""},
      {"empty list", Binder::kJsonBody, R"({"must":[]})", "", "{Must:[]}"},
  });
  // In a configuration error a step keeps its capitals when its tag has no options and is
  // lower-cased when it has some. Hence "Log.mode", where only Mode has a default, but
  // "telemetry.mode", where both steps have options.
  RunRows<FullNames>({
      {"required list absent", Binder::kConfig, "{}", R"(type mismatch for field "CacheRedis")",
       ""},
      {"list element names", Binder::kConfig, R"({"cacheredis":[{}]})",
       R"(field "CacheRedis[0].Host" is not set)", ""},
      {"step without options as written, with options lower-cased", Binder::kConfig,
       R"({"cacheredis":[],"log":{"mode":5}})",
       R"(type mismatch for field "Log.mode", expect "string", actual "string")", ""},
      {"optional section lower-cased", Binder::kConfig,
       R"({"cacheredis":[],"telemetry":{"mode":true}})",
       R"(type mismatch for field "telemetry.mode")", ""},
      {"null section", Binder::kConfig, R"({"cacheredis":[],"log":null})",
       R"(field "Log" mustn't be nil)", ""},
      {"defaults of a plain section", Binder::kConfig, R"({"cacheredis":[]})", "",
       R"({CacheRedis:[] Log:{Mode:"console"} Telemetry:{Mode:""}})"},
  });
}

// The tags are written in different letter cases, none of them the usual header form, so the
// lookup works only if it converts the names first.
struct Header {
  std::string UserId;
  std::string Trace;
  std::vector<std::string> Accept;
  static const RecordInfo& Describe() {
    static const RecordInfo info{
        "Header",
        {Field<&Header::UserId>("UserId", {{"header", "x-user-id"}}),
         Field<&Header::Trace>("Trace", {{"header", "X-TRACE-ID,optional"}}),
         Field<&Header::Accept>("Accept", {{"header", "accept,optional"}})}};
    return info;
  }
};

// Names are brought into canonical form for the lookup: x-user-id becomes X-User-Id and X-TRACE-ID
// becomes X-Trace-Id. An error still shows the tag's spelling. A header with several values fits
// the list field but not a text field.
TEST(BindTest, HeaderKeys) {
  RunRows<Header>({
      {"canonical header name matches", Binder::kHeader,
       R"({"X-User-Id":"42","X-Trace-Id":"t","Accept":["a","b"]})", "",
       R"({UserId:"42" Trace:"t" Accept:["a" "b"]})"},
      {"missing header named as written", Binder::kHeader, "{}", R"(field "x-user-id" is not set)",
       ""},
      {"several values for a text", Binder::kHeader, R"({"X-User-Id":["1","2"]})",
       "the value in map is not string, but slice", ""},
      {"other binders skip header fields", Binder::kJsonBody, "{}", "",
       R"({UserId:"" Trace:"" Accept:[]})"},
  });
}

// Carries only a path tag, with two allowed words and no optional mark.
struct PathRequest {
  std::string Name;
  static const RecordInfo& Describe() {
    static const RecordInfo info{
        "PathRequest", {Field<&PathRequest::Name>("Name", {{"path", "name,options=you|me"}})}};
    return info;
  }
};

// The comparison with the options respects case, so "You" is refused although "you" is allowed. A
// missing name is reported as not set, before the options play a part.
TEST(BindTest, PathOptions) {
  RunRows<PathRequest>({
      {"you", Binder::kPath, R"({"name":"you"})", "", R"({Name:"you"})"},
      {"me", Binder::kPath, R"({"name":"me"})", "", R"({Name:"me"})"},
      {"You", Binder::kPath, R"({"name":"You"})",
       R"(value "You" for field "name" is not defined in options "[you me]")", ""},
      {"xyz", Binder::kPath, R"({"name":"xyz"})",
       R"(value "xyz" for field "name" is not defined in options "[you me]")", ""},
      {"absent", Binder::kPath, "{}", R"(field "name" is not set)", ""},
  });
}

// P has a path tag and no optional mark. A body never fills it, yet it still influences whether a
// body may leave the whole record out.
struct OtherKeyOnly {
  std::string P;
  std::string J;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"OtherKeyOnly",
                                 {Field<&OtherKeyOnly::P>("P", {{"path", "p"}}),
                                  Field<&OtherKeyOnly::J>("J", {{"json", "j,optional"}})}};
    return info;
  }
};

// Can be built from an empty input: one field is optional and the other has a default of 1.
struct AllOptional {
  std::string A;
  int64_t B = 0;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"AllOptional",
                                 {Field<&AllOptional::A>("A", {{"json", "a,optional"}}),
                                  Field<&AllOptional::B>("B", {{"json", "b,default=1"}})}};
    return info;
  }
};

// Has a requirement one level down, so deciding whether the record may be absent means looking
// into the inner record.
struct NestedRequired {
  MustNode Inner;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"NestedRequired",
                                 {Field<&NestedRequired::Inner>("Inner", {{"json", "inner"}})}};
    return info;
  }
};

// The opposite case: the inner record needs no input, and therefore this one does not either.
struct NestedOptional {
  AllOptional Inner;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"NestedOptional",
                                 {Field<&NestedOptional::Inner>("Inner", {{"json", "inner"}})}};
    return info;
  }
};

// Puts the four kinds side by side as sections without an optional mark, so what they contain
// decides whether they may be absent.
struct Holders {
  OtherKeyOnly R1;
  AllOptional R2;
  NestedRequired R3;
  NestedOptional R4;
  static const RecordInfo& Describe() {
    // The description lists R2 and R4 ahead of R1 and R3, unlike the members. Binding and dump
    // follow the description, so the two sections that need no input are already filled when the
    // first error occurs.
    static const RecordInfo info{
        "Holders",
        {Field<&Holders::R2>("R2", {{"json", "r2"}}), Field<&Holders::R4>("R4", {{"json", "r4"}}),
         Field<&Holders::R1>("R1", {{"json", "r1"}}), Field<&Holders::R3>("R3", {{"json", "r3"}})}};
    return info;
  }
};

// With an empty input R2 and R4 receive their defaults, then R1 stops the binding because of its
// path field, even though the body binder does not read that field. Once "r1" is present, even as
// an empty object, the path field is passed over and the next complaint concerns "r3".
TEST(BindTest, RequiredRecords) {
  RunRows<Holders>({
      {"field of another binder makes a record required", Binder::kJsonBody, "{}",
       R"("r1" is not set)",
       R"({R2:{A:"" B:1} R4:{Inner:{A:"" B:1}} R1:{P:"" J:""} R3:{Inner:{Host:""}}})"},
      {"nested required record", Binder::kJsonBody, R"({"r1":{}})", R"("r3" is not set)", ""},
      {"given", Binder::kJsonBody, R"({"r1":{"j":"x"},"r3":{"inner":{"host":"h"}}})", "",
       R"({R2:{A:"" B:1} R4:{Inner:{A:"" B:1}} R1:{P:"" J:"x"} R3:{Inner:{Host:"h"}}})"},
  });
}

// Each field names an environment variable next to its ordinary key, so the rows can set the two
// sources against each other.
struct FromEnv {
  bool Flag = false;
  Duration Wait{0};
  // Required in the tag, with no default. An input without "num" succeeds only because the
  // variable supplies the value.
  int64_t Num = 0;
  // Its variable is set to an empty text, which counts as not set: the value comes from the tree
  // or, failing that, from the default "d".
  std::string Unset;
  static const RecordInfo& Describe() {
    static const RecordInfo info{
        "FromEnv",
        {Field<&FromEnv::Flag>("Flag", {{"json", "flag,optional,env=ACTION_BINDING_T_FLAG"}}),
         Field<&FromEnv::Wait>("Wait", {{"json", "wait,optional,env=ACTION_BINDING_T_WAIT"}}),
         Field<&FromEnv::Num>("Num", {{"json", "num,env=ACTION_BINDING_T_NUM"}}),
         Field<&FromEnv::Unset>("Unset",
                                {{"json", "unset,default=d,env=ACTION_BINDING_T_EMPTY"}})}};
    return info;
  }
};

TEST(BindTest, EnvironmentValues) {
  ::setenv("ACTION_BINDING_T_FLAG", "T", 1);
  ::setenv("ACTION_BINDING_T_WAIT", "2s", 1);
  ::setenv("ACTION_BINDING_T_NUM", "42", 1);
  ::setenv("ACTION_BINDING_T_EMPTY", "", 1);
  // The variables must be set before this first use. In the first row they override the tree's
  // false, "1s" and 1; in the second the tree is empty and the same three values appear.
  RunRows<FromEnv>({
      {"variables win over the tree, empty ones do not", Binder::kJsonBody,
       R"({"flag":false,"wait":"1s","num":1,"unset":"tree"})", "",
       R"({Flag:true Wait:2000000000ns Num:42 Unset:"tree"})"},
      {"required field satisfied by a variable", Binder::kJsonBody, "{}", "",
       R"({Flag:true Wait:2000000000ns Num:42 Unset:"d"})"},
  });
  // Each variable is read once per process: later changes are not seen.
  ::setenv("ACTION_BINDING_T_NUM", "43", 1);
  ::setenv("ACTION_BINDING_T_EMPTY", "now set", 1);
  // The remembered state includes the empty variable: Unset still takes its default "d" although
  // the variable now holds a text.
  RunRows<FromEnv>({{"values read once", Binder::kJsonBody, "{}", "",
                     R"({Flag:true Wait:2000000000ns Num:42 Unset:"d"})"}});
}

// One record per failing variable, so that each binding meets its own.
template <const char* kTag>
struct EnvBool {
  bool V = false;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"EnvBool", {Field<&EnvBool::V>("V", {{"json", kTag}})}};
    return info;
  }
};
// A separate type for durations, because their conversion from a variable has its own error text.
template <const char* kTag>
struct EnvDuration {
  Duration V{0};
  static const RecordInfo& Describe() {
    static const RecordInfo info{"EnvDuration", {Field<&EnvDuration::V>("V", {{"json", kTag}})}};
    return info;
  }
};
// Used with two tags, one for a number too wide for int8 and one for a number that fits the type
// but not the range.
template <const char* kTag>
struct EnvInt8 {
  int8_t V = 0;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"EnvInt8", {Field<&EnvInt8::V>("V", {{"json", kTag}})}};
    return info;
  }
};
// Used to show that the options of a tag apply to a value from a variable too.
template <const char* kTag>
struct EnvText {
  std::string V;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"EnvText", {Field<&EnvText::V>("V", {{"json", kTag}})}};
    return info;
  }
};

// The tags below use variable names of their own. Since a variable is read once per process,
// sharing a name with another test would make the outcome depend on which ran first.
constexpr char kBadBool[] = "bad,optional,env=ACTION_BINDING_F_BOOL";
constexpr char kGoodBool[] = "good,optional,env=ACTION_BINDING_F_GOODBOOL";
constexpr char kBadWait[] = "badwait,optional,env=ACTION_BINDING_F_WAIT";
constexpr char kSmall[] = "small,optional,env=ACTION_BINDING_F_SMALL";
// The test sets 11, which fits into int8, so that the range and not the width is what refuses it.
constexpr char kRanged[] = "ranged,optional,range=[0:10],env=ACTION_BINDING_F_RANGED";
constexpr char kChoice[] = "choice,optional,options=a|b,env=ACTION_BINDING_F_CHOICE";

// Variables are converted by rules of their own. Booleans take the ParseBool words, so "F" and "T"
// work here but not in text binding. A duration needs a unit, so "10" fails, while a path value of
// "100" is read as nanoseconds. Boolean and duration errors name the field and mention the
// environment; width, range and option errors read the same as for ordinary input.
TEST(BindTest, EnvironmentConversions) {
  ::setenv("ACTION_BINDING_F_BOOL", "yes", 1);
  ::setenv("ACTION_BINDING_F_GOODBOOL", "F", 1);
  ::setenv("ACTION_BINDING_F_WAIT", "10", 1);
  ::setenv("ACTION_BINDING_F_SMALL", "300", 1);
  ::setenv("ACTION_BINDING_F_RANGED", "11", 1);
  ::setenv("ACTION_BINDING_F_CHOICE", "c", 1);
  RunRows<EnvBool<kBadBool>>({{"bad boolean", Binder::kJsonBody, "{}",
                               R"(unmarshal field "bad" with environment variable, )"
                               R"(strconv.ParseBool: parsing "yes": invalid syntax)",
                               "{V:false}"}});
  // The variable holds "F" and the tree says true. The false result shows both that the word is
  // understood and that the variable wins.
  RunRows<EnvBool<kGoodBool>>(
      {{"boolean word", Binder::kJsonBody, R"({"good":true})", "", "{V:false}"}});
  RunRows<EnvDuration<kBadWait>>({{"bad duration", Binder::kJsonBody, "{}",
                                   R"(unmarshal field "badwait" with environment variable, )"
                                   R"(time: missing unit in duration "10")",
                                   "{V:0ns}"}});
  RunRows<EnvInt8<kSmall>>({{"number too wide", Binder::kJsonBody, "{}",
                             R"(parsing "300" as int8: value out of range)", "{V:0}"}});
  RunRows<EnvInt8<kRanged>>(
      {{"number outside range", Binder::kJsonBody, "{}", "wrong number range setting", "{V:0}"}});
  RunRows<EnvText<kChoice>>(
      {{"text not in options", Binder::kJsonBody, "{}",
        R"(error: value "c" is not defined in options "[a b]")", R"({V:""})"}});
}

// Four threads run 200 rounds with two bindings each, 1600 in all, over two input trees that they
// share and only read.
TEST(BindTest, ConcurrentBinding) {
  // Several threads bind at once through cold caches; every result must be whole.
  const std::string input =
      R"({"actionrpc":{"etcd":{"key":"own"}},"etcd":{"hosts":["h"],"key":"top","user":"u"}})";
  const std::string want =
      R"({ActionRpc:{Etcd:{Hosts:["h"] Key:"own" User:"u" CertFile:"" CertKeyFile:""} Target:""}})";
  const std::string body = R"({"names":["a"],"items":[{"host":"x"}],"headers":{"k":"v"}})";
  Result<json::Value> root = json::Parse(input);
  Result<json::Value> body_root = json::Parse(body);
  ASSERT_TRUE(root.ok() && body_root.ok());
  // Each thread appends to its own vector, so collecting failures needs no lock. The assertions
  // are left to the main thread after the join.
  std::vector<std::string> failures[4];
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop changes it while threads are running. The
    // rest is captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        RootConf conf;
        Error e = Bind(Binder::kConfig, *root, conf);
        if (e || Dump(conf) != want) failures[t].push_back(e.Text() + Dump(conf));
        Collections c;
        e = Bind(Binder::kJsonBody, *body_root, c);
        // These values depend on the descriptions and not just on the input: port 9101 and the two
        // entries of Def come from tag defaults, so a half-built description would show here.
        if (e || c.Items.size() != 1 || c.Items[0].Port != 9101 || c.Def.size() != 2) {
          failures[t].push_back(e.Text() + Dump(c));
        }
      }
    });
  }
  // The join must come before the vectors are read, as the threads may still be appending to them.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    // Calling front on an empty vector would be undefined, but the streamed part is evaluated only
    // when the expectation fails, and then there is an entry.
    EXPECT_TRUE(failures[t].empty()) << failures[t].front();
  }
}

// ---- what a binder can read -----------------------------------------------------

struct NeedsInner {
  std::string A;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"NeedsInner", {Field<&NeedsInner::A>("A", {{"json", "a"}})}};
    return info;
  }
};

// Embedded in NeedsRecord, so its keys must show up among those of the outer record.
struct NeedsEmbedded {
  std::string E;
  // The dependency on g makes the binder look for that key, though no field is stored from it. It
  // must therefore be among the needs, or pruning would change the result.
  int64_t F = 0;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"NeedsEmbedded",
                                 {Field<&NeedsEmbedded::E>("E", {{"json", "e"}}),
                                  Field<&NeedsEmbedded::F>("F", {{"json", "f,optional=g"}})}};
    return info;
  }
};

// Combines the field kinds that affect how much of the input is kept: fields for other binders, an
// embedded record, scalars, containers, a nested record, a dotted key and a skipped field.
struct NeedsRecord {
  std::string Path;
  std::string Head;
  NeedsEmbedded Emb;
  // Has no tag at all, so each binder reads it under its own name. In contrast, a field that has
  // tags but none for the binder in use is skipped.
  std::string Plain;
  std::vector<std::string> L;
  std::map<std::string, int64_t> M;
  NeedsInner R;
  // An optional scalar needs no more than the shape of its value, just like a plain scalar.
  std::optional<int64_t> O;
  // Only the first piece of a dotted key is a top-level key, so the need is recorded for d, with
  // its whole content for the walk to x.
  std::string Dot;
  // The tag "-" takes the field out of the json binders, so neither "Skip" nor "-" appears among
  // the expected keys.
  std::string Skip;
  static const RecordInfo& Describe() {
    static const RecordInfo info{
        "NeedsRecord",
        {Field<&NeedsRecord::Path>("Path", {{"path", "p"}}),
         Field<&NeedsRecord::Head>("Head", {{"header", "x-user,optional"}}),
         Embedded<&NeedsRecord::Emb>("Emb"), Field<&NeedsRecord::Plain>("Plain"),
         Field<&NeedsRecord::L>("L", {{"json", "l,optional"}}),
         Field<&NeedsRecord::M>("M", {{"json", "m,optional"}}),
         Field<&NeedsRecord::R>("R", {{"json", "r,optional"}}),
         Field<&NeedsRecord::O>("O", {{"json", "o,optional"}}),
         Field<&NeedsRecord::Dot>("Dot", {{"json", "d.x,optional"}}),
         Field<&NeedsRecord::Skip>("Skip", {{"json", "-"}})}};
    return info;
  }
};

struct NeedsJsonOnly {
  NeedsInner Inner;  // embedded and untagged: not a value of its own
  static const RecordInfo& Describe() {
    static const RecordInfo info{"NeedsJsonOnly", {Embedded<&NeedsJsonOnly::Inner>("Inner")}};
    return info;
  }
};

// An inherited key can be found in enclosing objects, so the set of keys to keep cannot be
// limited; the needs become everything.
struct NeedsInherit {
  std::string A;
  NeedsInner R;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"NeedsInherit",
                                 {Field<&NeedsInherit::A>("A", {{"json", "a,inherit"}})}};
    return info;
  }
};

// Places the inheriting field one level down, to check that the search for it goes into nested
// records and reaches the outermost needs.
struct NeedsInheritBelow {
  NeedsInherit R;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"NeedsInheritBelow",
                                 {Field<&NeedsInheritBelow::R>("R", {{"json", "r,optional"}})}};
    return info;
  }
};

// The option default lacks its value, so the tag does not parse. Keeping everything is the
// cautious answer when the keys are unknown.
struct NeedsBadTag {
  std::string A;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"NeedsBadTag",
                                 {Field<&NeedsBadTag::A>("A", {{"json", "a,default"}})}};
    return info;
  }
};

// Renders the needs as one text for comparison. The two flags are tested first because the key
// list matters only when the source is read and not kept whole. Keys appear in the container's
// order, which the expected texts rely on: capitals come before lower-case letters.
std::string DescribeNeeds(const SourceNeeds& n) {
  if (!n.reads) return "none";
  if (n.everything) return "everything";
  std::string out;
  for (const auto& [k, keep] : n.keys) {
    if (!out.empty()) out += " ";
    // The question mark stands for a key listed with neither of the two known levels; no expected
    // text contains it.
    out += k + (keep == json::Keep::kAll ? ":all" : keep == json::Keep::kShape ? ":shape" : ":?");
  }
  return out;
}

// A scalar field asks for the shape of its value, which is enough to take the value or report a
// wrong type, while lists, maps, nested records and dotted keys ask for all of it. The key
// spelling follows the binder: X-User for headers, and lower case for the configuration, where
// Plain becomes plain and sorts between o and r.
TEST(SourceNeedsTest, WhatEachBinderCanRead) {
  struct NeedsRow {
    std::string name;
    // Kept as a reference, so what NeedsOf returns has to live longer than the table.
    const SourceNeeds& needs;
    std::string want;
  };
  const std::vector<NeedsRow> rows = {
      {"json body", NeedsOf(Binder::kJsonBody, NeedsRecord::Describe()),
       "Plain:shape d:all e:shape f:shape g:shape l:all m:all o:shape r:all"},
      {"path", NeedsOf(Binder::kPath, NeedsRecord::Describe()), "Plain:shape p:shape"},
      {"form: only the untagged field", NeedsOf(Binder::kForm, NeedsRecord::Describe()),
       "Plain:shape"},
      {"header keys in canonical form", NeedsOf(Binder::kHeader, NeedsRecord::Describe()),
       "Plain:shape X-User:shape"},
      {"configuration keys lower-cased", NeedsOf(Binder::kConfig, NeedsRecord::Describe()),
       "d:all e:shape f:shape g:shape l:all m:all o:shape plain:shape r:all"},
      {"embedded members count", NeedsOf(Binder::kJsonBody, NeedsJsonOnly::Describe()), "a:shape"},
      {"an untagged embedded record is no value of its own",
       NeedsOf(Binder::kHeader, NeedsJsonOnly::Describe()), "none"},
      {"inherited lookups", NeedsOf(Binder::kJsonBody, NeedsInherit::Describe()), "everything"},
      {"inherited lookups below", NeedsOf(Binder::kJsonBody, NeedsInheritBelow::Describe()),
       "everything"},
      {"a tag that does not parse", NeedsOf(Binder::kJsonBody, NeedsBadTag::Describe()),
       "everything"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(DescribeNeeds(r.needs), r.want);
  }
  // A key outside the set is dropped entirely. When everything is needed, the same unknown key is
  // kept in full.
  EXPECT_EQ(NeedsOf(Binder::kJsonBody, NeedsRecord::Describe()).ForKey("zzz"),
            json::Keep::kNothing);
  EXPECT_EQ(NeedsOf(Binder::kJsonBody, NeedsInherit::Describe()).ForKey("zzz"), json::Keep::kAll);
}

// A body bound through the pruned tree gives every result and error that the
// whole tree gives.
TEST(SourceNeedsTest, PrunedBodyBindsLikeTheWholeTree) {
  // The bodies put values of the wrong kind where pruning reduces them to a shape, such as a list
  // for "e" or an object for "Plain". Others have an unread key, a repeated key, a missing
  // required field, or a root that is not an object.
  const std::vector<std::string> bodies = {
      R"({"e":"x","Plain":"p","l":["a",2],"m":{"k":1},"r":{"a":"in"},"o":5,"d":{"x":"dx"}})",
      R"({"e":"x","Plain":"p","junk":[1,2,{"a":[3]}],"l":[]})",
      R"({"e":[1,2],"Plain":"p"})",
      R"({"e":{"a":1},"Plain":"p"})",
      R"({"e":"x","Plain":{"x":[1]}})",
      R"({"e":"x","Plain":"p","f":1})",
      R"({"e":"x","Plain":"p","g":{"big":[1,2,3]},"f":[7]})",
      R"({"e":"x","Plain":"p","r":[1]})",
      R"({"e":"x","Plain":"p","l":"[1,2]"})",
      R"({"e":"x","Plain":"p","m":{"k":"v"}})",
      R"({"e":"x","Plain":"p","o":{"k":"v"}})",
      R"({"e":"x","Plain":"p","d":[{"x":1}]})",
      R"({"e":"x","Plain":"p","e":null})",
      R"({"Plain":"p"})",
      R"([{"e":"x"}])",
      R"("text")",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    Result<json::Value> whole = DecodeJsonText(body);
    // Takes the text and the description together, so the pruning happens while parsing, as
    // opposed to the full decoding above.
    Result<json::Value> pruned = DecodeJsonBody(body, NeedsRecord::Describe());
    ASSERT_TRUE(whole.ok());
    ASSERT_TRUE(pruned.ok());
    NeedsRecord a;
    NeedsRecord b;
    // The full tree serves as the reference: no row states an expected error, and the two bindings
    // only have to agree in error text and record.
    Error ea = Bind(Binder::kJsonBody, *whole, a);
    Error eb = Bind(Binder::kJsonBody, *pruned, b);
    EXPECT_EQ(ea.Text(), eb.Text());
    EXPECT_EQ(Dump(a), Dump(b));
  }
  // Dropping a value does not exempt it from the grammar. No field reads "junk", yet its broken
  // list fails the decoding at offset 11, the closing brace after the comma, counted from 0.
  Result<json::Value> bad = DecodeJsonBody(R"({"junk":[1,}])", NeedsRecord::Describe());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "string: `{\"junk\":[1,}]`, error: `Invalid value. (offset 11)`");
}

}  // namespace
}  // namespace platform::binding
