#include "platform/log/encoding.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/json/writer.h"
#include "platform/log/timefmt.h"

namespace platform::log {

namespace {

struct Item {
  enum Type : uint8_t { kValue, kText, kTrue };
  std::string_view key;
  Type type;
  const FieldValue* value;
  std::string_view text;
  // Known to be plain (see PlainTable) without looking: the fixed keys and
  // the level names.
  bool plain_key = false;
  bool plain_text = false;
};

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Numbers as JSON readers expect them: the shortest text that reads back to
// the same double, in fixed notation unless it is very large or very small.
void AppendDouble(std::string& out, double v) {
  char buf[64];
  double a = std::fabs(v);
  auto fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                 : std::chars_format::fixed;
  auto res = std::to_chars(buf, buf + sizeof buf, v, fmt);
  out.append(buf, res.ptr);
}

Error WriteJsonValue(json::Writer& w, const FieldValue& v) {
  switch (v.index()) {
    case 0:
      w.String(std::get<0>(v));
      break;
    case 1:
      w.Int(std::get<1>(v));
      break;
    case 2: {
      double d = std::get<2>(v);
      if (std::isnan(d)) return Error::New("json: unsupported value: NaN");
      if (std::isinf(d))
        return Error::New(d > 0 ? "json: unsupported value: +Inf"
                                : "json: unsupported value: -Inf");
      // The log's own number text (the exponent keeps its two digits), not
      // the writer's float form.
      std::string text;
      AppendDouble(text, d);
      w.Number(text);
      break;
    }
    case 3:
      w.Bool(std::get<3>(v));
      break;
    case 4:
      w.String(DurationText(std::get<4>(v)));
      break;
    case 5: {
      const Error& e = std::get<5>(v);
      if (e) {
        w.String(e.Text());
      } else {
        w.Null();
      }
      break;
    }
  }
  return Error();
}

// Bytes that JSON quoting leaves as they are: printable ASCII other than the
// quote, the backslash and the three HTML characters. A text made only of
// them is quoted by copying; anything else goes through the JSON writer's
// escaper, so both paths give the same bytes.
struct PlainTable {
  bool plain[256] = {};
  constexpr PlainTable() {
    for (int c = 0x20; c < 0x7f; ++c) plain[c] = true;
    plain[static_cast<int>('"')] = plain[static_cast<int>('\\')] = false;
    plain[static_cast<int>('<')] = plain[static_cast<int>('>')] = false;
    plain[static_cast<int>('&')] = false;
  }
};
constexpr PlainTable kPlain;

bool AllPlain(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
#if defined(__GNUC__)
  // Sixteen bytes at a time: as signed bytes, everything from 0x80 up is
  // negative, so one "below 0x20" test also finds every non-ASCII byte.
  using Bytes = signed char __attribute__((vector_size(16)));
  auto clean = [](const char* at) {
    Bytes v;
    std::memcpy(&v, at, sizeof v);
    Bytes bad = (v < 0x20) | (v == 0x7f) | (v == '"') | (v == '\\') | (v == '<') | (v == '>') |
                (v == '&');
    uint64_t lanes[2];
    std::memcpy(lanes, &bad, sizeof lanes);
    return (lanes[0] | lanes[1]) == 0;
  };
  if (n >= 16) {
    for (; n > 16; p += 16, n -= 16) {
      if (!clean(p)) return false;
    }
    return clean(p + n - 16);  // the last sixteen, overlapping what was checked
  }
#endif
  for (; n > 0; ++p, --n) {
    if (!kPlain.plain[static_cast<uint8_t>(*p)]) return false;
  }
  return true;
}

void AppendQuotedText(std::string& out, std::string_view s) {
  if (!AllPlain(s)) {
    json::Writer(out).String(s);
    return;
  }
  out.push_back('"');
  out.append(s);
  out.push_back('"');
}

std::string_view ColourCode(Kind kind) {
  switch (kind) {
    case Kind::kError:
    case Kind::kStack:
    case Kind::kSevere:
    case Kind::kAlert:
      return "31";
    case Kind::kInfo:
      return "34";
    case Kind::kSlow:
    case Kind::kDebug:
      return "33";
    case Kind::kStat:
      return "32";
  }
  return "0";
}

}  // namespace

std::string_view LevelName(Kind kind) {
  switch (kind) {
    case Kind::kDebug:
      return "debug";
    case Kind::kInfo:
      return "info";
    case Kind::kStat:
      return "stat";
    case Kind::kSlow:
      return "slow";
    case Kind::kError:
    case Kind::kStack:
      return "error";
    case Kind::kAlert:
      return "alert";
    case Kind::kSevere:
      return "fatal";
  }
  return "";
}

void AppendCaller(std::string& out, const Caller& caller) {
  std::string_view file = caller.file ? caller.file : "";
  size_t last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t prev = file.rfind('/', last - 1);
    file.remove_prefix(prev == std::string_view::npos ? 0 : prev + 1);
  }
  out.append(file);
  out.push_back(':');
  AppendInt(out, caller.line);
}

void AppendPlainValue(std::string& out, const FieldValue& v) {
  switch (v.index()) {
    case 0:
      out += std::get<0>(v);
      break;
    case 1:
      AppendInt(out, std::get<1>(v));
      break;
    case 2: {
      double d = std::get<2>(v);
      if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        out += d > 0 ? "+Inf" : "-Inf";
      } else {
        AppendDouble(out, d);
      }
      break;
    }
    case 3:
      out += std::get<3>(v) ? "true" : "false";
      break;
    case 4:
      out += DurationText(std::get<4>(v));
      break;
    case 5: {
      const Error& e = std::get<5>(v);
      out += e ? e.Text() : "<nil>";
      break;
    }
  }
}

