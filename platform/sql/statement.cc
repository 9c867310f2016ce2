#include "platform/sql/statement.h"

#include <fmt/format.h>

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

Result<std::string> FormatStatement(std::string_view query, std::span<const Arg> args) {
  std::string out;
  out.reserve(query.size() + args.size() * 8);
  size_t next = 0;
  size_t i = 0;
  while (i < query.size()) {
    char c = query[i];
    if (c == '\'' || c == '"' || c == '`') {
      // Copy the quoted run up to its closing quote; a backslash escapes.
      size_t j = i + 1;
      bool closed = false;
      while (j < query.size()) {
        if (query[j] == '\\') {
          if (j + 1 >= query.size()) return Error::New("no char after escape char");
          j += 2;
          continue;
        }
        if (query[j] == c) {
          closed = true;
          ++j;
          break;
        }
        ++j;
      }
      (void)closed;  // an unclosed run is copied to the end, as written
      out.append(query.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '?') {
      if (next >= args.size()) {
        return Error::Make<MismatchError>(
            fmt::format("{} ? in sql, but only {} arguments provided", next + 1, args.size()));
      }
      AppendArg(out, args[next++]);
      ++i;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  if (next < args.size()) {
    return Error::Make<MismatchError>(fmt::format("{} arguments provided, not matching sql", next));
  }
  return out;
}

bool IsPlaceholderMismatch(const Error& e) { return e.As<MismatchError>() != nullptr; }

}  // namespace platform::sql
