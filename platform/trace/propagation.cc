/*
 * Carries trace context and baggage between a Context and text headers, in the W3C traceparent,
 * tracestate and baggage formats. Extract reads a carrier on the way in and returns the parent
 * context with what it found; Inject writes the same headers on the way out. Input that does not
 * parse raises no error: that header is passed over and the parent's value stays. The tracestate
 * depends on the traceparent and is ignored without a valid one, while baggage is handled on its
 * own.
 */
#include "platform/trace/propagation.h"

#include <algorithm>

#include "platform/core/text.h"

namespace platform::trace {

namespace {

// Upper-case digits give -1 on purpose: traceparent allows lower case alone.
int LowerHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Lower-case hex into bytes; false on any other character.
bool DecodeHex(std::string_view s, uint8_t* out) {
  for (size_t i = 0; i < s.size() / 2; ++i) {
    int hi = LowerHex(s[2 * i]), lo = LowerHex(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

// A header sent several times means one list, in order: "a=1" and "b=2" become "a=1,b=2".
std::string Joined(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) {
    if (!out.empty()) out += ',';
    out += v;
  }
  return out;
}

}  // namespace

std::optional<SpanContext> ParseTraceparent(std::string_view h) {
  constexpr size_t kLength = 55;
  // The fields take 2, 32, 16 and 2 characters with three dashes between them, 55 in all, which
  // puts the dashes at 2, 35 and 52. The length is tested first, so the indexing stays inside the
  // string.
  if (h.size() < kLength || h[2] != '-' || h[35] != '-' || h[52] != '-') return std::nullopt;
  uint8_t version = 0, flags = 0;
  if (!DecodeHex(h.substr(0, 2), &version) || version == 0xff) return std::nullopt;
  // Version 00 has exactly four fields; a later version may add fields after a "-".
  if (version == 0 ? h.size() != kLength : (h.size() > kLength && h[kLength] != '-')) {
    return std::nullopt;
  }
  SpanContext sc;
  if (!DecodeHex(h.substr(3, 32), sc.trace_id.data()) ||
      !DecodeHex(h.substr(36, 16), sc.span_id.data()) || !DecodeHex(h.substr(53, 2), &flags)) {
    return std::nullopt;
  }
  if (!sc.IsValid()) return std::nullopt;
  // Keeps the sampled bit alone: flags "03" become 1.
  sc.flags = flags & 1;
  sc.remote = true;
  return sc;
}

std::string FormatTraceparent(const SpanContext& sc) {
  // Written in place: one allocation for the 55 characters.
  static constexpr char kHex[] = "0123456789abcdef";
  // Filled with dashes, so the separators are already in place and the loops write around them.
  std::string out(55, '-');
  out[0] = out[1] = '0';
  for (size_t i = 0; i < sc.trace_id.size(); ++i) {
    out[3 + 2 * i] = kHex[sc.trace_id[i] >> 4];
    out[4 + 2 * i] = kHex[sc.trace_id[i] & 15];
  }
  for (size_t i = 0; i < sc.span_id.size(); ++i) {
    out[36 + 2 * i] = kHex[sc.span_id[i] >> 4];
    out[37 + 2 * i] = kHex[sc.span_id[i] & 15];
  }
  out[53] = '0';
  out[54] = sc.Sampled() ? '1' : '0';
  return out;
}

std::vector<std::string> MetadataCarrier::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : md_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

void MetadataCarrier::Set(std::string_view key, std::string value) {
  // Keys are stored in lower case, and Values compares exactly, so look-ups must use lower-case
  // keys. All earlier entries under the key are replaced by one.
  std::string k = ToLower(key);
  md_.erase(std::remove_if(md_.begin(), md_.end(), [&](const auto& p) { return p.first == k; }),
            md_.end());
  md_.emplace_back(std::move(k), std::move(value));
}

Context Extract(const Context& parent, const TextMapCarrier& carrier) {
  Context ctx = parent;
  std::vector<std::string> parents = carrier.Values(kTraceparent);
  // Two or more traceparent values are ignored like none, as nothing tells which one is right.
  if (parents.size() == 1) {
    if (std::optional<SpanContext> sc = ParseTraceparent(parents[0])) {
      std::vector<std::string> states = carrier.Values(kTracestate);
      if (!states.empty()) {
        // A tracestate that does not parse costs just the state; the IDs and flags are still used.
        if (auto ts = TraceState::Parse(Joined(states)); ts.ok()) sc->state = std::move(*ts);
      }
      ctx = ContextWithSpanContext(ctx, *sc);
    }
  }
  std::vector<std::string> baggage = carrier.Values(kBaggage);
  if (!baggage.empty()) {
    auto b = Baggage::Parse(Joined(baggage));
    if (b.ok() && !b->empty()) ctx = ContextWithBaggage(ctx, std::move(*b));
  }
  return ctx;
}

void Inject(const Context& ctx, TextMapCarrier& carrier) {
  SpanContext sc = SpanContextFromContext(ctx);
  // Without a valid span context neither trace header is set, and entries already in the carrier
  // are left alone.
  if (sc.IsValid()) {
    carrier.Set(kTraceparent, FormatTraceparent(sc));
    if (!sc.state.empty()) carrier.Set(kTracestate, sc.state.ToString());
  }
  Baggage b = BaggageFromContext(ctx);
  if (!b.empty()) carrier.Set(kBaggage, b.ToString());
}

}  // namespace platform::trace
