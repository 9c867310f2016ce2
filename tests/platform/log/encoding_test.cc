/*
 * Pins the exact bytes that the JSON, plain and caller encoders append to a string. The table
 * tests copy a row into a RecordView, run one encoder and compare the whole output, so a change in
 * key order, escaping, number form or colour code fails a named row. Two tests take their expected
 * text from json::AppendQuoted instead, which checks that the encoder's quoting agrees with that
 * escaper. RecordView holds plain pointers to its fields and lead, so the tests keep those objects
 * alive as locals or row members until the encoder has returned.
 */
#include "platform/log/encoding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "platform/json/escape.h"

namespace platform::log {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The timestamp reaches the encoder as finished text, so the expected output needs no clock and no
// time zone.
constexpr const char* kTs = "2024-03-05T14:07:09.123+08:00";
// Can serve as a common start because "@" sorts before the lower case letters of the other keys.
// The trailing comma is right as long as some member follows, and content and level do in the rows
// below.
const std::string kTsJson = std::string("{\"@timestamp\":\"") + kTs + "\",";

// One record and the full line expected for it. An empty caller, trace or span stands for a record
// without that member, so want must not contain the key at all.
struct JsonRow {
  const char* name;
  Kind kind;
  std::string content;
  std::vector<LogField> fields;
  std::string caller, trace, span;
  bool truncated;
  std::string want;
};

// Shows that given fields are merged with the fixed members by key: duration, a field, lands
// between content and level. A field whose name is taken by a fixed member in use is dropped, and
// of two fields with the same key the later value stays, so k=1 then k=2 gives "k":2.
TEST(JsonEncoding, WritesMembersInKeyOrderWithFixedKeysWinning) {
  const std::string trace = "0af7651916cd43dd8448eb211c80319c";
  const std::string span = "b7ad6b7169203331";
  // The line feed stands in an ordinary literal because inside the raw string it would be a
  // backslash and an n; adjacent literals are joined before the + applies. The invalid byte text
  // is split after \xFF for a similar reason: a hex escape takes as many hex digits as follow, and
  // b is one.
  const std::vector<JsonRow> rows = {
      {"plain info record",
       Kind::kInfo,
       "hello",
       {},
       "log/a.cc:7",
       "",
       "",
       false,
       kTsJson + R"("caller":"log/a.cc:7","content":"hello","level":"info"})"
                 "\n"},
      {"request record",
       Kind::kInfo,
       "done",
       {{"duration", std::string("1.2ms")}},
       "api/h.cc:9",
       trace,
       span,
       false,
       kTsJson + R"("caller":"api/h.cc:9","content":"done","duration":"1.2ms","level":"info",)"
                 R"("span":"b7ad6b7169203331","trace":"0af7651916cd43dd8448eb211c80319c"})"
                 "\n"},
      {"html and separators escaped",
       Kind::kError,
       "<b>&\xE2\x80\xA8",
       {},
       "",
       "",
       "",
       false,
       kTsJson + R"("content":"\u003cb\u003e\u0026\u2028","level":"error"})"
                 "\n"},
      {"invalid utf-8 replaced",
       Kind::kSlow,
       "a\xFF"
       "b",
       {},
       "",
       "",
       "",
       false,
       kTsJson + R"("content":"a\ufffdb","level":"slow"})"
                 "\n"},
      {"fixed keys replace fields",
       Kind::kStat,
       "real",
       {{"level", std::string("fake")},
        {"content", std::string("fake")},
        {"@timestamp", std::string("fake")}},
       "",
       "",
       "",
       false,
       kTsJson + R"("content":"real","level":"stat"})"
                 "\n"},
      {"later duplicate wins",
       Kind::kDebug,
       "x",
       {{"k", int64_t{1}}, {"k", int64_t{2}}},
       "",
       "",
       "",
       false,
       kTsJson + R"("content":"x","k":2,"level":"debug"})"
                 "\n"},
      {"caller beats a field of that name",
       Kind::kInfo,
       "x",
       {{"caller", std::string("mine")}},
       "log/a.cc:1",
       "",
       "",
       false,
       kTsJson + R"("caller":"log/a.cc:1","content":"x","level":"info"})"
                 "\n"},
      {"value kinds",
       Kind::kInfo,
       "v",
       {{"s", std::string("q\"\\\n")},
        {"i", int64_t{-42}},
        {"d", 1.5},
        {"b", true},
        {"dur", std::chrono::nanoseconds(seconds(90))},
        {"e", Error::New("boom <x>")},
        {"big", 1e21},
        {"tiny", 1e-7},
        {"zero", 0.0},
        {"nil", Error()}},
       "",
       "",
       "",
       false,
       kTsJson + R"("b":true,"big":1e+21,"content":"v","d":1.5,"dur":"1m30s",)"
                 R"("e":"boom \u003cx\u003e","i":-42,"level":"info","nil":null,)"
                 R"("s":"q\"\\\n","tiny":1e-07,"zero":0})"
                 "\n"},
      {"truncated flag",
       Kind::kError,
       "abc",
       {},
       "x/y.cc:3",
       "",
       "",
       true,
       kTsJson + R"("caller":"x/y.cc:3","content":"abc","level":"error","truncated":true})"
                 "\n"},
      {"stack record level",
       Kind::kStack,
       "m\n#0 f",
       {},
       "",
       "",
       "",
       false,
       kTsJson + R"("content":"m\n#0 f","level":"error"})"
                 "\n"},
      {"alert level",
       Kind::kAlert,
       "a",
       {},
       "",
       "",
       "",
       false,
       kTsJson + R"("content":"a","level":"alert"})"
                 "\n"},
      {"severe level",
       Kind::kSevere,
       "s",
       {},
       "",
       "",
       "",
       false,
       kTsJson + R"("content":"s","level":"fatal"})"
                 "\n"},
  };
  // The record borrows the field list from the row, and the rows outlive the loop.
  for (const auto& row : rows) {
    RecordView r;
    r.kind = row.kind;
    r.timestamp = kTs;
    r.content = row.content;
    r.fields = &row.fields;
    r.caller = row.caller;
    r.trace = row.trace;
    r.span = row.span;
    r.truncated = row.truncated;
    // Starting with text in the buffer proves that the encoder appends and keeps what was there.
    std::string out = "prefix";
    Error e = AppendJson(out, r);
    // An Error tests true when it carries a failure, so false here means success, and the message
    // is printed if it does not hold.
    EXPECT_FALSE(e) << row.name << ": " << e.Text();
    EXPECT_EQ(out, "prefix" + row.want) << row.name;
  }
}

