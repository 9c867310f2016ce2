/*
 * Converts message records to protobuf wire bytes, back to records, and to one-line text, by
 * walking a record's Fields table with a different visitor for each job. Encode runs Sizer first,
 * for the exact size and the UTF-8 check, then Writer, which does no checking of its own. Decode
 * has Parser read one tag at a time and offer it to a Matcher; a value that no field takes is
 * skipped. Sizer and Writer must leave out the same fields, because the length written before a
 * nested message comes from Sizer. Any failure while parsing makes Decode drop the whole message.
 */
#include "cmd/action/rpc/action/codec.h"

#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "platform/json/escape.h"

namespace actionclient {
namespace {

using platform::Error;

// Nesting allowed for groups and messages together: protobuf's default, so
// that both parsers accept the same input.
constexpr int kNestingLimit = 100;

// The low three bits of a tag, with the field number above them: field 2 with kLength is 2 << 3 |
// 2 = 18. The values 6 and 7 have no meaning, and SkipScalar fails on them.
enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLength = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5
};

// ---- encoding ----

size_t VarintSize(uint64_t v) {
  // Seven bits fit in a byte and zero still takes one: 127 gives 1, 128 gives 2.
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Low seven bits go first, and the high bit marks that more bytes follow: 300 becomes 0xAC 0x02.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The wire type only fills the three low bits, so it cannot change the size. Numbers up to 15 take
// one byte, 16 takes two.
size_t KeySize(int number) { return VarintSize(static_cast<uint64_t>(number) << 3); }

// A negative int32 is sign-extended: ten bytes, as for int64.
uint64_t VarintValue(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }
uint64_t VarintValue(int64_t v) { return static_cast<uint64_t>(v); }

// Declared ahead because Sizer::Nested and SizeOf call each other.
template <class M>
size_t SizeOf(const M& m, bool& bad_text);

// Adds up the encoded size; notes text that is not valid UTF-8.
struct Sizer {
  size_t size = 0;
  bool bad_text = false;

  // Counts empty text too. The single-field overload filters that out first, but the list overload
  // must not, or a list would lose its empty elements.
  void Text(int number, const std::string& s) {
    if (!ValidUtf8(s)) bad_text = true;
    size += KeySize(number) + VarintSize(s.size()) + s.size();
  }
  void operator()(int number, const char*, const std::string& s) {
    if (!s.empty()) Text(number, s);
  }
  void operator()(int number, const char*, bool b) {
    if (b) size += KeySize(number) + 1;
  }
  template <class I>
  requires std::is_same_v<I, int32_t> || std::is_same_v<I, int64_t>
  void operator()(int number, const char*, I v) {
    if (v != 0) size += KeySize(number) + VarintSize(VarintValue(v));
  }
  void operator()(int number, const char*, const std::vector<std::string>& list) {
    for (const auto& s : list) Text(number, s);
  }
  template <class M>
  void Nested(int number, const M& m) {
    // The length prefix is itself a varint: a 200-byte message in field 2 adds 1 + 2 + 200 = 203
    // bytes.
    size_t n = SizeOf(m, bad_text);
    size += KeySize(number) + VarintSize(n) + n;
  }
  template <class M>
  void operator()(int number, const char*, const std::vector<M>& list) {
    for (const auto& m : list) Nested(number, m);
  }
  template <class M>
  void operator()(int number, const char*, const std::optional<M>& m) {
    // Presence decides, not content: a present but empty record still adds a key and a zero
    // length, two bytes for field 1.
    if (m) Nested(number, *m);
  }
};

template <class M>
size_t SizeOf(const M& m, bool& bad_text) {
  Sizer s;
  M::Fields(m, s);
  // The flag is only ever raised, never cleared, so bad text in a nested message reaches Encode
  // through all the levels.
  if (s.bad_text) bad_text = true;
  return s.size;
}

// Appends the fields to `out`. Its overloads mirror Sizer's one for one; a change to what one
// leaves out has to be made in the other as well.
struct Writer {
  std::string& out;

  void Key(int number, WireType type) {
    PutVarint(out, (static_cast<uint64_t>(number) << 3) | type);
  }
  void Text(int number, const std::string& s) {
    Key(number, kLength);
    PutVarint(out, s.size());
    out.append(s);
  }
  void operator()(int number, const char*, const std::string& s) {
    if (!s.empty()) Text(number, s);
  }
  void operator()(int number, const char*, bool b) {
    if (!b) return;
    Key(number, kVarint);
    out.push_back(1);
  }
  template <class I>
  requires std::is_same_v<I, int32_t> || std::is_same_v<I, int64_t>
  void operator()(int number, const char*, I v) {
    if (v == 0) return;
    Key(number, kVarint);
    PutVarint(out, VarintValue(v));
  }
  void operator()(int number, const char*, const std::vector<std::string>& list) {
    for (const auto& s : list) Text(number, s);
  }
  template <class M>
  void Nested(int number, const M& m) {
    // Encode has already refused bad text by now, so the flag is dropped here. The nested message
    // is measured again because its length must precede its bytes.
    bool ignored = false;
    Key(number, kLength);
    PutVarint(out, SizeOf(m, ignored));
    M::Fields(m, *this);
  }
  template <class M>
  void operator()(int number, const char*, const std::vector<M>& list) {
    for (const auto& m : list) Nested(number, m);
  }
  template <class M>
  void operator()(int number, const char*, const std::optional<M>& m) {
    if (m) Nested(number, *m);
  }
};

// ---- decoding ----

enum class Fault { kNone, kWire, kUtf8 };

// Reads the wire format the way protobuf's parser does: a tag is at most five
// bytes and keeps its low 32 bits; a varint is at most ten bytes and keeps its
// low 64 bits; a length is at most five bytes and below 2^31.
class Parser {
 public:
  // One cursor, p_, is shared by all levels of nesting. Each read is given the `end` of the
  // message it belongs to, so a nested message cannot read into its parent's bytes.
  Parser(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}

  Fault fault() const { return fault_; }
  // Keeps the first fault and returns false, so that callers can return its result directly.
  bool Fail(Fault f) {
    if (fault_ == Fault::kNone) fault_ = f;
    return false;
  }

  bool Varint(const uint8_t* end, uint64_t& v, int max_bytes) {
    v = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (p_ >= end) return Fail(Fault::kWire);
      uint64_t byte = *p_++;
      // The tenth byte is shifted by 63, so only its lowest bit survives. 0xAC 0x02 reads as 44 +
      // (2 << 7) = 300.
      if (i < 10) v |= (byte & 0x7F) << (7 * i);
      if (byte < 0x80) return true;
    }
    return Fail(Fault::kWire);
  }
  bool Tag(const uint8_t* end, uint32_t& tag) {
    uint64_t v;
    if (!Varint(end, v, 5)) return false;
    // Five bytes carry 35 bits; the cast drops the top three.
    tag = static_cast<uint32_t>(v);
    return true;
  }
  // A length, checked against the bytes left before `end`.
  bool Length(const uint8_t* end, size_t& n) {
    uint64_t v;
    if (!Varint(end, v, 5)) return false;
    // Compares with the bytes left rather than adding to p_, so no pointer past the buffer is
    // formed.
    if (v > 0x7FFFFFFF || v > static_cast<uint64_t>(end - p_)) return Fail(Fault::kWire);
    n = static_cast<size_t>(v);
    return true;
  }
  bool Skip(const uint8_t* end, size_t n) {
    if (n > static_cast<size_t>(end - p_)) return Fail(Fault::kWire);
    p_ += n;
    return true;
  }

  // Skips the value of a field nobody reads; `nesting` is what is left of
  // the nesting limit.
  bool SkipValue(const uint8_t* end, uint32_t number, uint32_t type, int nesting) {
    if (type != kStartGroup) return SkipScalar(end, type);
    // Groups nest; their field numbers are kept to match each end, iteratively
    // so that hostile nesting cannot grow the stack.
    uint32_t open[kNestingLimit];
    int depth = 0;
    // `nesting` starts at kNestingLimit and only shrinks, so this check and the one in the loop
    // also keep `open` within its bounds.
    if (depth >= nesting) return Fail(Fault::kWire);
    open[depth++] = number;
    while (depth > 0) {
      uint32_t tag;
      if (!Tag(end, tag)) return false;
      uint32_t t = tag & 7, n = tag >> 3;
      if (tag == 0) return Fail(Fault::kWire);
      if (t == kEndGroup) {
        // A group must be closed by its own number, innermost first: after groups 5 and 7 open, an
        // end of 5 is a fault until 7 has ended.
        if (n != open[depth - 1]) return Fail(Fault::kWire);
        --depth;
        continue;
      }
      if (n == 0) return Fail(Fault::kWire);
      if (t == kStartGroup) {
        if (depth >= nesting) return Fail(Fault::kWire);
        open[depth++] = n;
        continue;
      }
      if (!SkipScalar(end, t)) return false;
    }
    return true;
  }

  bool SkipScalar(const uint8_t* end, uint32_t type) {
    uint64_t v;
    size_t n;
    switch (type) {
      case kVarint:
        return Varint(end, v, 10);
      case kFixed64:
        return Skip(end, 8);
      case kFixed32:
        return Skip(end, 4);
      case kLength:
        return Length(end, n) && Skip(end, n);
      // Reached for an end of group and for types 6 and 7; SkipValue handles the start of a group
      // before coming here.
      default:
        return Fail(Fault::kWire);
    }
  }

  template <class M>
  bool Message(const uint8_t* end, M& m, int nesting);

  const uint8_t* p_;
  const uint8_t* end_;

 private:
  Fault fault_ = Fault::kNone;
};

// Reads the value of the field `number` when `m` has it with wire type `type`.
struct Matcher {
  Parser& ps;
  const uint8_t* end;
  uint32_t number;
  uint32_t type;
  int nesting;
  bool matched = false;
  bool ok = true;

