// The codec against the contract's worked examples and against protobuf's own
// generated classes.
#include "cmd/action/rpc/action/codec.h"

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "api/proto/action.pb.h"
#include "cmd/action/rpc/action/testing/protobuf_reference.h"

namespace actionclient {
namespace {

// Takes ints so that values above 0x7F and character literals mix freely in one list. Each is
// narrowed to a single byte, and push_back keeps zero bytes, which building the string from a C
// literal would cut off at.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Makes mismatching byte strings readable in failure output, one "0A " group per byte.
std::string Hex(std::string_view s) {
  std::string out;
  char buf[4];
  // The loop variable is unsigned because a negative char would be sign-extended when passed to
  // snprintf, so 0xFF could print as FFFFFFFF and be cut short by the four-byte buffer.
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

// Encodes a message that the test expects to be valid. A failure is recorded with the encoder's
// error text and an empty string is returned, so the calling test carries on and its byte
// comparison runs against nothing. EXPECT is used because ASSERT can't return from a function with
// a non-void result.
template <class M>
std::string MustEncode(const M& m) {
  auto r = Encode(m);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : std::string();
}

// Protobuf's own bytes for the same message: our bytes parsed by the generated
// class and written again deterministically.
template <class P>
std::string ProtobufRoundTrip(const std::string& bytes) {
  P p;
  EXPECT_TRUE(p.ParseFromString(bytes));
  return actionclient::testing::DeterministicBytes(p);
}

// Every string set here is non-empty, because an empty one would be left out of the encoding and
// its field number would go unchecked. Tests that need a bad value change one field of the copy
// they get.
AddActionLogRequest FullAction() {
  AddActionLogRequest r;
  r.id = "1";
  r.subjectId = "u-7";
  r.subjectName = "张三";
  r.subjectDescription = "an operator";
  r.subjectType = "user";
  r.ip = "10.0.0.1";
  r.subjectAction = "login";
  r.objectId = "o-9";
  r.objectName = "console";
  r.objectDescription = "web console";
  r.requestUrl = "/api/v1/login?x=1";
  r.executeDate = "2024-01-02 03:04:05";
  r.data = "{\"k\":\"v\"}";
  return r;
}

// Each case is checked twice against the hand-written bytes: once for our encoder and once for
// protobuf's rewrite of our output. A tag is the field number shifted left by three, plus the wire
// type, so ip as field 6 with length-delimited type 2 gives 6 * 8 + 2 = 0x32, followed by the
// length 7.
TEST(ActionCodec, WorkedExamplesByteForByte) {
  GetActionLogByIpRequest by_ip;
  by_ip.ip = "10.0.0.1";
  AddActionLogResponse added;
  added.success = true;
  added.msg = "ok";
  GetActionsByConditionsResponse conditions;
  // Engages the optional without setting anything inside it. Presence alone must produce 0A 00,
  // while the unset msg leaves no bytes before the code, 18 03.
  conditions.data.emplace();
  conditions.code = 3;
  AddActionLogRequest only_ip;
  only_ip.ip = "1.2.3.4";

  struct Case {
    const char* name;
    std::string ours;
    std::string want;
    std::string protobuf;
  } cases[] = {
      {"ip request", MustEncode(by_ip), Bytes({0x0A, 0x08, '1', '0', '.', '0', '.', '0', '.', '1'}),
       ProtobufRoundTrip<action::GetActionLogByIpRequest>(MustEncode(by_ip))},
      {"add answer", MustEncode(added), Bytes({0x08, 0x01, 0x12, 0x02, 'o', 'k'}),
       ProtobufRoundTrip<action::AddActionLogResponse>(MustEncode(added))},
      {"present empty data", MustEncode(conditions), Bytes({0x0A, 0x00, 0x18, 0x03}),
       ProtobufRoundTrip<action::GetActionsByConditionsResponse>(MustEncode(conditions))},
      {"only ip", MustEncode(only_ip), Bytes({0x32, 0x07, '1', '.', '2', '.', '3', '.', '4'}),
       ProtobufRoundTrip<action::AddActionLogRequest>(MustEncode(only_ip))},
      {"defaults", MustEncode(UpdateActionLogRequest{}), "",
       ProtobufRoundTrip<action::UpdateActionLogRequest>("")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(c.ours), Hex(c.want)) << c.name;
    EXPECT_EQ(Hex(c.protobuf), Hex(c.want)) << c.name;
  }
}

// A negative value is sign-extended to 64 bits before it is split into groups of seven. Nine bytes
// carry 63 bits and the tenth carries the last one, hence the final 01. For -1 the first nine are
// FF; for INT64_MIN, where only the top bit is set, they are 80, which is a continuation flag over
// zero bits.
TEST(ActionCodec, NegativeIntegersAreTenBytesAndKeepTheirWidth) {
  GetActionsByConditionsResponse narrow;
  narrow.code = -1;
  UpdateActionLogResponse wide;
  wide.code = INT64_MIN;
  std::string n = MustEncode(narrow), w = MustEncode(wide);
  EXPECT_EQ(Hex(n), Hex(Bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})));
  EXPECT_EQ(Hex(w), Hex(Bytes({0x18, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})));
  EXPECT_EQ(Hex(ProtobufRoundTrip<action::GetActionsByConditionsResponse>(n)), Hex(n));
  EXPECT_EQ(Decode<GetActionsByConditionsResponse>(n)->code, -1);
  // The value fits only in 64 bits, so a decoder that narrowed this code field would not give it
  // back.
  EXPECT_EQ(Decode<UpdateActionLogResponse>(w)->code, INT64_MIN);
}

// Every field set, lists of several elements: our bytes are protobuf's, and
// protobuf's bytes decode to the record we started from.
TEST(ActionCodec, AgreesWithGeneratedClassesOnFullMessages) {
  AddActionLogRequest add = FullAction();
  std::string bytes = MustEncode(add);
  EXPECT_EQ(Hex(ProtobufRoundTrip<action::AddActionLogRequest>(bytes)), Hex(bytes));
  action::AddActionLogRequest p;
  ASSERT_TRUE(p.ParseFromString(bytes));
  EXPECT_EQ(p.ip(), "10.0.0.1");
  EXPECT_EQ(p.subjectname(), "张三");
  EXPECT_EQ(p.data(), "{\"k\":\"v\"}");

  // This half starts from protobuf's objects, so the decoder reads bytes that our encoder had no
  // part in.
  action::GetActionLogByIpResponse list;
  list.set_total(-2);
  // The element with the empty ip has nothing to write and travels as a zero-length message. It
  // must still count as a third element, equal to a default ActionModel.
  for (const char* ip : {"a", "b", ""}) list.add_data()->set_ip(ip);
  // Only the first element gets a date, which shows that fields land in the element they belong
  // to.
  list.mutable_data(0)->set_executedate("now");
  auto decoded = Decode<GetActionLogByIpResponse>(list.SerializeAsString());
  ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
  ASSERT_EQ(decoded->data.size(), 3u);
  EXPECT_EQ(decoded->total, -2);
  EXPECT_EQ(decoded->data[0].ip, "a");
  EXPECT_EQ(decoded->data[0].executeDate, "now");
  EXPECT_EQ(decoded->data[1].ip, "b");
  EXPECT_EQ(decoded->data[2], ActionModel{});
  EXPECT_EQ(MustEncode(*decoded), list.SerializeAsString());

  action::GetActionsByConditionsResponse cond;
  cond.mutable_data()->set_total(2);
  // An empty string in a repeated field is written and kept, unlike an empty singular string,
  // which is omitted. Dropping it would shift the rows after it.
  cond.mutable_data()->add_rows("");
  cond.mutable_data()->add_rows("r2");
  cond.mutable_data()->add_columns("c");
  cond.set_msg("m");
  cond.set_code(7);
  cond.set_msgid("id");
  auto c = Decode<GetActionsByConditionsResponse>(cond.SerializeAsString());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->data.has_value());
  EXPECT_EQ(c->data->rows, (std::vector<std::string>{"", "r2"}));
  EXPECT_EQ(c->data->columns, (std::vector<std::string>{"c"}));
  EXPECT_EQ(MustEncode(*c), cond.SerializeAsString());
}

