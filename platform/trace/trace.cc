/*
 * Carries a span from its start to its processor and parses the text forms that travel with it.
 * Starting a span reads the parent's span context out of the Context, picks identifiers, asks the
 * sampler, and allocates SpanData just for a sampled span with a processor; ending it moves that
 * data to the processor. The header parsers run callbacks through Split and give up at the first
 * bad piece, while the resource parser collects what it refuses and goes on. Shared state is
 * small: a generator per thread, an atomic provider pointer and an error handler behind a mutex.
 */
#include "platform/trace/trace.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "platform/core/text.h"
#include "platform/json/escape.h"

namespace platform::trace {

namespace {

// ---- identifiers ----

uint64_t SplitMix(uint64_t& x) {
  // Spreads one 64-bit seed over several words. Each step is a one-to-one mix of a counter that
  // moves by an odd constant, so four calls in a row give four different words; the generator's
  // state can therefore not be all zero, from which it would produce zeros forever.
  uint64_t z = (x += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// xoshiro256**: fast, per thread, seeded once from the system's entropy.
// Identifiers need to be unique and unpredictable enough to spread, not secret.
class IdGenerator {
 public:
  IdGenerator() {
    std::random_device rd;
    // Thread id and clock are mixed in so that threads are likely to get different seeds even
    // where random_device repeats itself.
    uint64_t seed = (uint64_t{rd()} << 32) ^ rd();
    seed ^= static_cast<uint64_t>(std::hash<std::thread::id>()(std::this_thread::get_id()));
    seed ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (uint64_t& w : s_) w = SplitMix(seed);
  }
  uint64_t Next() {
    uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    // Both the result and t need s_[1] as it was before this step, so they are taken ahead of the
    // updates. The order of the XOR lines matters too, since later ones read words changed by
    // earlier ones.
    uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }

 private:
  // k must lie in 1 to 63: with 0 the right shift would be by 64, which is undefined.
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

IdGenerator& Generator() {
  thread_local IdGenerator gen;
  return gen;
}

void PutWord(uint8_t* out, uint64_t w) {
  // Highest byte first. SamplesNewTrace reads bytes 8 to 15 in the same order, so for a new trace
  // it sees the second generated word unchanged.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(w >> (56 - 8 * i));
}

// ---- grammar helpers ----

bool IsLcAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view TrimOws(std::string_view s) { return Trim(s, " \t"); }

// Splits on `sep`, calling fn(piece) for each; stops when fn returns false.
template <class Fn>
bool Split(std::string_view s, char sep, Fn fn) {
  // The last piece is passed on too, even when empty: "a,b" gives "a" and "b", "a," gives "a" and
  // "", and "" gives one empty piece. Callbacks have to decide what an empty piece means.
  while (true) {
    size_t at = s.find(sep);
    if (!fn(s.substr(0, at))) return false;
    if (at == std::string_view::npos) return true;
    s.remove_prefix(at + 1);
  }
}

bool IsKeyChar(char c) {
  return IsLcAlpha(c) || IsDigit(c) || c == '_' || c == '-' || c == '*' || c == '/';
}

// simple-key, or tenant-id "@" system-id.
bool ValidTraceStateKey(std::string_view k) {
  size_t at = k.find('@');
  if (at == std::string_view::npos) {
    if (k.empty() || k.size() > 256 || !IsLcAlpha(k[0])) return false;
    return std::all_of(k.begin(), k.end(), IsKeyChar);
  }
  // The cut is at the first "@"; a second one ends up in the system part and fails IsKeyChar. The
  // limits add up to the 256 of a simple key: 241 + 1 + 14. A tenant may begin with a digit, a
  // simple key may not.
  std::string_view tenant = k.substr(0, at), system = k.substr(at + 1);
  if (tenant.empty() || tenant.size() > 241 || !(IsLcAlpha(tenant[0]) || IsDigit(tenant[0]))) {
    return false;
  }
  if (system.empty() || system.size() > 14 || !IsLcAlpha(system[0])) return false;
  return std::all_of(tenant.begin(), tenant.end(), IsKeyChar) &&
         std::all_of(system.begin(), system.end(), IsKeyChar);
}

// 1 to 256 printable characters other than "," and "=", not ending in a blank.
bool ValidTraceStateValue(std::string_view v) {
  if (v.empty() || v.size() > 256 || v.back() == ' ') return false;
  for (char c : v) {
    // Bytes above 0x7f are refused whether char is signed or not: they compare either below 0x20
    // or above 0x7e.
    if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
  }
  return true;
}

// RFC 7230 token character.
bool IsTChar(char c) {
  if (IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTChar); }

// baggage-octet: printable ASCII without blank, '"', ',', ';' and '\'.
bool IsBaggageOctet(char c) {
  return c >= 0x21 && c <= 0x7e && c != '"' && c != ',' && c != ';' && c != '\\';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `s`; false on a bad escape or when the result is not UTF-8.
bool PercentDecode(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two characters must follow the "%". In "a%4" the sign is at 1 and 1 + 2 reaches the size 3,
    // so it is refused; "%41" passes and gives 4 * 16 + 1 = 65, "A".
    if (i + 2 >= s.size()) return false;
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked after decoding because one character may be spread over several escapes: "%C3%A9" is
  // valid only as the pair of bytes.
  for (size_t i = 0; i < out.size();) {
    size_t n = json::ValidUtf8Length(out, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void PercentEncode(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    // "%" is a legal octet but must be escaped, or a value holding the text "%41" would come back
    // as "A". A blank becomes "%20".
    if (IsBaggageOctet(c) && c != '%') {
      out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
}

const ContextKey kSpanKey{"trace.span_context"};
const ContextKey kBaggageKey{"trace.baggage"};

// ---- process-wide state ----

std::atomic<TracerProvider*> g_provider{nullptr};

std::mutex& HandlerMutex() {
  // Allocated and not freed, like the handler below, so that an error reported during static
  // destruction still finds both alive.
  static std::mutex* mu = new std::mutex();
  return *mu;
}
std::function<void(const Error&)>& Handler() {
  static auto* h = new std::function<void(const Error&)>();
  return *h;
}

}  // namespace

// ---- identifiers ----

TraceId NewTraceId() {
  TraceId id;
  // All zero means "no identifier" to IsValid, so such a draw is repeated. One zero word out of
  // the two is fine.
  do {
    PutWord(id.data(), Generator().Next());
    PutWord(id.data() + 8, Generator().Next());
  } while (id == TraceId{});
  return id;
}

SpanId NewSpanId() {
  SpanId id;
  do {
    PutWord(id.data(), Generator().Next());
  } while (id == SpanId{});
  return id;
}

std::string Hex(const uint8_t* data, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

// ---- trace state ----

const std::vector<TraceState::Member>& TraceState::members() const {
  // Gives a null list something to refer to, so callers can iterate without a check and a null
  // list compares equal to an empty one.
  static const std::vector<Member> kEmpty;
  return members_ ? *members_ : kEmpty;
}

Result<TraceState> TraceState::Parse(std::string_view header) {
  // Filled while still private to this call, then moved into a pointer to const; from there on
  // copies can share it without locking.
  auto members = std::make_shared<std::vector<Member>>();
  std::string bad;
  bool ok = Split(header, ',', [&](std::string_view m) {
    m = TrimOws(m);
    if (m.empty()) return true;  // empty members are allowed and skipped
    size_t eq = m.find('=');
    if (eq == std::string_view::npos) {
      bad = "tracestate member without \"=\"";
      return false;
    }
    // The cut is at the first "=", and a value may not contain another, so "a=1=2" is refused.
    std::string_view k = m.substr(0, eq), v = m.substr(eq + 1);
    if (!ValidTraceStateKey(k)) {
      bad = "invalid tracestate key";
      return false;
    }
    if (!ValidTraceStateValue(v)) {
      bad = "invalid tracestate value";
      return false;
    }
    for (const Member& seen : *members) {
      if (seen.key == k) {
        bad = "duplicate tracestate key";
        return false;
      }
    }
    // Reached after blank members were skipped, so those do not count. A 33rd real member refuses
    // the whole header; the list is not cut short.
    if (members->size() == kMaxMembers) {
      bad = "more than 32 tracestate members";
      return false;
    }
    members->push_back(Member{std::string(k), std::string(v)});
    return true;
  });
  if (!ok) return Error::New(bad);
  TraceState ts;
  if (!members->empty()) ts.members_ = std::move(members);
  return ts;
}

std::string TraceState::ToString() const {
  std::string out;
  for (const Member& m : members()) {
    if (!out.empty()) out += ',';
    out += m.key;
    out += '=';
    out += m.value;
  }
  return out;
}

// ---- span context ----

bool SpanContext::IsValid() const { return trace_id != TraceId{} && span_id != SpanId{}; }

platform::SpanContext SpanContext::Ids() const {
  // The outer namespace's type has no place here for trace state or the remote mark, which is why
  // ContextWithSpanContext may have to store the full struct as well.
  platform::SpanContext ids;
  ids.trace_id = trace_id;
  ids.span_id = span_id;
  ids.flags = flags;
  return ids;
}

// ---- baggage ----

Result<Baggage> Baggage::Parse(std::string_view header) {
  if (header.size() > kMaxBytes) return Error::New("baggage longer than 8192 bytes");
  Baggage b;
  std::string bad;
  size_t count = 0;
  bool ok = Split(header, ',', [&](std::string_view m) {
    // Counts pieces as they come, before keys are compared, so a repeated key uses up the limit as
    // well.
    if (++count > kMaxMembers) {
      bad = "more than 180 baggage members";
      return false;
    }
    Member member;
    bool first = true;
    // The first piece is the member itself and the later ones are its properties: "k=v;p;q=1"
    // gives k with value "v" and the properties "p" and "q=1". An empty piece has no token and
    // spoils the member, so an empty header is refused too.
    bool good = Split(m, ';', [&](std::string_view part) {
      size_t eq = part.find('=');
      std::string_view k = TrimOws(part.substr(0, eq));
      if (!IsToken(k)) return false;
      if (first) {
        first = false;
        if (eq == std::string_view::npos) return false;  // a member needs a value
        std::string_view v = TrimOws(part.substr(eq + 1));
        // The test runs on the text as sent: a raw blank inside the value is refused, while "%20"
        // passes and is decoded below. An empty value is accepted.
        if (!std::all_of(v.begin(), v.end(), IsBaggageOctet)) return false;
        member.key = std::string(k);
        return PercentDecode(v, member.value);
      }
      if (eq == std::string_view::npos) {
        member.properties.emplace_back(k);
        return true;
      }
      std::string_view v = TrimOws(part.substr(eq + 1));
      if (!std::all_of(v.begin(), v.end(), IsBaggageOctet)) return false;
      member.properties.push_back(std::string(k) + "=" + std::string(v));
      return true;
    });
    if (!good) {
      bad = "invalid baggage member";
      return false;
    }
    for (Member& seen : b.members_) {
      if (seen.key == member.key) {
        // The replacement takes the earlier one's place and brings its own properties:
        // "a=1,b=2,a=3" gives a=3, then b=2.
        seen = std::move(member);  // the last one wins
        return true;
      }
    }
    b.members_.push_back(std::move(member));
    return true;
  });
  if (!ok) return Error::New(bad);
  return b;
}

std::string Baggage::ToString() const {
  std::string out;
  for (const Member& m : members_) {
    if (!out.empty()) out += ',';
    out += m.key;
    out += '=';
    PercentEncode(m.value, out);
    // Properties were stored undecoded, so they go out as they are; encoding them again would turn
    // "%20" into "%2520".
    for (const std::string& p : m.properties) {
      out += ';';
      out += p;
    }
  }
  return out;
}

const std::string* Baggage::Get(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

bool Baggage::Set(std::string key, std::string value) {
  // A key is written without escaping, so it has to be a token; the value may hold other
  // characters because ToString escapes them.
  if (!IsToken(key)) return false;
  for (Member& m : members_) {
    if (m.key == key) {
      m.value = std::move(value);
      // The old properties described the old value.
      m.properties.clear();
      return true;
    }
  }
  members_.push_back(Member{std::move(key), std::move(value), {}});
  return true;
}

// ---- context ----

Context ContextWithSpanContext(const Context& parent, const SpanContext& span) {
  // A local span without trace state is told whole by the identifiers the
  // Context carries (SpanContextFromContext gives it back from them), unless
  // an ancestor's full context has the same identifiers: then the full form
  // is needed to shadow it. One context node instead of two and a copy.
  if (!span.remote && span.state.empty()) {
    const auto* full = parent.Value<SpanContext>(&kSpanKey);
    if (full == nullptr || full->trace_id != span.trace_id || full->span_id != span.span_id) {
      return parent.WithSpan(span.Ids());
    }
  }
  // WithSpan is needed here as well: the stored struct is believed only while its identifiers
  // match those of Context::Span().
  return parent.WithSpan(span.Ids()).WithValue(&kSpanKey, std::make_shared<SpanContext>(span));
}

SpanContext SpanContextFromContext(const Context& ctx) {
  const platform::SpanContext& ids = ctx.Span();
  const auto* full = ctx.Value<SpanContext>(&kSpanKey);
  // The full context counts only while it is the one the Context names: a
  // later WithSpan by other code wins.
  if (full != nullptr && full->trace_id == ids.trace_id && full->span_id == ids.span_id) {
    return *full;
  }
  // Rebuilt from identifiers alone, with no trace state and remote false, which is exactly the
  // case that ContextWithSpanContext stores in the short form.
  SpanContext sc;
  sc.trace_id = ids.trace_id;
  sc.span_id = ids.span_id;
  sc.flags = ids.flags;
  return sc;
}

Context ContextWithBaggage(const Context& parent, Baggage baggage) {
  // Replaces the parent's baggage for this context and does not merge with it. To add a member,
  // change the copy from BaggageFromContext and store that.
  return parent.WithValue(&kBaggageKey, std::make_shared<Baggage>(std::move(baggage)));
}

Baggage BaggageFromContext(const Context& ctx) {
  const auto* b = ctx.Value<Baggage>(&kBaggageKey);
  return b ? *b : Baggage();
}

// ---- resource ----

const AttributeValue* Resource::Get(std::string_view key) const {
  for (const Attribute& a : attributes) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

namespace {

void Put(Attributes& attrs, Attribute a) {
  // Keeps keys unique, as Resource requires; BuildResource relies on later calls overriding
  // earlier ones.
  for (Attribute& seen : attrs) {
    if (seen.key == a.key) {
      seen.value = std::move(a.value);
      return;
    }
  }
  attrs.push_back(std::move(a));
}

}  // namespace

ParsedAttributes ParseResourceAttributes(std::string_view text) {
  ParsedAttributes out;
  std::string refused;
  std::unordered_map<std::string, size_t> index;  // key -> position in out.attributes
  // Without this, blank text would reach Split as a single empty entry instead of meaning "nothing
  // set".
  if (TrimOws(text).empty()) return out;
  Split(text, ',', [&](std::string_view entry) {
    size_t eq = entry.find('=');
    std::string_view key = eq == std::string_view::npos ? "" : TrimOws(entry.substr(0, eq));
    std::string value;
    // The npos test has to come first: npos + 1 wraps to 0, and the whole entry would be decoded
    // as the value.
    if (eq == std::string_view::npos || key.empty() ||
        !PercentDecode(TrimOws(entry.substr(eq + 1)), value)) {
      if (!refused.empty()) refused += ' ';
      refused += std::string(TrimOws(entry));
      return true;
    }
    // A later key wins; the index keeps this linear in the size of the text.
    auto [it, added] = index.try_emplace(std::string(key), out.attributes.size());
    if (added) {
      out.attributes.emplace_back(std::string(key), std::move(value));
    } else {
      out.attributes[it->second].value = std::move(value);
    }
    return true;
  });
  if (!refused.empty()) {
    out.error =
        Error::New("OTEL_RESOURCE_ATTRIBUTES: entries refused (want key=value): [" + refused + "]");
  }
  return out;
}

ResourceResult BuildResource(std::string_view service_name,
                             const std::function<const char*(const char*)>& getenv) {
  const char* env = getenv("OTEL_RESOURCE_ATTRIBUTES");
  ParsedAttributes parsed = ParseResourceAttributes(env ? env : "");
  Attributes attrs = std::move(parsed.attributes);
  const char* name = getenv("OTEL_SERVICE_NAME");
  // A blank variable counts as unset and leaves a service.name from the attribute list in place.
  if (name != nullptr && !TrimOws(name).empty()) {
    Put(attrs, Attribute("service.name", TrimOws(name)));
  }
  if (!service_name.empty()) Put(attrs, Attribute("service.name", service_name));
  // std::sort may reorder equal elements, but keys are unique by now, so the result is fixed.
  std::sort(attrs.begin(), attrs.end(),
            [](const Attribute& a, const Attribute& b) { return a.key < b.key; });
  auto resource = std::make_shared<Resource>();
  resource->attributes = std::move(attrs);
  // An error here does not mean failure: the resource is usable and holds the entries that were
  // accepted.
  return ResourceResult{std::move(resource), parsed.error};
}

// ---- spans ----

Span::Span(SpanContext ctx, std::unique_ptr<SpanData> data, SpanProcessor* processor)
    : ctx_(std::move(ctx)), data_(std::move(data)), processor_(processor) {}

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    // The span being overwritten is ended first, otherwise its data would be destroyed without
    // reaching the processor. The self-check keeps an assignment to itself from ending the span.
    End();
    ctx_ = std::move(other.ctx_);
    data_ = std::move(other.data_);
    processor_ = other.processor_;
  }
  return *this;
}

void Span::SetAttribute(Attribute a) {
  if (!data_) return;
  for (Attribute& seen : data_->attributes) {
    if (seen.key == a.key) {
      seen.value = std::move(a.value);
      return;
    }
  }
  // Tested after the search, so a full span can still update the keys it has; just new keys are
  // dropped and counted.
  if (data_->attributes.size() >= SpanData::kMaxAttributes) {
    ++data_->dropped_attributes;
    return;
  }
  data_->attributes.push_back(std::move(a));
}

void Span::AddEvent(std::string_view name, Attributes attributes) {
  if (!data_) return;
  if (data_->events.size() >= SpanData::kMaxEvents) {
    ++data_->dropped_events;
    return;
  }
  if (attributes.size() > SpanData::kMaxAttributes) {
    // erase is used because resize would need a default constructor, which Attribute lacks.
    attributes.erase(attributes.begin() + SpanData::kMaxAttributes, attributes.end());
  }
  data_->events.push_back(Event{std::string(name), Clock::now(), std::move(attributes)});
}

void Span::SetStatus(StatusCode code, std::string_view description) {
  if (!data_ || code == StatusCode::kUnset || data_->status == StatusCode::kOk) return;
  data_->status = code;
  // Going from kError to kOk clears the description; a second kError replaces it.
  data_->status_description = code == StatusCode::kError ? std::string(description) : "";
}

void Span::RecordError(std::string_view message) {
  // Leaves the status alone; a caller that wants the span marked as failed also calls SetStatus.
  AddEvent("exception", {Attribute("exception.message", message)});
}

void Span::End() {
  // Makes a repeated End, and the destructor after it, do nothing. It also guards processor_,
  // which may be null when there is no data but must be set when there is.
  if (!data_) return;
  data_->end = Clock::now();
  processor_->OnEnd(std::move(data_));
  data_ = nullptr;
}

// ---- sampler ----

Sampler::Sampler(double ratio) {
  // Kept apart because a large ratio times 2^63 would not fit in 64 bits, and such a conversion is
  // undefined.
  if (ratio >= 1) {
    always_ = true;
  } else if (ratio > 0) {  // NaN and below zero sample nothing
    // The factor is 2^63, matching the 63 bits left after the shift in SamplesNewTrace: ratio 0.25
    // gives 2^61, so a quarter of the possible values fall below the bound.
    bound_ = static_cast<uint64_t>(ratio * 9223372036854775808.0);
  }
}

bool Sampler::SamplesNewTrace(const TraceId& id) const {
  if (always_) return true;
  // The answer depends on the identifier alone, so samplers with the same ratio agree on a trace,
  // and one with a higher ratio also takes what a lower one takes.
  uint64_t x = 0;
  for (int i = 8; i < 16; ++i) x = (x << 8) | id[i];
  return (x >> 1) < bound_;
}

bool Sampler::ShouldSample(const SpanContext& parent, const TraceId& trace_id) const {
  // A valid parent that was not sampled settles it, even with a ratio of 1, so a trace is not
  // recorded from the middle.
  if (parent.IsValid()) return parent.Sampled();
  return SamplesNewTrace(trace_id);
}

// ---- provider ----

TracerProvider::TracerProvider(ProviderOptions options)
    : options_(std::move(options)), sampler_(options_.sampler_ratio) {
  // resource() dereferences the pointer, so it must not stay null. The sampler is built from
  // options_, which therefore has to remain declared before it.
  if (!options_.resource) options_.resource = std::make_shared<Resource>();
}

Span TracerProvider::Start(const Context& parent_ctx, std::string_view name, SpanKind kind) const {
  SpanContext parent = SpanContextFromContext(parent_ctx);
  SpanContext sc;
  if (parent.IsValid()) {
    sc.trace_id = parent.trace_id;
    sc.state = parent.state;
  } else {
    sc.trace_id = NewTraceId();
  }
  // Drawn even for a span that will not be recorded, since its context can still be passed on to
  // children.
  sc.span_id = NewSpanId();
  bool sampled = sampler_.ShouldSample(parent, sc.trace_id);
  sc.flags = sampled ? 1 : 0;
  // With no processor a sampled span keeps flag 1, so children and peers still see the decision
  // although nothing is recorded here.
  if (!sampled || !options_.processor) return Span(std::move(sc), nullptr, nullptr);
  auto data = std::make_unique<SpanData>();
  data->name = std::string(name);
  data->kind = kind;
  // A copy, because sc is moved into the Span at the end.
  data->context = sc;
  if (parent.IsValid()) data->parent_span_id = parent.span_id;
  data->start = Clock::now();
  data->resource = options_.resource;
  // The span gets a plain pointer and does not share ownership, so the provider's processor must
  // outlive it; SetGlobalProvider ensures this by keeping its providers.
  return Span(std::move(sc), std::move(data), options_.processor.get());
}

Error TracerProvider::ForceFlush() {
  return options_.processor ? options_.processor->ForceFlush() : Error();
}

Error TracerProvider::Shutdown() {
  return options_.processor ? options_.processor->Shutdown() : Error();
}

void SetGlobalProvider(std::shared_ptr<TracerProvider> provider) {
  static std::mutex mu;
  static auto* keep = new std::vector<std::shared_ptr<TracerProvider>>();
  std::lock_guard<std::mutex> lock(mu);
  // Taken before the move empties `provider`. A null provider turns tracing off, while earlier
  // ones stay in the list for spans still running. The release store pairs with the acquire load
  // in GlobalProvider, so a thread that sees the pointer sees a fully built provider.
  TracerProvider* raw = provider.get();
  if (provider) keep->push_back(std::move(provider));
  g_provider.store(raw, std::memory_order_release);
}

TracerProvider* GlobalProvider() { return g_provider.load(std::memory_order_acquire); }

Span StartSpan(const Context& parent, std::string_view name, SpanKind kind) {
  if (TracerProvider* p = GlobalProvider()) return p->Start(parent, name, kind);
  // Tracing off: the parent's context travels on unchanged.
  return Span(SpanContextFromContext(parent), nullptr, nullptr);
}

void SetErrorHandler(std::function<void(const Error&)> handler) {
  std::lock_guard<std::mutex> lock(HandlerMutex());
  // An empty function brings back the output to stderr.
  Handler() = std::move(handler);
}

void HandleError(const Error& err) {
  if (!err) return;
  // Copied under the lock and called outside it, so a handler may itself call SetErrorHandler or
  // HandleError without deadlock. A handler just replaced may thus still be running.
  std::function<void(const Error&)> h;
  {
    std::lock_guard<std::mutex> lock(HandlerMutex());
    h = Handler();
  }
  if (h) {
    h(err);
  } else {
    std::fprintf(stderr, "[otel] error: %s\n", err.Text().c_str());
  }
}

}  // namespace platform::trace