  // Reads nothing on a mismatch, so the cursor still stands at the value when SkipValue takes
  // over. A known number with another wire type ends up there too.
  bool Is(int n, WireType t) {
    if (matched || static_cast<uint32_t>(n) != number || type != t) return false;
    matched = true;
    return true;
  }
  bool Text(std::string& s) {
    size_t n;
    if (!ps.Length(end, n)) return false;
    // Replaces earlier content, so the last occurrence of a single text field wins. The check
    // comes after the copy, which does no harm since Decode discards the message on failure.
    s.assign(reinterpret_cast<const char*>(ps.p_), n);
    ps.p_ += n;
    if (!ValidUtf8(s)) return ps.Fail(Fault::kUtf8);
    return true;
  }
  void operator()(int n, const char*, std::string& s) {
    if (Is(n, kLength)) ok = Text(s);
  }
  void operator()(int n, const char*, bool& b) {
    uint64_t v;
    if (Is(n, kVarint)) {
      ok = ps.Varint(end, v, 10);
      b = v != 0;
    }
  }
  void operator()(int n, const char*, int32_t& i) {
    uint64_t v;
    if (Is(n, kVarint)) {
      ok = ps.Varint(end, v, 10);
      // Keeps the low 32 bits: the ten-byte form of -1 gives -1 again, and 2^32 + 5 gives 5.
      i = static_cast<int32_t>(static_cast<uint32_t>(v));
    }
  }
  void operator()(int n, const char*, int64_t& i) {
    uint64_t v;
    if (Is(n, kVarint)) {
      ok = ps.Varint(end, v, 10);
      i = static_cast<int64_t>(v);
    }
  }
  void operator()(int n, const char*, std::vector<std::string>& list) {
    // Each occurrence on the wire appends one element, an empty one included.
    if (Is(n, kLength)) ok = Text(list.emplace_back());
  }
  // A nested message is parsed into `m`, which may already hold an earlier
  // occurrence: a second occurrence merges into the first.
  template <class M>
  bool Nested(M& m) {
    size_t len;
    if (!ps.Length(end, len)) return false;
    if (nesting <= 0) return ps.Fail(Fault::kWire);
    // Length has checked that `len` fits, so p_ + len lies within the parent. No read passes that
    // end, so a successful parse stops exactly on it.
    return ps.Message(ps.p_ + len, m, nesting - 1);
  }
  template <class M>
  void operator()(int n, const char*, std::vector<M>& list) {
    if (Is(n, kLength)) ok = Nested(list.emplace_back());
  }
  template <class M>
  void operator()(int n, const char*, std::optional<M>& m) {
    if (!Is(n, kLength)) return;
    // Done before the content is read, so a zero-length record still counts as present.
    if (!m) m.emplace();
    ok = Nested(*m);
  }
};

template <class M>
bool Parser::Message(const uint8_t* end, M& m, int nesting) {
  // Zero bytes are a valid message with all fields at their defaults. Fields may come in any
  // order, since the table is walked anew for each tag.
  while (p_ < end) {
    uint32_t tag;
    if (!Tag(end, tag)) return false;
    uint32_t type = tag & 7, number = tag >> 3;
    // Tag 0 and an end of group that was never opened end a message early in
    // protobuf's parser, which then refuses it for not ending at its length.
    if (tag == 0 || type == kEndGroup || number == 0) return Fail(Fault::kWire);
    Matcher match{*this, end, number, type, nesting};
    M::Fields(m, match);
    if (!match.ok) return false;
    if (!match.matched && !SkipValue(end, number, type, nesting)) return false;
  }
  return true;
}

// ---- text form ----

void Quote(std::string& out, std::string_view s) {
  out.push_back('"');
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  // The step is left out of the loop header because a multi-byte character advances by its own
  // length and skips the ++i at the bottom.
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out.push_back(static_cast<char>(c));
        } else if (size_t len = c >= 0x80 ? platform::json::ValidUtf8Length(s, i) : 0; len > 0) {
          out.append(s.substr(i, len));
          i += len;
          continue;
        } else {
          char buf[5];
          // Three digits at all times, so that a digit following in the text cannot be read as
          // part of the escape: byte 1 is written \001. The buffer holds the backslash, three
          // digits and the closing zero.
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        }
    }
    ++i;
  }
  out.push_back('"');
}