TEST(ActionCodec, DecodingEdges) {
  // Absent and present-but-empty nested data stay apart.
  auto absent = Decode<GetActionsByConditionsResponse>(Bytes({0x18, 0x03}));
  auto empty = Decode<GetActionsByConditionsResponse>(Bytes({0x0A, 0x00}));
  // Both results are checked before either is dereferenced below.
  ASSERT_TRUE(absent.ok() && empty.ok());
  EXPECT_FALSE(absent->data.has_value());
  EXPECT_EQ(absent->code, 3);
  ASSERT_TRUE(empty->data.has_value());
  EXPECT_EQ(*empty->data, ActionInfo{});

  // Zero bytes decode to defaults.
  auto none = Decode<GetActionLogByIpResponse>("");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, GetActionLogByIpResponse{});

  // Unknown fields of every wire type, and a known number with another wire
  // type than its own, are skipped.
  std::string skipped = Bytes({0x9A, 0x06, 0x02, 'z',  'z',  // field 99, length-delimited
                               0x98, 0x06, 0x05,             // field 99, varint
                               0x99, 0x06, 1,    2,    3,    4,    5,    6,    7, 8,  // fixed64
                               0x9D, 0x06, 1,    2,    3,    4,                       // fixed32
                               0x9B, 0x06, 0x0B, 0x08, 0x01, 0x0C, 0x9C, 0x06,  // nested groups
                               0x08, 0x05,             // msg (2) as a varint
                               0x12, 0x02, 'o',  'k',  // msg
                               0x0A, 0x01, 'x',        // success (1) as text
                               0x08, 0x02});           // success
  auto s = Decode<AddActionLogResponse>(skipped);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // The last value for success is the varint 2, and a bool is true for any non-zero varint. The
  // text-typed field 1 just before it has no effect on the result.
  EXPECT_TRUE(s->success);
  EXPECT_EQ(s->msg, "ok");
  // No field 3 occurs at the top level of the input, so code keeps its default.
  EXPECT_EQ(s->code, 0);
  action::AddActionLogResponse p;
  EXPECT_TRUE(p.ParseFromString(skipped));

  // The last scalar wins; a repeated nested message merges.
  auto merged = Decode<GetActionsByConditionsResponse>(
      Bytes({0x18, 0x01, 0x0A, 0x04, 0x08, 0x02, 0x12, 0x00, 0x18, 0x05, 0x0A, 0x03, 0x12, 0x01,
             'b', 0x12, 0x01, 'c'}));
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(merged->code, 5);
  EXPECT_EQ(merged->msg, "c");
  ASSERT_TRUE(merged->data.has_value());
  // The total of 2 comes from the first occurrence of data and survives the second, which doesn't
  // mention it. Rows are appended across both: "" from the first, then "b" from the second.
  // Replacing data instead of merging would lose the total and the first row.
  EXPECT_EQ(merged->data->total, 2);
  EXPECT_EQ(merged->data->rows, (std::vector<std::string>{"", "b"}));
}