namespace {

// The usual record: every key and every value a text of plain bytes (see
// PlainTable), so quoting is copying. Writes the object in one growth of
// `out` instead of a handful of appends per member, and returns true; returns
// false, having written nothing, when any member needs the general path.
// `items` are sorted; of equal keys the last one is written.
bool AppendPlainObject(std::string& out, const Item* items, size_t n) {
  size_t size = 3;  // {}\n
  for (size_t i = 0; i < n; ++i) {
    const Item& it = items[i];
    std::string_view text;
    if (it.type == Item::kText) {
      text = it.text;
    } else if (const auto* value = it.type == Item::kValue
                                       ? std::get_if<std::string>(it.value)
                                       : nullptr) {
      text = *value;
    } else {
      return false;
    }
    if ((!it.plain_key && !AllPlain(it.key)) || (!it.plain_text && !AllPlain(text))) return false;
    size += it.key.size() + text.size() + 6;  // "key":"text",
  }
  const size_t start = out.size();
  out.resize(start + size);
  char* const begin = out.data() + start;
  char* p = begin;
  auto put = [&p](std::string_view t) {
    std::memcpy(p, t.data(), t.size());
    p += t.size();
  };
  *p++ = '{';
  for (size_t i = 0; i < n; ++i) {
    const Item& it = items[i];
    if (i + 1 < n && items[i + 1].key == it.key) continue;  // a later one wins
    if (p != begin + 1) *p++ = ',';
    *p++ = '"';
    put(it.key);
    *p++ = '"';
    *p++ = ':';
    *p++ = '"';
    put(it.type == Item::kText ? it.text : std::string_view(std::get<std::string>(*it.value)));
    *p++ = '"';
  }
  *p++ = '}';
  *p++ = '\n';
  out.resize(static_cast<size_t>(p - out.data()));
  return true;
}

}  // namespace

Error AppendJson(std::string& out, const RecordView& r) {
  // A handful of members: an insertion sort over a stack array beats any map.
  constexpr size_t kInline = 24;
  size_t nfields = (r.fields ? r.fields->size() : 0) + (r.lead ? 1 : 0);
  std::vector<Item> heap;
  Item inline_items[kInline];
  Item* items = inline_items;
  if (nfields + 7 > kInline) {
    heap.resize(nfields + 7);
    items = heap.data();
  }
  size_t n = 0;
  auto add = [&](Item it) {
    // Stable insertion: equal keys keep their order, so the last one is the
    // one that wins below.
    size_t i = n++;
    while (i > 0 && items[i - 1].key > it.key) {
      items[i] = items[i - 1];
      --i;
    }
    items[i] = it;
  };
  if (r.lead) add({r.lead->key, Item::kValue, &r.lead->value, {}});
  if (r.fields) {
    for (const LogField& f : *r.fields) add({f.key, Item::kValue, &f.value, {}});
  }
  if (!r.caller.empty()) add({"caller", Item::kText, nullptr, r.caller, true});
  if (!r.trace.empty()) add({"trace", Item::kText, nullptr, r.trace, true});
  if (!r.span.empty()) add({"span", Item::kText, nullptr, r.span, true});
  if (r.truncated) add({"truncated", Item::kTrue, nullptr, {}, true});
  add({"@timestamp", Item::kText, nullptr, r.timestamp, true});
  add({"level", Item::kText, nullptr, LevelName(r.kind), true, true});
  add({"content", Item::kText, nullptr, r.content, true});

  size_t start = out.size();
  if (AppendPlainObject(out, items, n)) return Error();

  // The object is written here, member by member; a field value that is not
  // a text is written by a JSON writer of its own (no comma state to share).
  out.push_back('{');
  bool first = true;
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n && items[i + 1].key == items[i].key) continue;  // a later one wins
    if (!first) out.push_back(',');
    first = false;
    AppendQuotedText(out, items[i].key);
    out.push_back(':');
    switch (items[i].type) {
      case Item::kText:
        AppendQuotedText(out, items[i].text);
        break;
      case Item::kTrue:
        out.append("true");
        break;
      case Item::kValue: {
        if (const auto* text = std::get_if<std::string>(items[i].value)) {
          AppendQuotedText(out, *text);
          break;
        }
        json::Writer w(out);
        if (Error e = WriteJsonValue(w, *items[i].value)) {
          out.resize(start);
          return e;
        }
        break;
      }
    }
  }
  out.push_back('}');
  out.push_back('\n');
  return Error();
}

void AppendPlain(std::string& out, const RecordView& r, bool colour) {
  out.append(r.timestamp);
  out.push_back('\t');
  if (colour) {
    out += "\x1b[";
    out.append(ColourCode(r.kind));
    out += ";1m ";
    out.append(LevelName(r.kind));
    out += " \x1b[0m";
  } else {
    out.append(LevelName(r.kind));
  }
  out.push_back('\t');
  out.append(r.content);
  auto field = [&](std::string_view key) {
    out.push_back('\t');
    out.append(key);
    out.push_back('=');
  };
  if (r.lead) {
    field(r.lead->key);
    AppendPlainValue(out, r.lead->value);
  }
  if (r.fields) {
    for (const LogField& f : *r.fields) {
      field(f.key);
      AppendPlainValue(out, f.value);
    }
  }
  if (!r.caller.empty()) {
    field("caller");
    out.append(r.caller);
  }
  if (!r.trace.empty()) {
    field("trace");
    out.append(r.trace);
  }
  if (!r.span.empty()) {
    field("span");
    out.append(r.span);
  }
  if (r.truncated) {
    field("truncated");
    out += "true";
  }
  out.push_back('\n');
}

}  // namespace platform::log