// Texts are quoted by copying when every byte is plain printable ASCII and
// through the JSON escaper otherwise; whichever path a text takes, content,
// key and text field come out exactly as the escaper writes them.
TEST(JsonEncoding, EveryTextQuotedAsTheEscaperQuotesIt) {
  for (const std::string& text : {
           // The tilde is the last printable ASCII byte and \x7f the one right after it, so these
           // texts sit on both sides of that border.
           std::string("plain text 0123 ~"),
           std::string(""),
           std::string("a\"quote"),
           std::string("back\\slash"),
           std::string("<b>&amp;</b>"),
           std::string("tab\there"),
           std::string("del\x7f"),
           std::string("line\nfeed"),
           std::string("caf\xc3\xa9"),
           std::string("sep\xe2\x80\xa8"),
           std::string("bad\xff\xfe"),
       }) {
    SCOPED_TRACE(text);
    std::string quoted;
    json::AppendQuoted(quoted, text);
    std::vector<LogField> fields = {{"f", text}};
    // Puts the text into a key as well. The leading k keeps the key from being empty when the text
    // is, which then gives "k":1.
    LogField lead{"k" + text, int64_t{1}};
    RecordView r;
    r.timestamp = kTs;
    r.content = text;
    r.lead = &lead;
    r.fields = &fields;
    std::string out;
    ASSERT_FALSE(AppendJson(out, r));
    std::string key;
    json::AppendQuoted(key, "k" + text);
    // Looks for the members one by one, which leaves their order to the table test above and keeps
    // this one about quoting.
    EXPECT_NE(out.find("\"content\":" + quoted), std::string::npos) << out;
    EXPECT_NE(out.find("\"f\":" + quoted), std::string::npos) << out;
    EXPECT_NE(out.find(key + ":1"), std::string::npos) << out;
  }
}

