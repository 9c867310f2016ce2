// traceparent, tracestate and baggage: parsing, formatting, and the
// propagators over HTTP header fields and gRPC metadata.
#include "platform/trace/propagation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/headers.h"

namespace platform::trace {
namespace {

// Checks the trace propagation formats at two levels. The first three tests feed header text
// straight to the traceparent, tracestate and baggage parsers, compare what is written back, and
// list inputs that must be refused. The last two run Extract and Inject through the HTTP and
// metadata carriers, showing how the three fields combine in a Context and how one bad field
// affects the others. Valid traceparents throughout are built from the two identifiers here.
constexpr const char* kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr const char* kSpan = "00f067aa0ba902b7";

// Joins the fields without checking them, so rows can be malformed on purpose. With fields of
// normal width the result is 2+1+32+1+16+1+2 = 55 characters, and tail follows the flags with no
// separator of its own.
std::string Tp(const std::string& version, const std::string& trace, const std::string& span,
               const std::string& flags, const std::string& tail = "") {
  return version + "-" + trace + "-" + span + "-" + flags + tail;
}

TEST(Traceparent, ParseTableOfValidAndInvalidHeaders) {
  struct Row {
    std::string header;
    bool valid;
    bool sampled;
    std::string formatted;  // what it is written back as, when valid
  };
  // These have the right length and valid digits, so a check of shape alone would let them
  // through; the parser has to refuse zero identifiers explicitly.
  const std::string z32(32, '0'), z16(16, '0');
  // Flags are judged by their lowest bit: 09 is 00001001, so it is sampled and written back as 01,
  // while fe is 11111110, so it is not sampled and becomes 00.
  const std::vector<Row> rows = {
      {Tp("00", kTrace, kSpan, "01"), true, true, Tp("00", kTrace, kSpan, "01")},
      {Tp("00", kTrace, kSpan, "00"), true, false, Tp("00", kTrace, kSpan, "00")},
      // Only the sampled flag is kept.
      {Tp("00", kTrace, kSpan, "09"), true, true, Tp("00", kTrace, kSpan, "01")},
      {Tp("00", kTrace, kSpan, "fe"), true, false, Tp("00", kTrace, kSpan, "00")},
      // A later version may be longer, with a "-" after the fourth field.
      {Tp("cc", kTrace, kSpan, "01"), true, true, Tp("00", kTrace, kSpan, "01")},
      {Tp("cc", kTrace, kSpan, "01", "-what-the-future-will-be-like"), true, true,
       Tp("00", kTrace, kSpan, "01")},
      // Refused.
      {Tp("ff", kTrace, kSpan, "01"), false, false, ""},            // version ff
      {Tp("00", kTrace, kSpan, "01", "-"), false, false, ""},       // 00 is 55 long
      {Tp("00", kTrace, kSpan, "01", "-extra"), false, false, ""},  //
      {Tp("cc", kTrace, kSpan, "01", "x"), false, false, ""},       // no "-" after
      {Tp("00", z32, kSpan, "01"), false, false, ""},               // zero trace id
      {Tp("00", kTrace, z16, "01"), false, false, ""},              // zero span id
      {Tp("00", "4BF92F3577B34DA6A3CE929D0E0E4736", kSpan, "01"), false, false, ""},  // upper
      {Tp("00", kTrace, "00F067AA0BA902B7", "01"), false, false, ""},                 // upper
      {Tp("0A", kTrace, kSpan, "01"), false, false, ""},                         // upper version
      {Tp("00", kTrace, kSpan, "0A"), false, false, ""},                         // upper flags
      {Tp("00", std::string(kTrace).substr(1), kSpan, "01"), false, false, ""},  // short trace
      {Tp("00", kTrace, std::string(kSpan) + "0", "01"), false, false, ""},      // long span
      {Tp("0g", kTrace, kSpan, "01"), false, false, ""},
      {Tp("00", kTrace, kSpan, "0x"), false, false, ""},
      {"00_" + std::string(kTrace) + "-" + kSpan + "-01", false, false, ""},
      {" " + Tp("00", kTrace, kSpan, "01"), false, false, ""},
      {"", false, false, ""},
  };
  for (const Row& row : rows) {
    auto sc = ParseTraceparent(row.header);
    // An assertion rather than an expectation, so a wrong verdict ends the test here; rows that
    // are rightly refused then skip the field checks below.
    ASSERT_EQ(sc.has_value(), row.valid) << row.header;
    if (!sc) continue;
    EXPECT_EQ(Hex(sc->trace_id), kTrace);
    EXPECT_EQ(Hex(sc->span_id), kSpan);
    EXPECT_EQ(sc->Sampled(), row.sampled) << row.header;
    EXPECT_TRUE(sc->remote);
    // Output uses version 00 whatever version was read, so a cc header comes back as 00 and loses
    // its tail.
    EXPECT_EQ(FormatTraceparent(*sc), row.formatted) << row.header;
  }
}

TEST(TraceState, RoundTripsAndRefusals) {
  struct Row {
    std::string header;
    bool valid;
    std::string formatted;
  };
  // members32 holds k0 to k31 and members33 adds k32, which puts one list on each side of the
  // accepted member count.
  std::string members32, members33;
  for (int i = 0; i < 33; ++i) {
    std::string m = "k" + std::to_string(i) + "=v";
    if (i < 32) members32 += (i ? "," : "") + m;
    members33 += (i ? "," : "") + m;
  }
  const std::vector<Row> rows = {
      {"rojo=00f067aa0ba902b7,congo=t61rcWkgMzE", true, "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"},
      {" a=1 ,\t b=2 ", true, "a=1,b=2"},
      {",,a=1,,", true, "a=1"},
      {"", true, ""},
      {"tenant@sys=v,0t-_*/@s=x", true, "tenant@sys=v,0t-_*/@s=x"},
      {"a= b", true, "a= b"},  // a value may start with a blank
      {"a=!\"#$%&'()*+-./:;<>?@[\\]^_`{|}~", true, "a=!\"#$%&'()*+-./:;<>?@[\\]^_`{|}~"},
      {members32, true, members32},
      {members33, false, ""},
      {"a=1,a=2", false, ""},
      {"A=1", false, ""},
      {"1a=1", false, ""},
      {"a", false, ""},
      {"a=", false, ""},
      {"a=b=c", false, ""},
      {"a=\x7f", false, ""},
      {"t@=v", false, ""},
      {"@s=v", false, ""},
      {"t@1s=v", false, ""},
      {"t@abcdefghijklmno=v", false, ""},  // system id of 15
      {"a" + std::string(256, 'b') + "=v", false, ""},
      {"a=" + std::string(257, 'v'), false, ""},
  };
  for (const Row& row : rows) {
    auto ts = TraceState::Parse(row.header);
    ASSERT_EQ(ts.ok(), row.valid) << row.header;
    if (!ts.ok()) continue;
    EXPECT_EQ(ts->ToString(), row.formatted);
    // Parsing the written text again must give an equal object, so formatting loses nothing that
    // parsing kept.
    auto again = TraceState::Parse(ts->ToString());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *ts);
  }
}

TEST(Baggage, RoundTripsAndRefusals) {
  // Blanks around the delimiters vanish, also inside a property, so "property2 = v" becomes
  // "property2=v". In value%202 the escape is %20 and the final 2 is plain text, which gives
  // "value 2".
  auto b = Baggage::Parse("key1=value1;property1;property2 = v, key2 = value%202 ,k3=%E4%BD%A0");
  ASSERT_TRUE(b.ok()) << b.error().Text();
  ASSERT_EQ(b->members().size(), 3u);
  EXPECT_EQ(b->members()[0], (Baggage::Member{"key1", "value1", {"property1", "property2=v"}}));
  EXPECT_EQ(*b->Get("key2"), "value 2");
  EXPECT_EQ(*b->Get("k3"), "\xE4\xBD\xA0");
  EXPECT_EQ(b->ToString(), "key1=value1;property1;property2=v,key2=value%202,k3=%E4%BD%A0");
  auto again = Baggage::Parse(b->ToString());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *b);