TEST(ActionCodec, RefusesMalformedAnswersWithoutPartialMessages) {
  // Protobuf logs some parse failures, and this silences them while the object is in scope.
  google::protobuf::LogSilencer quiet;
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view error;
  } cases[] = {
      {"truncated text", Bytes({0x12, 0x05, 'o', 'k'}), kInvalidWireData},
      {"truncated varint", Bytes({0x18, 0x80}), kInvalidWireData},
      {"varint of eleven bytes",
       Bytes({0x18, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
       kInvalidWireData},
      {"tag of six bytes", Bytes({0x88, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01}), kInvalidWireData},
      {"length of six bytes", Bytes({0x12, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), kInvalidWireData},
      {"tag zero", Bytes({0x08, 0x01, 0x00}), kInvalidWireData},
      {"field zero", Bytes({0x02, 0x00}), kInvalidWireData},
      {"wire type 6", Bytes({0x0E}), kInvalidWireData},
      {"wire type 7", Bytes({0x0F}), kInvalidWireData},
      {"end group never opened", Bytes({0x0C}), kInvalidWireData},
      {"group never closed", Bytes({0x0B, 0x08, 0x01}), kInvalidWireData},
      {"group closed by another number", Bytes({0x0B, 0x14}), kInvalidWireData},
      {"truncated fixed64", Bytes({0x09, 1, 2, 3}), kInvalidWireData},
      {"truncated fixed32", Bytes({0x0D, 1, 2, 3}), kInvalidWireData},
      {"invalid UTF-8", Bytes({0x08, 0x01, 0x12, 0x02, 0xC3, 0x28}), kInvalidUtf8},
      {"surrogate", Bytes({0x12, 0x03, 0xED, 0xA0, 0x80}), kInvalidUtf8},
  };
  // Broken framing must give kInvalidWireData, while a well-framed string with bad content gives
  // kInvalidUtf8. In 0B 14, for example, 0B opens a group for field 1 and 14 closes one for field
  // 2. In C3 28 the lead byte asks for a continuation byte and 28 is not one. Protobuf has to
  // refuse every input as well.
  for (const auto& c : cases) {
    auto r = Decode<AddActionLogResponse>(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
    action::AddActionLogResponse p;
    EXPECT_FALSE(p.ParseFromString(c.bytes)) << c.name;
  }

  // Bad text inside a nested message and inside a list.
  auto nested = Decode<GetActionsByConditionsResponse>(Bytes({0x0A, 0x03, 0x12, 0x01, 0xFF}));
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().Text(), kInvalidUtf8);
  // The outer length of 4 is correct, but the string inside claims 5 bytes where only 2 remain.
  // The inner read must stop at the end of the nested message.
  auto truncated = Decode<GetActionLogByIpResponse>(Bytes({0x12, 0x04, 0x0A, 0x05, 'a', 'b'}));
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().Text(), kInvalidWireData);
}

// Groups may nest as deep as protobuf's limit allows, and no deeper.
TEST(ActionCodec, GroupNestingFollowsProtobufLimit) {
  google::protobuf::LogSilencer quiet;
  // Builds balanced groups of field 1: 0B opens one and 0C closes it, so a depth of 2 gives 0B 0B
  // 0C 0C.
  auto groups = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s.push_back(0x0B);
    for (int i = 0; i < depth; ++i) s.push_back(0x0C);
    return s;
  };
  // The depths 99, 100 and 101 surround the limit: 100 is the last one accepted at the top level.
  for (int depth : {1, 99, 100, 101, 500}) {
    std::string top = groups(depth);
    action::Request p;
    bool protobuf = p.ParseFromString(top);
    EXPECT_EQ(Decode<Request>(top).ok(), protobuf) << depth;
    EXPECT_EQ(protobuf, depth <= 100) << depth;

    std::string inner = groups(depth);
    std::string nested = Bytes({0x0A});
    // Writes the length as a two-byte varint, low seven bits first. Depth 100 gives 200 bytes, so
    // C8 01. Depth 1 gives 82 00, longer than necessary but still a valid varint. Two bytes reach
    // 16383, well above the 1000 bytes of depth 500.
    nested += static_cast<char>(0x80 | (inner.size() & 0x7F));
    nested += static_cast<char>(inner.size() >> 7);
    nested += inner;
    action::GetActionsByConditionsResponse q;
    bool protobuf_nested = q.ParseFromString(nested);
    // No fixed depth is expected here, only agreement with protobuf, where an embedded message
    // uses up a level of the same recursion limit.
    EXPECT_EQ(Decode<GetActionsByConditionsResponse>(nested).ok(), protobuf_nested) << depth;
  }
}

