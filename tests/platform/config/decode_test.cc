// The YAML 1.1 scalar rules, the merge key and the TOML conversion, checked on
// the value tree each reader produces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/config/toml_decode.h"
#include "platform/config/yaml_decode.h"
#include "platform/json/value.h"

namespace platform::config {
namespace {

using json::Value;

// A compact rendering of a tree, enough to compare kinds and texts in tables:
// numbers bare, texts quoted, booleans and null as words.
std::string Show(const Value& v) {
  // Lists and objects call Show again for each child, so one string covers the whole tree. The
  // enumerators handled here all return inside the switch, and the "?" below is reached only by a
  // type value that has no case.
  switch (v.type()) {
    case Value::Type::kNull:
      return "null";
    case Value::Type::kBool:
      return v.as_bool() ? "true" : "false";
    case Value::Type::kNumber:
      // The number's stored text is shown, not a computed value, so 1.0 and 1 compare as different
      // and the tables can tell whether a float kept its written digits.
      return v.text();
    case Value::Type::kString:
      // The text goes in unescaped: a line break or a quote inside it appears raw. That is why the
      // block scalar row expects a real line break before the closing quote.
      return "\"" + v.text() + "\"";
    case Value::Type::kArray: {
      std::string out = "[";
      for (size_t i = 0; i < v.array().size(); ++i) {
        // The separator goes before each element but the first, so an empty list gives "[]" and
        // three elements give two commas.
        out += (i ? "," : "") + Show(v.array()[i]);
      }
      return out + "]";
    }
    case Value::Type::kObject: {
      std::string out = "{";
      bool first = true;
      // Members come out in the object's own iteration order and nothing is sorted here, so the
      // expected texts pin that order as well. Keys are written without quotes, so the key true
      // and the text key 'true' look the same.
      for (const auto& [k, m] : v.object()) {
        out += (first ? "" : ",") + k + ":" + Show(m);
        first = false;
      }
      return out + "}";
    }
  }
  return "?";
}

// Shared by the YAML scalar table and the TOML number table. The input is the bare scalar, with no
// document around it.
struct ScalarRow {
  std::string in;
  std::string want;  // Show() of the resolved value
};

// Every form of the YAML 1.1 int and float expressions, and their near misses.
TEST(ResolvePlainScalarTest, Yaml11Rules) {
  // A base 60 row is worked out step by step: 190:20:30 is (190 * 60 + 20) * 60 + 30 = 685230, and
  // 1_0:00 is 10 * 60 = 600. A step above 59 or with three digits leaves the input as text. The
  // whole number form needs a first digit from 1 to 9, so 0:30 is text, while the fractional form
  // allows a zero and 0:30.5 is 30.5. Zero loses its sign as an integer (-0 gives 0) but keeps it
  // as a float (-0.0).
  const std::vector<ScalarRow> rows = {
      // nulls
      {"", "null"},
      {"~", "null"},
      {"null", "null"},
      {"Null", "null"},
      {"NULL", "null"},
      {"nULL", "\"nULL\""},
      // booleans
      {"y", "true"},
      {"Y", "true"},
      {"yes", "true"},
      {"Yes", "true"},
      {"YES", "true"},
      {"true", "true"},
      {"True", "true"},
      {"TRUE", "true"},
      {"on", "true"},
      {"On", "true"},
      {"ON", "true"},
      {"n", "false"},
      {"N", "false"},
      {"no", "false"},
      {"No", "false"},
      {"NO", "false"},
      {"false", "false"},
      {"False", "false"},
      {"FALSE", "false"},
      {"off", "false"},
      {"Off", "false"},
      {"OFF", "false"},
      {"yEs", "\"yEs\""},
      {"oN", "\"oN\""},
      // [-+]?(0|[1-9][0-9_]*)
      {"0", "0"},
      {"8888", "8888"},
      {"-17", "-17"},
      {"+17", "17"},
      {"-0", "0"},
      {"+0", "0"},
      {"1_000", "1000"},
      {"1_", "1"},
      {"1__0", "10"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      // [-+]?0[0-7_]+
      {"010", "8"},
      {"0_10", "8"},
      {"0_", "0"},
      {"00", "0"},
      {"0__", "0"},
      {"-0_7", "-7"},
      {"+017", "15"},
      {"08", "\"08\""},
      {"0_8", "\"0_8\""},
      // [-+]?0x[0-9a-fA-F_]+
      {"0x1F", "31"},
      {"-0x1f", "-31"},
      {"+0xa_B", "171"},
      {"0x_1_F", "31"},
      {"0x_", "0"},
      {"-0x0", "0"},
      {"0xFFFFFFFFFFFFFFFFFF", "4722366482869645213695"},
      {"0x", "\"0x\""},
      {"0X1F", "\"0X1F\""},
      {"0x1G", "\"0x1G\""},
      {"0x1.8", "\"0x1.8\""},
      // [-+]?0b[0-1_]+
      {"0b101", "5"},
      {"-0b1_0", "-2"},
      {"+0b11", "3"},
      {"0b_", "0"},
      {"0b", "\"0b\""},
      {"0b102", "\"0b102\""},
      {"0B1", "\"0B1\""},
      // [-+]?[1-9][0-9_]*(:[0-5]?[0-9])+
      {"1:30", "90"},
      {"1:5", "65"},
      {"190:20:30", "685230"},
      {"-1:30", "-90"},
      {"+1:00", "60"},
      {"1_0:00", "600"},
      {"1:60", "\"1:60\""},
      {"1:030", "\"1:030\""},
      {"0:30", "\"0:30\""},
      {"1:", "\"1:\""},
      {"1::30", "\"1::30\""},
      {"1:3_0", "\"1:3_0\""},
      {"_1:30", "\"_1:30\""},
      // [-+]?([0-9][0-9_]*)?\.[0-9.]*([eE][-+][0-9]+)?
      {"1.5", "1.5"},
      {"-1.5", "-1.5"},
      {"+1.5", "1.5"},
      {"-0.0", "-0.0"},
      {".5", "0.5"},
      {"-.5", "-0.5"},
      {"+.5", "0.5"},
      {"1.", "1.0"},
      {"1.0", "1.0"},
      {"1_000.5", "1000.5"},
      {"1_.5", "1.5"},
      {"007.5", "7.5"},
      {"00.", "0.0"},
      {"1.5e+3", "1.5e+3"},
      {"1.5E-3", "1.5E-3"},
      {"1.e+3", "1.0e+3"},
      {".5e-07", "0.5e-07"},
      {"685.230e+03", "685.230e+03"},
      // the exponent needs a sign and the number a "."
      {"1e3", "\"1e3\""},
      {"1E3", "\"1E3\""},
      {"7E5", "\"7E5\""},
      {"1.5e3", "\"1.5e3\""},
      {"1e+3", "\"1e+3\""},
      {"1.5e+", "\"1.5e+\""},
      {"1.5e+3.0", "\"1.5e+3.0\""},
      {"1.5e+3_0", "\"1.5e+3_0\""},
      {"1.5x", "\"1.5x\""},
      {"e+3", "\"e+3\""},
      // no "_" after the ".", and none before the first digit
      {"1.5_0", "\"1.5_0\""},
      {"685.230_15e+03", "\"685.230_15e+03\""},
      {"_1.5", "\"_1.5\""},
      {"._5", "\"._5\""},
      // admitted by the expression but without a value: stay text
      {".", "\".\""},
      {"-.", "\"-.\""},
      {".e+3", "\".e+3\""},
      {"1.2.3", "\"1.2.3\""},
      {"1..", "\"1..\""},
      {"0.0.0.0", "\"0.0.0.0\""},
      {"127.0.0.1", "\"127.0.0.1\""},
      // [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
      {"1:30.5", "90.5"},
      {"0:30.5", "30.5"},
      {"-0:30.5", "-30.5"},
      {"190:20:30.15", "685230.15"},
      {"1:30.", "90.0"},
      {"1:30.2_5", "90.25"},
      {"0_1:00.5", "60.5"},
      {"1:30.5e+1", "\"1:30.5e+1\""},
      {"1:60.5", "\"1:60.5\""},
      {"1:30.5.5", "\"1:30.5.5\""},
      {":30.5", "\":30.5\""},
      // infinities and not-a-number are kept as text
      {".inf", "\".inf\""},
      {"-.inf", "\"-.inf\""},
      {"+.Inf", "\"+.Inf\""},
      {".INF", "\".INF\""},
      {".nan", "\".nan\""},
      {".NaN", "\".NaN\""},
      {".NAN", "\".NAN\""},
      // plain texts
      {"12abc", "\"12abc\""},
      {"-", "\"-\""},
      {"+", "\"+\""},
      {"10s", "\"10s\""},
      {"2024-03-10", "\"2024-03-10\""},
      {"hello world", "\"hello world\""},
  };
  for (const auto& row : rows) {
    // An input that matches no number, boolean or null form is still a success that yields a
    // string, so the near misses pass the ok() check too. No work counter is passed here.
    Result<Value> got = ResolvePlainScalar(row.in);
    // This has to stay an ASSERT, because the next line reads the value and there is none after an
    // error. It ends the test at the first failing input, while a mere mismatch below lets the
    // remaining rows run.
    ASSERT_TRUE(got.ok()) << "input: \"" << row.in << "\": " << got.error().Text();
    EXPECT_EQ(Show(*got), row.want) << "input: \"" << row.in << "\"";
  }
}

// Joins n copies with nothing between them, so a separator has to be part of s, and n = 0 gives an
// empty string.
std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Base 10 is copied whatever its length; the other bases are converted within
// a work allowance shared by the whole document.
TEST(ResolvePlainScalarTest, LongNumbers) {
  // The leading 1 keeps this in the decimal form. A leading 0 followed by sevens would match the
  // octal form, which is one of the refused inputs below.
  const std::string decimal = "1" + std::string(40000, '7');
  Result<Value> got = ResolvePlainScalar(decimal);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->text(), decimal);
  // A long head before one base 60 step is linear too.
  got = ResolvePlainScalar("1" + std::string(40000, '0') + ":30");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The head is 1 followed by 40000 zeros. Times 60 it is 6 followed by 40001 zeros, and adding 30
  // replaces the last two, which leaves 39999 zeros between the 6 and the 30.
  EXPECT_EQ(got->text(), "6" + std::string(39999, '0') + "30");

  // Only this part of the message is compared, since it is common to the five refused forms.
  const std::string too_long = "too long to convert";
  // One long input for each converted form: hexadecimal, octal, binary, base 60 integer and base
  // 60 float. They are all well formed, so the outcome has to be an error and not the fallback to
  // text that a malformed number gets. The float may start with 0, which the base 60 integer may
  // not.
  const std::vector<std::string> refused = {
      "0x" + std::string(40000, 'f'),    "0" + std::string(40000, '7'),
      "0b" + std::string(40000, '1'),    "1" + Repeat(":59", 20000),
      "0" + Repeat(":59", 20000) + ".5",
  };
  for (const auto& in : refused) {
    got = ResolvePlainScalar(in);
    // The inputs run to tens of thousands of characters, so a failure prints only the first eight,
    // enough to show the prefix.
    ASSERT_FALSE(got.ok()) << in.substr(0, 8);
    EXPECT_NE(got.error().Text().find(too_long), std::string::npos) << got.error().Text();
  }

  // A short one passes on its own but not once the allowance is spent.
  size_t work = kMaxDigitWork;
  // The counter is passed by pointer and holds what is left of the allowance. It starts full, so
  // 400 hexadecimal digits are accepted.
  got = ResolvePlainScalar("0x" + std::string(400, 'f'), &work);
  ASSERT_TRUE(got.ok());
  // A drop in the counter shows that the call charged its cost to the caller's allowance, which is
  // what lets several scalars of one document share it.
  EXPECT_LT(work, kMaxDigitWork);
  work = 10;
  // The same 400 digits that passed above are refused with 10 units left, so the result depends on
  // the remaining allowance and not on the length alone.
  EXPECT_FALSE(ResolvePlainScalar("0x" + std::string(400, 'f'), &work).ok());
  // Runs on the same nearly spent counter: 401 decimal digits must still pass, because copying
  // base 10 does not depend on the allowance.
  EXPECT_TRUE(ResolvePlainScalar("1" + std::string(400, '0'), &work).ok());
}

// Shared by the YAML and TOML document tables. An empty want can safely mean "expect an error",
// because Show gives the word null for a null value, a pair of quotes for an empty string and
// brackets or braces for an empty container.
struct DocRow {
  std::string name;
  std::string doc;
  std::string want;  // Show() of the tree, or "" when an error is expected
  std::string error_part;
};

TEST(DecodeYamlTest, Documents) {
  // In the merge rows a mapping's own keys come first and the merged ones follow, wherever "<<"
  // was written: Port before Host in srv. In the list merge, w is 1 because *a precedes *b, and
  // only z is taken from *b. The row with a NUL byte passes its length, 12, since a string built
  // from the bare literal would stop at that byte. Its column counts from 1: "b: x" fills columns
  // 1 to 4 and the NUL is column 5.
  const std::vector<DocRow> rows = {
      {"empty document is null", "", "null", ""},
      {"comment only is null", "# nothing\n", "null", ""},
      {"quoted scalars stay text", "a: 'yes'\nb: \"10\"\nc: '~'\nd: \"\"\ne: '0x1F'\n",
       "{a:\"yes\",b:\"10\",c:\"~\",d:\"\",e:\"0x1F\"}", ""},
      {"plain scalars resolve", "a: yes\nb: 10\nc: ~\nd:\ne: 0x1F\nf: 1.5\ng: off\n",
       "{a:true,b:10,c:null,d:null,e:31,f:1.5,g:false}", ""},
      {"block scalars stay text", "a: |\n  yes\nb: >\n  10\n", "{a:\"yes\n\",b:\"10\n\"}", ""},
      {"explicit str tag stays text", "a: !!str 10\n", "{a:\"10\"}", ""},
      {"explicit int tag resolves", "a: !!int 0x10\n", "{a:16}", ""},
      {"non-text keys take their text form", "1: a\nyes: b\n0x10: c\n~: d\n1.5: e\n",
       "{1:\"a\",true:\"b\",16:\"c\",null:\"d\",1.5:\"e\"}", ""},
      {"quoted key stays as written", "'yes': a\n", "{yes:\"a\"}", ""},
      {"lists", "- 1\n- two\n- [3, on]\n", "[1,\"two\",[3,true]]", ""},
      {"flow mapping", "{a: 1, b: [x, z]}", "{a:1,b:[\"x\",\"z\"]}", ""},
      {"y as a key is a boolean", "y: 1\n", "{true:1}", ""},
      {"merge of one mapping, explicit keys win",
       "base: &b {Host: h, Port: 1}\nsrv:\n  Port: 2\n  <<: *b\n",
       "{base:{Host:\"h\",Port:1},srv:{Port:2,Host:\"h\"}}", ""},
      {"explicit key wins even after the merge", "base: &b {Port: 1}\nsrv:\n  <<: *b\n  Port: 2\n",
       "{base:{Port:1},srv:{Port:2}}", ""},
      {"merge of a list, earlier mappings win",
       "a: &a {x: 1, w: 1}\nb: &b {w: 2, z: 2}\nc:\n  <<: [*a, *b]\n",
       "{a:{x:1,w:1},b:{w:2,z:2},c:{x:1,w:1,z:2}}", ""},
      {"merged mapping with its own merge", "a: &a {x: 1}\nb: &b {<<: *a, w: 2}\nc: {<<: *b}\n",
       "{a:{x:1},b:{w:2,x:1},c:{w:2,x:1}}", ""},
      {"quoted << is an ordinary key", "a: {'<<': 1}\n", "{a:{<<:1}}", ""},
      {"merge of a scalar fails", "a: {<<: 5}\n", "", "requires a mapping or a list of mappings"},
      {"merge of a list with a scalar fails", "a: &a {x: 1}\nb: {<<: [*a, 3]}\n", "",
       "requires a mapping or a list of mappings"},
      {"mapping as a key fails", "? {a: 1}\n: v\n", "", "is not a scalar"},
      {"syntax error names the place", "a: [1, 2\n", "", "yaml-cpp: error at line"},
      {"bad indentation", "a:\n  b: 1\n c: 2\n", "", "yaml-cpp: error at line"},
      {"only the first document", "a: 1\n---\nb: 2\n", "{a:1}", ""},
      {"NUL byte is refused", std::string("a: 1\nb: x\0y\n", 12), "",
       "yaml: control character 0x00 at line 2, column 5 is not allowed"},
      {"escape character is refused", "a: \x1b[0m\n", "",
       "yaml: control character 0x1b at line 1, column 4 is not allowed"},
      {"tab and carriage return are fine", "a:\t1\r\nb: 2\r\n", "{a:1,b:2}", ""},
      {"deep nesting fails without a crash", std::string(20000, '['), "", "yaml-cpp"},
  };
  for (const auto& row : rows) {
    // Only the text goes in. The decoder gets no file name, so the messages compared below can
    // name a line and column but no path.
    auto got = DecodeYaml(row.doc);
    if (row.want.empty()) {
      // The streamed part is evaluated only when the assertion fails, that is when got holds a
      // value, so reading *got there is valid.
      ASSERT_FALSE(got.ok()) << row.name << ": " << Show(*got);
      // A substring is enough: several rows carry the parser's own wording after the fixed start,
      // and pinning it whole would tie the test to the yaml-cpp release in use.
      EXPECT_NE(got.error().Text().find(row.error_part), std::string::npos)
          << row.name << ": " << got.error().Text();
    } else {
      ASSERT_TRUE(got.ok()) << row.name << ": " << got.error().Text();
      EXPECT_EQ(Show(*got), row.want) << row.name;
    }
  }
}

// Surrogate escapes in double-quoted scalars decode as lenient JSON readers
// do; the same characters anywhere else are literal text.
TEST(DecodeYamlTest, SurrogateEscapes) {
  // The UTF-8 bytes of U+FFFD, the replacement character, which stands in for a surrogate that has
  // no partner.
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600
  struct Row {
    std::string doc;
    std::string want;  // the text of key a
  };
  const std::vector<Row> rows = {
      {R"(a: "\ud800")", fffd},
      {R"(a: "\udc00")", fffd},
      {R"(a: "\uDBFF")", fffd},
      {R"(a: "\U0000d800")", fffd},
      {R"(a: "x\ud800y")", "x" + fffd + "y"},
      {R"(a: "\ud83d\ude00")", grin},
      {R"(a: "\uD83D\uDE00!")", grin + "!"},
      {R"(a: "\ud83d\U0000de00")", grin},
      {R"(a: "\ude00\ud83d")", fffd + fffd},
      {R"(a: "\ud800\ud800")", fffd + fffd},
      {R"(a: "\ud800\u0041")", fffd + "A"},
      {R"(a: "\ud800A")", fffd + "A"},
      {R"(a: "\ud800\n")", fffd + "\n"},
      {"a: \"\\ud83d\\\n  \\ude00\"", grin},  // a pair across an escaped line break
      // escaped backslashes: the run's parity decides
      {R"(a: "\\ud800")", "\\ud800"},
      {R"(a: "\\\ud800")", "\\" + fffd},
      {R"(a: "\\\\ud800")", "\\\\ud800"},
      // escapes of U+0001 still decode, next to a surrogate or not
      {R"(a: "\x01\ud800")", "\x01" + fffd},
      {R"(a: "\u0001")", "\x01"},
      {R"(a: "\U00000001ud800")", "\x01ud800"},
      // ordinary escapes are untouched
      {R"(a: "\u00e9\x41\t")",
       "\xC3\xA9"
       "A\t"},
      // with properties before the scalar
      {R"(a: &x !!str "\ud800")", fffd},
      {"a: !!str\n  \"\\ud800\"", fffd},
      {"a: &x # note\n  \"\\ud800\"", fffd},
      {R"(a: !<tag:yaml.org,2002:str> "\ud800")", fffd},
      // literal elsewhere
      {R"(a: \ud800)", "\\ud800"},
      {R"(a: '\ud800')", "\\ud800"},
      {R"(a: '\ud800\x01')", "\\ud800\\x01"},
      {"a: |\n  \\ud800 \"\\udc00\"\n", "\\ud800 \"\\udc00\"\n"},
      {"a: >\n  \\U0000d800\n", "\\U0000d800\n"},
      {R"(a: !!str \ud800)", "\\ud800"},
      {"\xEF\xBB\xBF"
       R"(a: "\ud800")",
       fffd},  // marks count after a byte order mark
      {"a: [\\ud800, \"\\ud800\"]", ""},
  };
  for (const auto& row : rows) {
    auto got = DecodeYaml(row.doc);
    ASSERT_TRUE(got.ok()) << row.doc << ": " << got.error().Text();
    const Value* a = got->Find("a");
    // Find returns a pointer that is null for an absent key, so this check must come before the
    // first use of a.
    ASSERT_NE(a, nullptr) << row.doc;
    // Only the last row holds a list. It puts a plain and a double-quoted element side by side:
    // the plain one keeps its six literal characters and the quoted one becomes U+FFFD. The
    // continue skips the string checks, which a list would fail.
    if (a->is_array()) {
      EXPECT_EQ(Show(*a), "[\"\\ud800\",\"" + fffd + "\"]") << row.doc;
      continue;
    }
    ASSERT_TRUE(a->is_string()) << row.doc;
    EXPECT_EQ(a->text(), row.want) << row.doc;
  }

  // Keys, anchors and aliases go through the same reading.
  auto got = DecodeYaml("\"k\\ud800\": &\\ud800 v\nb: *\\ud800\nc\\ud800: 1\n");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(Show(*got), "{k" + fffd + ":\"v\",b:\"v\",c\\ud800:1}");
}

// Small input with exponential output: a holds 10 texts and each later list holds the one before
// it ten times, so b stands for 100 and h, the eighth, for 10^8. The decoder has to stop with its
// own error before building that.
TEST(DecodeYamlTest, AliasBombIsRefused) {
  std::string doc = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  std::string prev = "a";
  for (char c = 'b'; c <= 'h'; ++c) {
    std::string name(1, c);
    doc += name + ": &" + name + " [";
    // Each entry is an alias of the previous list. The star belongs to the separator, so level c
    // reads [*b, *b, ...].
    for (int i = 0; i < 10; ++i) doc += (i ? ", *" : "*") + prev;
    doc += "]\n";
    // Must come after the line is built, because the entries refer to the level before this one;
    // an alias to its own anchor would be another kind of document.
    prev = name;
  }
  auto got = DecodeYaml(doc);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Text().find("yaml: document expands"), std::string::npos)
      << got.error().Text();
}

// Documents whose work is not linear in their size fail with a clear text:
// copies made for anchors, aliases and merges are counted, the text copied
// is counted, and numbers needing long conversions are refused.
TEST(DecodeYamlTest, HostileDocumentsFail) {
  // Builds a flow list of n equal items: list("x", 3) gives [x, x, x]. The item can be an alias as
  // well as a text.
  auto list = [](const std::string& item, size_t n) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) out += (i ? ", " : "") + item;
    return out + "]";
  };
  struct Row {
    std::string name;
    std::string doc;
    std::string error_part;
  };
  // Filled with push_back and not with one initialiser, since most of the documents are generated
  // by loops.
  std::vector<Row> rows;
  {
    // Nested anchors: each level stores its own copy of everything inside.
    std::string doc = "a: ";
    // Opens 400 lists inside each other, each with its own anchor. With 3000 texts in the
    // innermost, copies at each level come to 400 * 3000 = 1200000, above the limit of 1000000,
    // though the document itself holds only a few thousand values.
    for (int i = 0; i < 400; ++i) doc += "&n" + std::to_string(i) + " [";
    doc += list("x", 3000);
    // Closes exactly the 400 brackets opened above. With any other number the document would fail
    // as a syntax error and not at the limit.
    doc += std::string(400, ']') + "\n";
    rows.push_back({"nested anchors", doc, "yaml: document expands to more than 1000000 values"});
  }
  {
    // A reuse chain: each level holds the one before it.
    std::string doc = "l0: &l0 " + list("x", 3000) + "\n";
    // Level i adds only y and a list around level i - 1, but stands for more than 3000 values each
    // time, so 400 levels pass 1200000.
    for (int i = 1; i < 400; ++i) {
      doc += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [*l" + std::to_string(i - 1) +
             ", y]\n";
    }
    rows.push_back({"reuse chain", doc, "yaml: document expands to more than 1000000 values"});
  }
  {
    // A merge chain: each mapping merges the one before it.
    std::string doc = "m0: &m0 {k0: v}\n";
    // Mapping i ends up with i + 1 keys, so the 2000 mappings hold 2000 * 2001 / 2 = 2001000
    // entries in all, about twice the limit.
    for (int i = 1; i < 2000; ++i) {
      doc += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: *m" +
             std::to_string(i - 1) + ", k" + std::to_string(i) + ": v}\n";
    }
    rows.push_back({"merge chain", doc, "yaml: document expands to more than 1000000 values"});
  }
  {
    // Few values, much text.
    std::string doc = "a: &a " + std::string(10000, 'x') + "\nb: " + list("*a", 500) + "\n";
    // 500 aliases of 10000 bytes copy 5000000 bytes, above 4194304, while the number of values
    // stays in the hundreds. Only the byte limit can stop this one.
    rows.push_back({"long text aliased", doc, "yaml: aliases copy more than 4194304 bytes"});
  }
  // The place in the message is where the scalar starts: "a: " fills three columns, so the number
  // begins at column 4.
  rows.push_back({"huge hex integer", "a: 0x" + std::string(40000, 'f') + "\n",
                  "yaml: numbers in base 2, 8, 16 or 60 are too long to convert (stopped at line "
                  "1, column 4)"});
  {
    // Many moderate ones spend the document's allowance together.
    std::string doc;
    for (int i = 0; i < 200; ++i) {
      // A hexadecimal number of 400 digits passes alone in LongNumbers, so 300 digits are not
      // refused for their own length; it is the sum over the keys that runs out. The expected text
      // leaves the line number open, since it depends on where that happens.
      doc += "k" + std::to_string(i) + ": 0x" + std::string(300, 'f') + "\n";
    }
    rows.push_back({"many long hex integers", doc, "are too long to convert (stopped at line"});
  }
  for (const auto& row : rows) {
    auto got = DecodeYaml(row.doc);
    ASSERT_FALSE(got.ok()) << row.name;
    EXPECT_NE(got.error().Text().find(row.error_part), std::string::npos)
        << row.name << ": " << got.error().Text();
  }
}

