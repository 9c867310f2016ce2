// A condition that compiles gives a clause made only of the clause's own
// tokens: "where", backticked columns of the field table, the fixed
// operators and keywords, "?", parentheses and commas; as many placeholders
// as values; no more SQL than the stated bound; and its printed form parses
// back to the same tree and the same clause. A condition that does not
// compile gives one of the stated messages, in printable ASCII, whose
// position lies inside the text.
#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "cmd/action/rpc/server/condition/action_fields.h"
#include "cmd/action/rpc/server/condition/condition.h"
#include "fuzz/check.h"

using namespace actionserver::condition;

namespace {

const Fields& TheFields() {
  static const Fields fields = Fields::Make(ActionFieldTable()).value();
  return fields;
}

constexpr size_t kLongestColumn = [] {
  size_t longest = 0;
  for (const FieldColumn& f : kActionFields)
    longest = std::max(longest, std::char_traits<char>::length(f.column));
  return longest;
}();

// Walks the clause token by token; false at the first byte that is not part
// of an allowed token. Counts the placeholders.
bool CleanClause(std::string_view sql, size_t& placeholders) {
  static const std::set<std::string_view> kWords = {"and", "or", "not", "in", "like", "is", "null"};
  static const std::set<std::string, std::less<>> kColumns = [] {
    std::set<std::string, std::less<>> s;
    for (size_t i = 0; i < TheFields().size(); ++i) s.insert(TheFields().column(i));
    return s;
  }();
  if (!sql.starts_with("where ")) return false;
  size_t i = 6;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == ' ' || c == '(' || c == ')' || c == ',') {
      ++i;
    } else if (c == '?') {
      ++placeholders;
      ++i;
    } else if (c == '`') {
      size_t end = sql.find('`', i + 1);
      if (end == std::string_view::npos || !kColumns.contains(sql.substr(i + 1, end - i - 1))) {
        return false;
      }
      i = end + 1;
    } else if (c == '=' || c == '<' || c == '>') {
      // =, <, <=, <>, >, >=
      ++i;
      if (c != '=' && i < sql.size() && (sql[i] == '=' || (c == '<' && sql[i] == '>'))) ++i;
      if (i < sql.size() && sql[i] != ' ') return false;
    } else if (c >= 'a' && c <= 'z') {
      size_t end = i;
      while (end < sql.size() && sql[end] >= 'a' && sql[end] <= 'z') ++end;
      if (!kWords.contains(sql.substr(i, end - i))) return false;
      i = end;
    } else {
      return false;
    }
  }
  return true;
}

bool PrintableAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// The position named by an error message, or npos when it names none.
size_t NamedPosition(std::string_view text) {
  size_t at = text.find("position ");
  if (at == std::string_view::npos) return std::string_view::npos;
  size_t n = 0;
  for (size_t i = at + 9; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = n * 10 + static_cast<size_t>(text[i] - '0');
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Fields& fields = TheFields();
  auto parsed = Parse(text, fields);
  if (!parsed) {
    const std::string message = parsed.error().Text();
    static constexpr std::array<std::string_view, 6> kPrefixes = {
        "syntax error at position ",
        "unknown field \"",
        "condition too long: ",
        "condition is not valid UTF-8 at position ",
        "condition nested too deeply at position ",
        "too many "};
    FUZZ_CHECK(std::any_of(kPrefixes.begin(), kPrefixes.end(),
                           [&](std::string_view p) { return message.starts_with(p); }),
               message.c_str());
    FUZZ_CHECK(PrintableAscii(message), "error message carries a byte that is not printable ASCII");
    size_t pos = NamedPosition(message);
    FUZZ_CHECK(pos == std::string_view::npos || pos <= size, message.c_str());
    FUZZ_CHECK(!Compile(text, fields).ok(), "Compile accepts what Parse refuses");
    return 0;
  }

  const Where where = ToSql(*parsed, fields);
  auto compiled = Compile(text, fields);
  FUZZ_CHECK(compiled.ok() && *compiled == where, "Compile disagrees with Parse and ToSql");
  if (!*parsed) {
    FUZZ_CHECK(where.sql.empty() && where.values.empty(), "an empty condition gives a clause");
    return 0;
  }

  size_t placeholders = 0;
  FUZZ_CHECK(CleanClause(where.sql, placeholders), where.sql.c_str());
  FUZZ_CHECK(placeholders == where.values.size(), "placeholders and values differ in number");
  FUZZ_CHECK(where.sql.size() <= (kLongestColumn + 8) * size, "clause longer than its bound");
  size_t value_bytes = 0;
  for (const std::string& v : where.values) value_bytes += v.size();
  FUZZ_CHECK(value_bytes <= size, "values longer than the condition");

  // The printed form can be longer than the input (blanks, quotes), so it is
  // read back without the length limit; every other limit holds for it.
  const std::string printed = Print(*parsed, fields);
  Limits unbounded_length;
  unbounded_length.max_text_bytes = SIZE_MAX;
  auto again = Parse(printed, fields, unbounded_length);
  FUZZ_CHECK(again.ok(), again.ok() ? "" : again.error().Text().c_str());
  FUZZ_CHECK(*again == *parsed, "the printed form parses to another tree");
  FUZZ_CHECK(Print(*again, fields) == printed, "printing is not stable");
  FUZZ_CHECK(ToSql(*again, fields) == where, "the printed form compiles to another clause");
  return 0;
}