  auto dup = Baggage::Parse("a=1,b=2,a=3");
  ASSERT_TRUE(dup.ok());
  // The later value wins but keeps the place of the first occurrence, so a stays ahead of b.
  EXPECT_EQ(dup->ToString(), "a=3,b=2");

  Baggage set;
  // Set takes the raw text and ToString does the escaping: comma, semicolon, space and percent
  // become %2C, %3B, %20 and %25. The refused key leaves no member behind.
  EXPECT_TRUE(set.Set("user", "a,b;c d%"));
  EXPECT_FALSE(set.Set("bad key", "x"));
  EXPECT_EQ(set.ToString(), "user=a%2Cb%3Bc%20d%25");
  EXPECT_EQ(*Baggage::Parse(set.ToString())->Get("user"), "a,b;c d%");

  // big is 2+8191 = 8193 bytes long. many has 181 well-formed members, k0 to k180, in 1156 bytes,
  // so it tests the member count and not the length.
  std::string many, big = "k=" + std::string(8191, 'v');
  for (int i = 0; i < 181; ++i) many += (i ? ",k" : "k") + std::to_string(i) + "=v";
  // Empty members are refused here, though tracestate skips them. The escape in k=%ff is well
  // formed, but the byte it decodes to is not valid UTF-8.
  for (const std::string& bad :
       {std::string("=v"), std::string("k"), std::string("k=v,"), std::string(",k=v"),
        std::string("k=va lue"), std::string("k=%zz"), std::string("k=%4"), std::string("k=%ff"),
        std::string("k=\"x\""), std::string("k=a\\b"), std::string("k=v;"), std::string("k=v;=p"),
        std::string("k y=v"), many, big}) {
    // The message is cut to 40 characters so the two long inputs don't flood the log.
    EXPECT_FALSE(Baggage::Parse(bad).ok()) << bad.substr(0, 40);
  }
}

