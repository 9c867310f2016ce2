#include "platform/log/encoding.h"

#include <charconv>
#include <cmath>
#include <cstdio>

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
  for (char c : s) {
    if (!kPlain.plain[static_cast<uint8_t>(c)]) return false;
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
  if (!r.caller.empty()) add({"caller", Item::kText, nullptr, r.caller});
  if (!r.trace.empty()) add({"trace", Item::kText, nullptr, r.trace});
  if (!r.span.empty()) add({"span", Item::kText, nullptr, r.span});
  if (r.truncated) add({"truncated", Item::kTrue, nullptr, {}});
  add({"@timestamp", Item::kText, nullptr, r.timestamp});
  add({"level", Item::kText, nullptr, LevelName(r.kind)});
  add({"content", Item::kText, nullptr, r.content});

  // The object is written here, member by member; a field value that is not
  // a text is written by a JSON writer of its own (no comma state to share).
  size_t start = out.size();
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