TEST(ActionCodec, EncoderRefusesInvalidUtf8) {
  AddActionLogRequest r = FullAction();
  // One bad byte in one field must fail the whole message.
  r.objectName = Bytes({'a', 0xFF});
  auto e = Encode(r);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Text(), "string field contains invalid UTF-8");
  GetActionLogByIpResponse list;
  // The check has to reach into list elements too. E4 B8 is a three-byte character without its
  // last byte.
  list.data.emplace_back().ip = Bytes({0xE4, 0xB8});
  EXPECT_FALSE(Encode(list).ok());
  ActionInfo info;
  // The first column is valid, so every element needs checking, not just the first. C0 80 is an
  // overlong form of the zero byte.
  info.columns = {"ok", Bytes({0xC0, 0x80})};
  EXPECT_FALSE(Encode(info).ok());
}

TEST(ActionCodec, Utf8Rule) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"用户", true},
      {Bytes({0xF0, 0x9F, 0x98, 0x80}), true},   // U+1F600
      {Bytes({0xF4, 0x8F, 0xBF, 0xBF}), true},   // U+10FFFF
      {Bytes({0xEF, 0xBF, 0xBF}), true},         // U+FFFF
      {Bytes({0xC0, 0xAF}), false},              // overlong
      {Bytes({0xE0, 0x80, 0xAF}), false},        // overlong
      {Bytes({0xF0, 0x80, 0x80, 0xAF}), false},  // overlong
      {Bytes({0xED, 0xBF, 0xBF}), false},        // surrogate
      {Bytes({0xF4, 0x90, 0x80, 0x80}), false},  // above U+10FFFF
      {Bytes({0xF5, 0x80, 0x80, 0x80}), false},
      {Bytes({0xE4, 0xB8}), false},  // truncated
      {Bytes({0x80}), false},
      {Bytes({0xFF}), false},
  };
  // Failures print in hex because the invalid inputs can't be shown as text. The table sits on the
  // edges of the rule: F4 8F BF BF is the highest code point and passes, while F4 90 80 80 is one
  // past it and fails. C0 AF is refused because it spells "/" (2F) in two bytes.
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.text), c.valid) << Hex(c.text);
}