// What the bounds leave alone: anchors, aliases and merges of ordinary size,
// and long base 10 numbers.
TEST(DecodeYamlTest, OrdinaryReuseLoads) {
  std::string doc = "base: &base {Host: h, Port: 1, Tags: [a, b]}\n";
  // Each mapping merges the three keys of base and overrides Port, so this is a thousand merges of
  // a small mapping, far from the millions of entries in the merge chain above.
  for (int i = 0; i < 1000; ++i) doc += "s" + std::to_string(i) + ": {<<: *base, Port: 2}\n";
  // Three anchors nested in each other, then an alias to each, so n3 is reached on its own and
  // also through n2 and n1.
  doc += "nested: &n1 {a: &n2 {b: &n3 {c: 1}}}\nagain: [*n1, *n2, *n3]\n";
  doc += "big: " + std::string(40000, '7') + "\n";
  // 998 aliases with a separator and one without make 999. At 1000 bytes each they copy 999000
  // bytes, below the 4194304 allowed.
  doc += "text: &t " + std::string(1000, 'x') + "\ntexts: [" + Repeat("*t, ", 998) + "*t]\n";
  auto got = DecodeYaml(doc);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The last mapping stands for the thousand. Port comes first as its own key, then Host and Tags
  // arrive from the merge without a second Port.
  EXPECT_EQ(Show(*got->Find("s999")), "{Port:2,Host:\"h\",Tags:[\"a\",\"b\"]}");
  EXPECT_EQ(Show(*got->Find("again")), "[{a:{b:{c:1}}},{b:{c:1}},{c:1}]");
  EXPECT_EQ(got->Find("big")->text(), std::string(40000, '7'));
  ASSERT_TRUE(got->Find("texts")->is_array());
  EXPECT_EQ(got->Find("texts")->array().size(), 999u);
}