// Whether a text may be quoted by copying is decided sixteen bytes at a time
// where the compiler allows: one byte that needs escaping, at any place of
// texts around and across those blocks, still sends the text through the
// escaper; records of texts only (the usual ones) and records with other
// values give the same bytes.
TEST(JsonEncoding, OneByteToEscapeAnywhereIsFound) {
  // The explicit length of 10 is needed because the last byte is a NUL; built from the literal
  // alone, the string would stop before it and the zero byte would go untested.
  const std::string bad_bytes = std::string("\"\\<>&\x1f\x7f\x80\xff\x00", 10);
  // The lengths lie just below, at and just above 16, 32 and 48, so the odd byte falls inside a
  // block, on its edges and in the rest that fills no block.
  for (size_t len : {1, 2, 15, 16, 17, 31, 32, 33, 47, 48, 49}) {
    for (size_t pos = 0; pos <= len; ++pos) {
      for (char bad : bad_bytes) {
        std::string text(len, 'a');
        if (pos < len) text[pos] = bad;  // pos == len: all plain
        SCOPED_TRACE(::testing::Message() << "len " << len << " pos " << pos << " byte "
                                          << static_cast<int>(static_cast<uint8_t>(bad)));
        std::string quoted;
        json::AppendQuoted(quoted, text);
        std::vector<LogField> fields = {{"f", text}};
        RecordView r;
        r.timestamp = kTs;
        r.content = text;
        r.fields = &fields;
        // The kind is left at its default, which the encoder writes as level info. The keys
        // content, f and level are already in sorted order, so the expected line can be put
        // together by hand.
        std::string texts_only;
        ASSERT_FALSE(AppendJson(texts_only, r));
        EXPECT_EQ(texts_only, kTsJson + "\"content\":" + quoted + ",\"f\":" + quoted +
                                  ",\"level\":\"info\"}\n");
        // An integer value makes the record one that does not consist of texts alone. Its key a
        // sorts before content, so the number comes straight after the timestamp.
        LogField lead{"a", int64_t{1}};
        r.lead = &lead;
        std::string with_number;
        ASSERT_FALSE(AppendJson(with_number, r));
        EXPECT_EQ(with_number, kTsJson + "\"a\":1,\"content\":" + quoted + ",\"f\":" + quoted +
                                   ",\"level\":\"info\"}\n");
        // At pos == len the bad byte is not used, so the other nine rounds would repeat the same
        // plain text.
        if (pos == len) break;
      }
    }
  }
}

// JSON has no notation for NaN or the infinities, so encoding must fail with a message that names
// the value.
TEST(JsonEncoding, NumbersWithoutJsonFormFailAndLeaveOutputAlone) {
  struct Row {
    double value;
    const char* want;
  };
  const Row rows[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& row : rows) {
    // The good field a sorts before the bad v, as content does. An encoder that wrote members as
    // it went and stopped at v would leave a piece of a record behind, which the check for "kept"
    // catches.
    std::vector<LogField> fields = {{"a", std::string("x")}, {"v", row.value}};
    RecordView r;
    r.timestamp = kTs;
    r.content = "c";
    r.fields = &fields;
    std::string out = "kept";
    Error e = AppendJson(out, r);
    EXPECT_EQ(e.Text(), row.want);
    EXPECT_EQ(out, "kept");
  }
}