TEST(Propagation, ExtractsFromHeadersAndInjectsIntoMetadata) {
  http::Headers in;
  // The capitalised names must still be found, and repeated Tracestate and Baggage fields are
  // joined in order with a comma, giving "rojo=1,congo=2".
  in.Add("Traceparent", Tp("00", kTrace, kSpan, "01"));
  in.Add("Tracestate", "rojo=1");
  in.Add("Tracestate", "congo=2");
  in.Add("Baggage", "user=alice");
  in.Add("Baggage", "tenant=t%201");
  // Extraction goes through a const reference, so it has to work on headers it cannot modify.
  const http::Headers& view = in;
  HeaderCarrier carrier(view);
  Context ctx = Extract(Context::Background(), carrier);

  // The identifiers are also where log records read them.
  EXPECT_EQ(ctx.Span().TraceIdHex(), kTrace);
  EXPECT_EQ(ctx.Span().SpanIdHex(), kSpan);
  SpanContext sc = SpanContextFromContext(ctx);
  EXPECT_TRUE(sc.remote && sc.Sampled());
  EXPECT_EQ(sc.state.ToString(), "rojo=1,congo=2");
  EXPECT_EQ(BaggageFromContext(ctx).ToString(), "user=alice,tenant=t%201");

  // The stale traceparent must be replaced, not joined by a second one, since two would make the
  // receiver ignore both. The unrelated app entry has to survive.
  MetadataCarrier::Pairs md = {{"app", "a"}, {"traceparent", "stale"}};
  MetadataCarrier out(md);
  Inject(ctx, out);
  EXPECT_EQ(md, (MetadataCarrier::Pairs{{"app", "a"},
                                        {"traceparent", Tp("00", kTrace, kSpan, "01")},
                                        {"tracestate", "rojo=1,congo=2"},
                                        {"baggage", "user=alice,tenant=t%201"}}));

  // And back from metadata into response headers.
  Context back = Extract(Context::Background(), MetadataCarrier(md));
  http::Headers response;
  // Names the mutable Headers type because Inject writes through this carrier.
  HeaderCarrier<http::Headers> rc(response);
  Inject(back, rc);
  EXPECT_EQ(response.Get("traceparent"), Tp("00", kTrace, kSpan, "01"));
  EXPECT_EQ(response.Get("tracestate"), "rojo=1,congo=2");
  EXPECT_EQ(response.Get("baggage"), "user=alice,tenant=t%201");
}

TEST(Propagation, InvalidFieldsAreIgnored) {
  struct Row {
    const char* name;
    MetadataCarrier::Pairs md;
    bool span;
    std::string state;
    std::string baggage;
  };
  // Flags 00 mean not sampled, yet the span context is still valid, so these rows show that
  // validity does not depend on sampling.
  const std::string tp = Tp("00", kTrace, kSpan, "00");
  // Two traceparents are refused even when identical, but baggage is read independently and still
  // arrives. Tracestate depends on a valid traceparent, while a bad tracestate or baggage is
  // dropped whole, a=1 included, and leaves the span intact.
  const std::vector<Row> rows = {
      {"two traceparents",
       {{"traceparent", tp}, {"traceparent", tp}, {"baggage", "a=1"}},
       false,
       "",
       "a=1"},
      {"bad traceparent: its tracestate is not read",
       {{"traceparent", "00-xyz"}, {"tracestate", "a=1"}},
       false,
       "",
       ""},
      {"bad tracestate dropped whole",
       {{"traceparent", tp}, {"tracestate", "a=1,B=2"}},
       true,
       "",
       ""},
      {"bad baggage dropped whole", {{"traceparent", tp}, {"baggage", "a=1,b"}}, true, "", ""},
      {"nothing", {}, false, "", ""},
  };
  for (Row row : rows) {
    Context ctx = Extract(Context::Background(), MetadataCarrier(row.md));
    SpanContext sc = SpanContextFromContext(ctx);
    EXPECT_EQ(sc.IsValid(), row.span) << row.name;
    // The span is checked through both accessors, which must agree, because log records read the
    // identifiers from ctx.Span().
    EXPECT_EQ(ctx.Span().IsValid(), row.span) << row.name;
    EXPECT_EQ(sc.state.ToString(), row.state) << row.name;
    EXPECT_EQ(BaggageFromContext(ctx).ToString(), row.baggage) << row.name;
  }
  // Nothing to write for a context without a span or baggage.
  MetadataCarrier::Pairs md;
  MetadataCarrier out(md);
  Inject(Context::Background(), out);
  // No fields at all may be added, not even ones with empty values.
  EXPECT_TRUE(md.empty());
}

}  // namespace
}  // namespace platform::trace