// Every TOML number form: integers become the decimal text of their value,
// floats keep their written text without "_" and a leading "+".
TEST(DecodeTomlTest, Numbers) {
  // Unlike YAML 1.1, an exponent here needs neither a sign nor a ".", so 1e3 is a number. The
  // float with 30 decimals is more precise than a double, so its row passes only if the written
  // text is kept. Infinities and nan become the strings YAML keeps, and nan drops its sign.
  const std::vector<ScalarRow> rows = {
      {"0", "0"},
      {"+0", "0"},
      {"-0", "0"},
      {"8888", "8888"},
      {"+17", "17"},
      {"-17", "-17"},
      {"1_000", "1000"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"0x1F", "31"},
      {"0xdead_BEEF", "3735928559"},
      {"0o17", "15"},
      {"0o1_7", "15"},
      {"0b101", "5"},
      {"0b1_0", "2"},
      {"18096.0", "18096.0"},
      {"1.5", "1.5"},
      {"+1.5", "1.5"},
      {"-1.5", "-1.5"},
      {"-0.0", "-0.0"},
      {"+0.0", "0.0"},
      {"0.000_001", "0.000001"},
      {"1_000.5", "1000.5"},
      {"1e3", "1e3"},
      {"1E3", "1E3"},
      {"1e+3", "1e+3"},
      {"1.5E-3", "1.5E-3"},
      {"+1.5E+3", "1.5E+3"},
      {"1e06", "1e06"},
      {"1e1_0", "1e10"},
      {"6.626e-34", "6.626e-34"},
      {"3.141592653589793238462643383279", "3.141592653589793238462643383279"},
      {"inf", "\".inf\""},
      {"+inf", "\".inf\""},
      {"-inf", "\"-.inf\""},
      {"nan", "\".nan\""},
      {"+nan", "\".nan\""},
      {"-nan", "\".nan\""},
  };
  // The same value alone, in an array, in an inline table, after a key with
  // characters beyond ASCII, on a CRLF line and after a byte order mark.
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"a = ", "\n"},
      {"a = [1, ", ", 2]\n"},
      {"a = { b = ", " }\n"},
      {"\"\xC3\xA9\xE2\x82\xAC\" = 1.5\na = ", " # note\n"},
      {"x = 1\r\na = ", "\r\n"},
      {"\xEF\xBB\xBF"
       "a = ",
       "\n"},
  };
  for (const auto& row : rows) {
    // Each number is tried in each shape. The shapes move the number to another line, column or
    // byte offset, so a reader that locates the written text wrongly would return other digits in
    // at least one of them.
    for (const auto& [before, after] : shapes) {
      std::string doc = before + row.in + after;
      auto got = DecodeToml(doc);
      ASSERT_TRUE(got.ok()) << doc << ": " << got.error().Text();
      const Value* a = got->Find("a");
      ASSERT_NE(a, nullptr) << doc;
      // The array shape is [1, number, 2], so the tested number is the element at index 1. Rows
      // hold scalars only, so the result is not unwrapped a second time.
      if (a->is_array()) a = &a->array()[1];
      if (a->is_object()) a = a->Find("b");
      // Checked again because Find("b") in the inline table shape may have returned null.
      ASSERT_NE(a, nullptr) << doc;
      EXPECT_EQ(Show(*a), row.want) << doc;
    }
  }
  // Wider than 64 bits is not TOML.
  EXPECT_FALSE(DecodeToml("a = 9223372036854775808\n").ok());
}

