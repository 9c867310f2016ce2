// Identifiers, the sampler, spans, the provider and the resource.
#include "platform/trace/trace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/trace/propagation.h"
#include "tests/platform/trace/collect.h"

namespace platform::trace {
namespace {

// Exercises sampling and span creation mostly by starting spans from a parent context and reading
// back their identifiers and flags and, through a CollectingProcessor, the data of ended spans.
// The remote parent comes from WithRemoteParent, whose fixed trace and span identifiers some
// assertions repeat literally. Tests that call StartSpan depend on the process-wide provider, so
// they set it first, and the one that installs a provider clears it again. Resource building gets
// its environment from a callback, so the real one plays no part.
Context WithRemoteParent(bool sampled, const std::string& state = "") {
  // The last two digits are the flags, 01 for sampled and 00 for not, so only the final digit
  // varies.
  auto sc = ParseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-0" +
                             std::string(sampled ? "1" : "0"));
  EXPECT_TRUE(sc.has_value());
  if (!state.empty()) sc->state = *TraceState::Parse(state);
  return ContextWithSpanContext(Context::Background(), *sc);
}

TEST(Ids, RandomLowerCaseHexAndNeverZero) {
  // Sets drop duplicates, so a size of 1000 at the end means no identifier came twice. Even for
  // 8-byte span identifiers a chance collision among 1000 is negligible.
  std::set<std::string> traces, spans;
  for (int i = 0; i < 1000; ++i) {
    TraceId t = NewTraceId();
    SpanId s = NewSpanId();
    EXPECT_NE(t, TraceId{});
    EXPECT_NE(s, SpanId{});
    traces.insert(Hex(t));
    spans.insert(Hex(s));
  }
  EXPECT_EQ(traces.size(), 1000u);
  EXPECT_EQ(spans.size(), 1000u);
  for (const std::string& h : traces) {
    // Two digits for each of the 16 bytes; leading zeros must be kept for this to hold.
    ASSERT_EQ(h.size(), 32u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
}

TEST(Sampler, RatioOfNewTracesWithinTolerance) {
  constexpr int kTraces = 100000;
  for (double ratio : {0.0, 0.01, 0.25, 0.5, 0.9, 1.0}) {
    Sampler sampler(ratio);
    int sampled = 0;
    // With an empty first argument the outcome follows the ratio alone; each true adds one to the
    // count.
    for (int i = 0; i < kTraces; ++i) sampled += sampler.ShouldSample({}, NewTraceId());
    // The binomial standard deviation is below 0.0016 here: 0.01 is over six of them.
    EXPECT_NEAR(static_cast<double>(sampled) / kTraces, ratio, 0.01) << ratio;
  }
  // Ratios outside 0 to 1 are tried against the identifier at the opposite extreme. Low values are
  // sampled first, so all zeros is the likeliest to pass and must still fail for NaN and -1, while
  // all ones is the least likely and must still pass for 7.
  Sampler nan(NAN), negative(-1), above(7);
  TraceId all_ones;
  all_ones.fill(0xff);
  EXPECT_FALSE(nan.SamplesNewTrace(TraceId{}));
  EXPECT_FALSE(negative.SamplesNewTrace(TraceId{}));
  EXPECT_TRUE(above.SamplesNewTrace(all_ones));
  // The decision reads the low 8 bytes: ratio 0.5 splits them at 2^63.
  TraceId low{}, high{};
  // Byte 8 is the most significant of the low eight: 0x7f there gives a value below 2^63, and 0x80
  // gives exactly 2^63, so the threshold itself is not sampled.
  low[8] = 0x7f;
  high[8] = 0x80;
  EXPECT_TRUE(Sampler(0.5).SamplesNewTrace(low));
  EXPECT_FALSE(Sampler(0.5).SamplesNewTrace(high));
}

TEST(Sampler, FollowsTheParentsFlag) {
  // Both providers report to this one processor, so its size counts the ended spans of both.
  auto processor = std::make_shared<CollectingProcessor>();
  TracerProvider never(ProviderOptions{0.0, nullptr, processor});
  TracerProvider always(ProviderOptions{1.0, nullptr, processor});

  // At ratio 0 a new trace would not be sampled, so a recording child can only owe it to the
  // parent's flag.
  Span child = never.Start(WithRemoteParent(true, "rojo=1"), "child", SpanKind::kServer);
  EXPECT_TRUE(child.span_context().Sampled());
  EXPECT_TRUE(child.IsRecording());
  EXPECT_EQ(Hex(child.span_context().trace_id), "4bf92f3577b34da6a3ce929d0e0e4736");
  // The child gets its own span identifier; the remote one must reappear as parent_span_id in the
  // collected data.
  EXPECT_NE(Hex(child.span_context().span_id), "00f067aa0ba902b7");
  EXPECT_EQ(child.span_context().state.ToString(), "rojo=1");  // the trace state travels on
  EXPECT_FALSE(child.span_context().remote);
  // Ending the span is what delivers it to the processor. Its context stays readable afterwards
  // and serves as the local parent below.
  child.End();
  ASSERT_EQ(processor->size(), 1u);
  EXPECT_EQ(Hex(processor->at(0).parent_span_id), "00f067aa0ba902b7");
  EXPECT_EQ(processor->at(0).kind, SpanKind::kServer);

  // The reverse case: ratio 1 must not override a parent that was not sampled. The identifiers
  // stay valid so that they can still be passed on.
  Span unsampled = always.Start(WithRemoteParent(false), "child", SpanKind::kServer);
  EXPECT_FALSE(unsampled.span_context().Sampled());
  EXPECT_FALSE(unsampled.IsRecording());
  EXPECT_TRUE(unsampled.span_context().IsValid());

  // A local parent: the child of a sampled span is sampled even at ratio 0.
  Context local = ContextWithSpanContext(Context::Background(), child.span_context());
  Span grandchild = never.Start(local, "grandchild", SpanKind::kClient);
  EXPECT_TRUE(grandchild.span_context().Sampled());
}

// What a Context is given is what it gives back, whole: remote or local,
// with or without trace state, and a local span shadowing an ancestor's
// remote context that has the same identifiers.
TEST(SpanContexts, ContextGivesBackWhatItWasGiven) {
  SpanContext remote = *ParseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  SpanContext with_state = remote;
  with_state.state = *TraceState::Parse("k=v");
  SpanContext local;
  local.trace_id = remote.trace_id;
  // Same trace but a span identifier of its own, as a span started under the remote parent would
  // have.
  local.span_id = NewSpanId();
  local.flags = 1;
  SpanContext local_unsampled = local;
  local_unsampled.flags = 0;
  SpanContext local_with_state = local;
  local_with_state.state = *TraceState::Parse("k=v");
  // Differs from with_state only in the remote mark and the trace state, so a lookup that compared
  // identifiers alone would return the ancestor's state.
  SpanContext same_ids_local = remote;  // the remote one's identifiers, local and stateless
  same_ids_local.remote = false;
  struct Row {
    const char* name;
    std::vector<SpanContext> chain;  // applied in order; the last one must come back
  };
  for (const Row& row : std::vector<Row>{
           {"remote", {remote}},
           {"remote with state", {with_state}},
           {"local", {local}},
           {"local, not sampled", {local_unsampled}},
           {"local with state", {local_with_state}},
           {"local under remote with state", {with_state, local}},
           {"same identifiers as a remote ancestor", {with_state, same_ids_local}},
           {"remote again under a local one", {local, remote}},
       }) {
    SCOPED_TRACE(row.name);
    Context ctx = Context::Background();
    // Each context is built on the previous one, so in rows with two entries the first is an
    // ancestor that the second must shadow.
    for (const SpanContext& sc : row.chain) ctx = ContextWithSpanContext(ctx, sc);
    // Compares the whole SpanContext; the two checks after it read the identifier and flags
    // through ctx.Span(), which must agree with it.
    EXPECT_EQ(SpanContextFromContext(ctx), row.chain.back());
    EXPECT_EQ(ctx.Span().span_id, row.chain.back().span_id);
    EXPECT_EQ(ctx.Span().flags, row.chain.back().flags);
  }
}

TEST(Provider, WithoutProviderTheParentsContextTravelsOn) {
  // The provider is global to the process, so one left by an earlier test would change the result.
  SetGlobalProvider(nullptr);
  Context parent = WithRemoteParent(true);
  Span span = StartSpan(parent, "x", SpanKind::kServer);
  EXPECT_FALSE(span.IsRecording());
  EXPECT_EQ(span.span_context().trace_id, SpanContextFromContext(parent).trace_id);
  // Without a provider the span stands in for its parent, down to the same span identifier. With
  // one, even at ratio 0, the identifier is new, as the next test shows.
  EXPECT_EQ(span.span_context().span_id, SpanContextFromContext(parent).span_id);
  // With neither provider nor parent there is nothing to pass on, so the context is invalid.
  Span none = StartSpan(Context::Background(), "x", SpanKind::kServer);
  EXPECT_FALSE(none.span_context().IsValid());
}

TEST(Provider, SamplerZeroWithoutExporterStillGivesEverySpanANewIdentifier) {
  // The null members are the resource and the processor: starting and ending spans must work
  // without either.
  SetGlobalProvider(std::make_shared<TracerProvider>(ProviderOptions{0.0, nullptr, nullptr}));
  Span a = StartSpan(Context::Background(), "a", SpanKind::kServer);
  Span b = StartSpan(Context::Background(), "b", SpanKind::kServer);
  EXPECT_TRUE(a.span_context().IsValid());
  EXPECT_FALSE(a.span_context().Sampled());
  EXPECT_FALSE(a.IsRecording());
  EXPECT_NE(a.span_context().trace_id, b.span_context().trace_id);
  Context parent = WithRemoteParent(true);
  Span child = StartSpan(parent, "c", SpanKind::kServer);
  EXPECT_EQ(child.span_context().trace_id, SpanContextFromContext(parent).trace_id);
  // The trace continues while the span identifier changes, although nothing is recorded on this
  // side.
  EXPECT_NE(child.span_context().span_id, SpanContextFromContext(parent).span_id);
  // Leaves no provider behind for later tests. EXPECT failures do not return early, so this line
  // is still reached after one.
  SetGlobalProvider(nullptr);
}

TEST(Span, RecordsAttributesEventsAndStatus) {
  auto processor = std::make_shared<CollectingProcessor>();
  // The lookup answers null for each variable, so the service name can only come from "svc".
  auto resource = BuildResource("svc", [](const char*) -> const char* { return nullptr; });
  TracerProvider provider(ProviderOptions{1.0, resource.resource, processor});
  {
    // The enclosing block matters: the span ends when it goes out of scope, before the processor
    // is read.
    Span span = provider.Start(Context::Background(), "/get-actions", SpanKind::kServer);
    span.SetAttribute({"http.method", "GET"});
    span.SetAttribute({"http.status_code", 200});
    span.SetAttribute({"http.status_code", 503});  // replaces
    span.SetAttribute({"ratio", 0.5});
    span.SetAttribute({"ok", true});
    // Four distinct keys are set already, so kMaxAttributes - 4 of these fit and the rest are only
    // counted. With a limit of 128, for example, 124 would fit and 76 be dropped.
    for (int i = 0; i < 200; ++i) span.SetAttribute({"k" + std::to_string(i), i});
    span.AddEvent("message", {{"message.type", "SENT"}, {"message.id", 1}});
    span.RecordError("boom");
    span.SetStatus(StatusCode::kError, "Service Unavailable");
    span.SetStatus(StatusCode::kUnset);  // ignored
    Span moved = std::move(span);        // ends once, through the moved-to span
    // Using the moved-from span is deliberate: it must be inert, and its destructor must not
    // deliver a second record.
    EXPECT_FALSE(span.IsRecording());
  }
  ASSERT_EQ(processor->size(), 1u);
  const SpanData& d = processor->at(0);
  EXPECT_EQ(d.name, "/get-actions");
  // A span started from the background context is a root, shown by an all-zero parent identifier.
  EXPECT_EQ(d.parent_span_id, SpanId{});
  EXPECT_LE(d.start, d.end);
  ASSERT_EQ(d.attributes.size(), SpanData::kMaxAttributes);
  EXPECT_EQ(d.attributes[0], Attribute("http.method", "GET"));
  // The second value took the place of the first, so the key keeps its position and uses up one
  // slot, not two.
  EXPECT_EQ(d.attributes[1], Attribute("http.status_code", 503));
  EXPECT_EQ(d.attributes[2], Attribute("ratio", 0.5));
  EXPECT_EQ(d.attributes[3], Attribute("ok", true));
  EXPECT_EQ(d.dropped_attributes, 200u - (SpanData::kMaxAttributes - 4));
  ASSERT_EQ(d.events.size(), 2u);
  EXPECT_EQ(d.events[0].name, "message");
  EXPECT_EQ(d.events[0].attributes[0], Attribute("message.type", "SENT"));
  // RecordError is stored as an event with this name, after the "message" event because events
  // keep the order of the calls.
  EXPECT_EQ(d.events[1].name, "exception");
  EXPECT_EQ(d.events[1].attributes[0], Attribute("exception.message", "boom"));
  EXPECT_EQ(d.status, StatusCode::kError);
  EXPECT_EQ(d.status_description, "Service Unavailable");
  ASSERT_NE(d.resource, nullptr);
  EXPECT_EQ(std::get<std::string>(*d.resource->Get("service.name")), "svc");

  // Ok wins over error and carries no description.
  {
    // The error is set after Ok on purpose: in the opposite order this would pass even if the last
    // call simply won.
    Span span = provider.Start(Context::Background(), "sql", SpanKind::kClient);
    span.SetStatus(StatusCode::kOk, "ignored");
    span.SetStatus(StatusCode::kError, "late");
  }
  ASSERT_EQ(processor->size(), 2u);
  EXPECT_EQ(processor->at(1).status, StatusCode::kOk);
  EXPECT_EQ(processor->at(1).status_description, "");
}

TEST(Resource, ConfiguredNameOverEnvironment) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    std::string configured;
    std::map<std::string, std::string> want;
    std::string error;  // part of the error text, "" for none
  };
  // The first row also covers trimming around keys and values and decoding %20 to a space. In the
  // third, "novalue" has no equals sign, "=x" no key, %zz is not hexadecimal and %ff decodes to a
  // byte that is not valid UTF-8; of the two entries for "a" the later one wins.
  const std::vector<Row> rows = {
      {"configured wins",
       {{"OTEL_RESOURCE_ATTRIBUTES", "service.name=env, deployment.environment = prod ,a=x%20y"},
        {"OTEL_SERVICE_NAME", "otel"}},
       "api",
       {{"service.name", "api"}, {"deployment.environment", "prod"}, {"a", "x y"}},
       ""},
      {"service name variable over attributes",
       {{"OTEL_RESOURCE_ATTRIBUTES", "service.name=env"}, {"OTEL_SERVICE_NAME", "otel"}},
       "",
       {{"service.name", "otel"}},
       ""},
      {"bad entries refused, good ones kept",
       {{"OTEL_RESOURCE_ATTRIBUTES", "a=1,novalue,=x,b=%zz,c=%ff,a=2"}},
       "api",
       {{"service.name", "api"}, {"a", "2"}},
       "[novalue =x b=%zz c=%ff]"},
      {"empty", {{"OTEL_RESOURCE_ATTRIBUTES", " "}}, "api", {{"service.name", "api"}}, ""},
  };
  for (const Row& row : rows) {
    // Works like getenv: null for an unset variable. The returned pointers refer to strings in
    // row.env, which outlives the call.
    auto r = BuildResource(row.configured, [&](const char* name) -> const char* {
      auto it = row.env.find(name);
      return it == row.env.end() ? nullptr : it->second.c_str();
    });
    std::map<std::string, std::string> got;
    std::string last;
    for (const Attribute& a : r.resource->attributes) {
      // Checked on the list itself, since the map built here would hide duplicates and wrong
      // order. Starting from "" also rules out an empty key.
      EXPECT_LT(last, a.key) << row.name;  // sorted, unique
      last = a.key;
      got[a.key] = std::get<std::string>(a.value);
    }
    // Compared in the error rows too: a refused entry must not cost the good ones.
    EXPECT_EQ(got, row.want) << row.name;
    if (row.error.empty()) {
      EXPECT_FALSE(r.error) << row.name << ": " << r.error.Text();
    } else {
      EXPECT_NE(r.error.Text().find(row.error), std::string::npos) << r.error.Text();
    }
  }
}

}  // namespace
}  // namespace platform::trace