// Plain records are parts joined by tabs: time, level, content, the fields in the order given,
// then caller, trace, span and the truncated mark when present. Unlike JSON, nothing is sorted and
// content goes out as it is, line feeds and angle brackets included.
TEST(PlainEncoding, TabsFieldsInOrderAndColouredLevels) {
  struct Row {
    const char* name;
    Kind kind;
    bool colour;
    std::string content;
    std::vector<LogField> fields;
    std::string caller, trace, span;
    bool truncated;
    std::string want;
  };
  // A std::string is needed for the + in the rows, since a char pointer and a literal cannot be
  // added.
  const std::string ts = kTs;
  // With colour on, the level gets a space on both sides inside the escape sequences, so info
  // becomes " info " between the blue code and the reset. The stack row shows that kStack is
  // written as error, and the severe row that kSevere is written as fatal.
  const std::vector<Row> rows = {
      {"no colour",
       Kind::kInfo,
       false,
       "hello",
       {},
       "log/a.cc:7",
       "",
       "",
       false,
       ts + "\tinfo\thello\tcaller=log/a.cc:7\n"},
      {"fields in given order",
       Kind::kSlow,
       false,
       "slow one",
       {{"duration", std::string("1.2ms")}, {"z", int64_t{1}}, {"a", Error::New("e")}},
       "h/x.cc:2",
       "t1",
       "s1",
       true,
       ts + "\tslow\tslow one\tduration=1.2ms\tz=1\ta=e\tcaller=h/x.cc:2\ttrace=t1\tspan=s1"
            "\ttruncated=true\n"},
      {"content unchanged with line feeds",
       Kind::kStack,
       false,
       "m\n#0 f <x>",
       {},
       "",
       "",
       "",
       false,
       ts + "\terror\tm\n#0 f <x>\n"},
      {"info blue",
       Kind::kInfo,
       true,
       "c",
       {},
       "",
       "",
       "",
       false,
       ts + "\t\x1b[34;1m info \x1b[0m\tc\n"},
      {"error red",
       Kind::kError,
       true,
       "c",
       {},
       "",
       "",
       "",
       false,
       ts + "\t\x1b[31;1m error \x1b[0m\tc\n"},
      {"fatal red",
       Kind::kSevere,
       true,
       "c",
       {},
       "",
       "",
       "",
       false,
       ts + "\t\x1b[31;1m fatal \x1b[0m\tc\n"},
      {"alert red",
       Kind::kAlert,
       true,
       "c",
       {},
       "",
       "",
       "",
       false,
       ts + "\t\x1b[31;1m alert \x1b[0m\tc\n"},
      {"slow yellow",
       Kind::kSlow,
       true,
       "c",
       {},
       "",
       "",
       "",
       false,
       ts + "\t\x1b[33;1m slow \x1b[0m\tc\n"},
      {"debug yellow",
       Kind::kDebug,
       true,
       "c",
       {},
       "",
       "",
       "",
       false,
       ts + "\t\x1b[33;1m debug \x1b[0m\tc\n"},
      {"stat green",
       Kind::kStat,
       true,
       "c",
       {},
       "",
       "",
       "",
       false,
       ts + "\t\x1b[32;1m stat \x1b[0m\tc\n"},
      {"value kinds",
       Kind::kInfo,
       false,
       "v",
       {{"d", 2.25}, {"b", false}, {"dur", std::chrono::nanoseconds(milliseconds(1500))}},
       "",
       "",
       "",
       false,
       ts + "\tinfo\tv\td=2.25\tb=false\tdur=1.5s\n"},
  };
  for (const auto& row : rows) {
    RecordView r;
    r.kind = row.kind;
    r.timestamp = kTs;
    r.content = row.content;
    r.fields = &row.fields;
    r.caller = row.caller;
    r.trace = row.trace;
    r.span = row.span;
    r.truncated = row.truncated;
    std::string out;
    AppendPlain(out, r, row.colour);
    EXPECT_EQ(out, row.want) << row.name;
  }
}

TEST(CallerText, LastDirectoryFileAndLine) {
  struct Row {
    const char* file;
    int line;
    const char* want;
  };
  const Row rows[] = {
      {"/work/main/platform/log/log.cc", 42, "log/log.cc:42"},
      {"platform/http/server.cc", 7, "http/server.cc:7"},
      {"a/b.cc", 1, "a/b.cc:1"},
      {"b.cc", 3, "b.cc:3"},
      {"", 0, ":0"},
  };
  for (const auto& row : rows) {
    std::string out;
    AppendCaller(out, Caller{row.file, row.line});
    EXPECT_EQ(out, row.want) << row.file;
  }
}

}  // namespace
}  // namespace platform::log