// Writes every field followed by a blank; the caller trims the last one.
struct TextWriter {
  // The overloads leave out the same defaults as Writer, so the text shows the fields that are
  // sent.
  std::string& out;

  void Name(const char* name) {
    out += name;
    out += ": ";
  }
  void Text(const char* name, const std::string& s) {
    Name(name);
    Quote(out, s);
    out.push_back(' ');
  }
  void operator()(int, const char* name, const std::string& s) {
    if (!s.empty()) Text(name, s);
  }
  void operator()(int, const char* name, bool b) {
    if (b) {
      Name(name);
      out += "true ";
    }
  }
  template <class I>
  requires std::is_same_v<I, int32_t> || std::is_same_v<I, int64_t>
  void operator()(int, const char* name, I v) {
    if (v != 0) {
      Name(name);
      out += std::to_string(v);
      out.push_back(' ');
    }
  }
  void operator()(int, const char* name, const std::vector<std::string>& list) {
    for (const auto& s : list) Text(name, s);
  }
  template <class M>
  void Nested(const char* name, const M& m) {
    // The inner fields each end in a blank, so the closing brace needs none before it: a record
    // with total 2 gives "data { total: 2 } ".
    out += name;
    out += " { ";
    M::Fields(m, *this);
    out += "} ";
  }
  template <class M>
  void operator()(int, const char* name, const std::vector<M>& list) {
    for (const auto& m : list) Nested(name, m);
  }
  template <class M>
  void operator()(int, const char* name, const std::optional<M>& m) {
    if (m) Nested(name, *m);
  }
};

}  // namespace