TEST(DecodeTomlTest, Documents) {
  // An empty TOML document is an empty object, while an empty YAML one is null. The expected
  // members are in alphabetical order and not in the order written. The NUL row gives its length,
  // 7, and the byte is at column 6, after the five characters of "a = 1".
  const std::vector<DocRow> rows = {
      {"empty document", "", "{}", ""},
      {"scalars",
       "Name = \"svc\"\nPort = 8888\nNeg = -5\nHex = 0x1F\nRatio = 0.5\nWhole = 1.0\n"
       "Big = 1e300\nOn = true\nOff = false\n",
       "{Big:1e300,Hex:31,Name:\"svc\",Neg:-5,Off:false,On:true,Port:8888,Ratio:0.5,Whole:1.0}",
       ""},
      {"infinities and nan take the texts YAML keeps", "a = inf\nb = -inf\nc = nan\n",
       "{a:\".inf\",b:\"-.inf\",c:\".nan\"}", ""},
      {"dates as text",
       "d = 2024-03-10\nt = 07:32:00\ndt = 1979-05-27T07:32:00Z\nlt = 1979-05-27T07:32:00\n",
       "{d:\"2024-03-10\",dt:\"1979-05-27T07:32:00Z\",lt:\"1979-05-27T07:32:00\","
       "t:\"07:32:00\"}",
       ""},
      {"tables and arrays",
       "[Mysql]\nDataSource = \"dsn\"\n[[CacheRedis]]\nHost = \"h1\"\n[[CacheRedis]]\n"
       "Host = \"h2\"\n[Telemetry.OtlpHeaders]\nX-Key = \"v\"\n",
       "{CacheRedis:[{Host:\"h1\"},{Host:\"h2\"}],Mysql:{DataSource:\"dsn\"},"
       "Telemetry:{OtlpHeaders:{X-Key:\"v\"}}}",
       ""},
      {"mixed array", "a = [1, \"x\", [true]]\n", "{a:[1,\"x\",[true]]}", ""},
      {"empty array", "a = []\n", "{a:[]}", ""},
      {"syntax error names the line", "a = \n", "", "toml: "},
      {"duplicate key", "a = 1\na = 2\n", "", "(line 2,"},
      {"bad value", "Port = 88 88\n", "", "toml: "},
      {"NUL byte", std::string("a = 1\0\n", 7), "", "(line 1, column 6)"},
  };
  for (const auto& row : rows) {
    auto got = DecodeToml(row.doc);
    if (row.want.empty()) {
      ASSERT_FALSE(got.ok()) << row.name << ": " << Show(*got);
      // Where the wording belongs to the TOML parser, the rows ask only for the "toml: " prefix or
      // the position.
      EXPECT_NE(got.error().Text().find(row.error_part), std::string::npos)
          << row.name << ": " << got.error().Text();
    } else {
      ASSERT_TRUE(got.ok()) << row.name << ": " << got.error().Text();
      EXPECT_EQ(Show(*got), row.want) << row.name;
    }
  }
}

}  // namespace
}  // namespace platform::config
