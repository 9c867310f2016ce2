#include "platform/sql/statement.h"

#include <fmt/format.h>

#include <algorithm>

namespace platform::sql {
namespace {

class MismatchError final : public ErrorNode {
 public:
  explicit MismatchError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('\'');
  for (char c : s) {
    switch (c) {
      case '\0':
        out += "\\x00";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\x1a':
        out += "\\x1a";
        break;
      case '"':
      case '\'':
      case '\\':
        out.push_back('\\');
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('\'');
}

void AppendArg(std::string& out, const Arg& arg) {
  if (const auto* s = std::get_if<std::string>(&arg)) {
    AppendQuoted(out, *s);
  } else if (const auto* n = std::get_if<NullableText>(&arg)) {
    // Written as the value's own plain form: the text, a blank, the flag.
    out.push_back('{');
    out += n->String;
    out += n->Valid ? " true}" : " false}";
  } else {
    out += std::to_string(std::get<int64_t>(arg));
  }
}

}  // namespace

namespace {

// The one reading of a statement's placeholders: with `out`, writes the log
// text; without, only checks the values against the placeholders, so a
// statement whose record is not written is checked the same way at no cost
// of building its text.
Error Scan(std::string_view query, std::span<const Arg> args, std::string* out) {
  size_t next = 0;
  size_t i = 0;
  size_t copied = 0;  // query[copied, i) is still to be appended to `out`
  while (i < query.size()) {
    char c = query[i];
    if (c == '\'' || c == '"' || c == '`') {
      // Skip the quoted run up to its closing quote; a backslash escapes.
      // An unclosed run is copied to the end, as written.
      size_t j = i + 1;
      while (j < query.size()) {
        if (query[j] == '\\') {
          if (j + 1 >= query.size()) return Error::New("no char after escape char");
          j += 2;
          continue;
        }
        if (query[j] == c) {
          ++j;
          break;
        }
        ++j;
      }
      i = std::min(j, query.size());
      continue;
    }
    if (c == '?') {
      if (next >= args.size()) {
        return Error::Make<MismatchError>(
            fmt::format("{} ? in sql, but only {} arguments provided", next + 1, args.size()));
      }
      if (out) {
        out->append(query.substr(copied, i - copied));
        AppendArg(*out, args[next]);
      }
      ++next;
      ++i;
      copied = i;
      continue;
    }
    ++i;
  }
  if (next < args.size()) {
    return Error::Make<MismatchError>(fmt::format("{} arguments provided, not matching sql", next));
  }
  if (out) out->append(query.substr(copied));
  return Error();
}

}  // namespace

Result<std::string> FormatStatement(std::string_view query, std::span<const Arg> args) {
  std::string out;
  out.reserve(query.size() + args.size() * 8);
  if (Error e = Scan(query, args, &out)) return e;
  return out;
}

Error CheckStatement(std::string_view query, std::span<const Arg> args) {
  return Scan(query, args, nullptr);
}

bool IsPlaceholderMismatch(const Error& e) { return e.As<MismatchError>() != nullptr; }

namespace {

std::string Cut(const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  // Back to the start of a character: no half of one in the record.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "...(" + std::to_string(text.size()) + " bytes)";
}

}  // namespace

std::vector<Arg> CutForRecord(std::span<const Arg> args, size_t max_bytes) {
  std::vector<Arg> out;
  out.reserve(args.size());
  for (const Arg& a : args) {
    if (const auto* text = std::get_if<std::string>(&a)) {
      out.emplace_back(Cut(*text, max_bytes));
    } else if (const auto* nullable = std::get_if<NullableText>(&a)) {
      out.emplace_back(NullableText(Cut(nullable->String, max_bytes), nullable->Valid));
    } else {
      out.push_back(a);
    }
  }
  return out;
}

}  // namespace platform::sql