// ValidUtf8Length gives the length of the sequence at `i`, or 0 if it is malformed. ASCII takes
// the short path, and empty text is valid.
bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len = platform::json::ValidUtf8Length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

template <class M>
platform::Result<std::string> Encode(const M& m) {
  bool bad_text = false;
  size_t size = SizeOf(m, bad_text);
  if (bad_text) return Error::New(std::string(kInvalidUtf8));
  std::string out;
  // The exact size is known, so the writer's appends never have to grow the string.
  out.reserve(size);
  Writer w{out};
  M::Fields(m, w);
  return out;
}

template <class M>
platform::Result<M> Decode(std::string_view bytes) {
  auto p = reinterpret_cast<const uint8_t*>(bytes.data());
  Parser ps(p, p + bytes.size());
  M m;
  if (!ps.Message(p + bytes.size(), m, kNestingLimit)) {
    // Parser keeps the first fault, so the error names what stopped the parse.
    return Error::New(std::string(ps.fault() == Fault::kUtf8 ? kInvalidUtf8 : kInvalidWireData));
  }
  return m;
}

template <class M>
std::string TextForm(const M& m) {
  std::string out;
  TextWriter w{out};
  M::Fields(m, w);
  // Drops the blank after the last field; an empty message wrote none.
  if (!out.empty()) out.pop_back();
  return out;
}

// The template bodies are visible only here, so other sources link against these instantiations. A
// new message type must be added to the list before they can encode, decode or print it.
#define ACTIONCLIENT_CODEC(M)                                 \
  template platform::Result<std::string> Encode<M>(const M&); \
  template platform::Result<M> Decode<M>(std::string_view);   \
  template std::string TextForm<M>(const M&);
ACTIONCLIENT_CODEC(Request)
ACTIONCLIENT_CODEC(Response)
ACTIONCLIENT_CODEC(ActionModel)
ACTIONCLIENT_CODEC(AddActionLogRequest)
ACTIONCLIENT_CODEC(AddActionLogResponse)
ACTIONCLIENT_CODEC(GetActionLogByIpRequest)
ACTIONCLIENT_CODEC(GetActionLogByIpResponse)
ACTIONCLIENT_CODEC(ActionInfo)
ACTIONCLIENT_CODEC(GetActionsByConditionsRequest)
ACTIONCLIENT_CODEC(GetActionsByConditionsResponse)
ACTIONCLIENT_CODEC(UpdateActionLogRequest)
ACTIONCLIENT_CODEC(UpdateActionLogResponse)
#undef ACTIONCLIENT_CODEC

}  // namespace actionclient