TEST(ActionCodec, TextFormMatchesProtobufForAscii) {
  AddActionLogRequest add;
  add.ip = "10.0.0.1";
  // Covers quotes, backslash, the named escapes and two control bytes. A hex escape in a C++
  // literal takes in every hex digit after it, so the letter following \x01 must not be one of a
  // to f.
  add.data = "a\"b'c\\d\ne\tf\rg\x01h\x7f";
  GetActionsByConditionsResponse cond;
  cond.data.emplace();
  cond.data->rows = {"r1", ""};
  cond.code = -3;
  GetActionsByConditionsResponse empty_data;
  empty_data.data.emplace();
  GetActionLogByIpResponse list;
  list.total = 2;
  // The second element stays at its defaults and must still print, as "data { }".
  list.data.resize(2);
  list.data[0].ip = "x";
  AddActionLogResponse added;
  added.success = true;
  added.code = 9;

  action::AddActionLogRequest p_add;
  action::GetActionsByConditionsResponse p_cond, p_empty;
  action::GetActionLogByIpResponse p_list;
  action::AddActionLogResponse p_added;
  // The protobuf objects are filled from our own encoding, so the text comparisons below also
  // depend on Encode being right.
  ASSERT_TRUE(p_add.ParseFromString(MustEncode(add)));
  ASSERT_TRUE(p_cond.ParseFromString(MustEncode(cond)));
  ASSERT_TRUE(p_empty.ParseFromString(MustEncode(empty_data)));
  ASSERT_TRUE(p_list.ParseFromString(MustEncode(list)));
  ASSERT_TRUE(p_added.ParseFromString(MustEncode(added)));

  // Each text form is compared with a literal and with protobuf's output. Control bytes without a
  // named escape take three octal digits, so 01 becomes \001 and 7F becomes \177.
  EXPECT_EQ(TextForm(add), "ip: \"10.0.0.1\" data: \"a\\\"b\\'c\\\\d\\ne\\tf\\rg\\001h\\177\"");
  EXPECT_EQ(TextForm(add), p_add.ShortDebugString());
  EXPECT_EQ(TextForm(cond), "data { rows: \"r1\" rows: \"\" } code: -3");
  EXPECT_EQ(TextForm(cond), p_cond.ShortDebugString());
  EXPECT_EQ(TextForm(empty_data), "data { }");
  EXPECT_EQ(TextForm(empty_data), p_empty.ShortDebugString());
  EXPECT_EQ(TextForm(list), "total: 2 data { ip: \"x\" } data { }");
  EXPECT_EQ(TextForm(list), p_list.ShortDebugString());
  // The unset msg is left out, just as it is in the encoding.
  EXPECT_EQ(TextForm(added), "success: true code: 9");
  EXPECT_EQ(TextForm(added), p_added.ShortDebugString());
  EXPECT_EQ(TextForm(Request{}), "");
}

// Non-ASCII text stays readable, where protobuf's short form writes every
// byte in octal; bytes that are not UTF-8 are still written in octal.
TEST(ActionCodec, TextFormKeepsChineseReadable) {
  AddActionLogRequest add;
  add.subjectName = "张三";
  add.objectName = "用户管理";
  action::AddActionLogRequest p;
  ASSERT_TRUE(p.ParseFromString(MustEncode(add)));

  EXPECT_EQ(TextForm(add), "subjectName: \"张三\" objectName: \"用户管理\"");
  EXPECT_EQ(TextForm(add), actionclient::testing::Utf8SingleLineText(p));
  // Shows the contrast: the first character of subjectName is the bytes E5 BC A0, which protobuf's
  // short form writes as \345\274\240.
  EXPECT_EQ(p.ShortDebugString(),
            "subjectName: \"\\345\\274\\240\\344\\270\\211\" objectName: "
            "\"\\347\\224\\250\\346\\210\\267\\347\\256\\241\\347\\220\\206\"");

  AddActionLogRequest bad;
  // E4 B8 begins a three-byte character that FF can't complete, so all three bytes become octal,
  // and the valid character after them is still recognised and kept. Encode would refuse this
  // message, but TextForm has to print it.
  bad.ip = Bytes({'1', 0xE4, 0xB8, 0xFF}) + "用";
  EXPECT_EQ(TextForm(bad), "ip: \"1\\344\\270\\377用\"");
  // With the stray bytes escaped, the printed form is valid UTF-8 even though the field is not.
  EXPECT_TRUE(ValidUtf8(TextForm(bad)));
}

}  // namespace
}  // namespace actionclient
