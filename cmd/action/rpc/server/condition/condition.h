// The condition language of GetActionsByConditions: a caller's filter text
// over the API's field names, compiled into one parameterised WHERE clause.
// The grammar, limits and error texts callers see are in README.md here.
//
// Error convention: Parse and Compile return an Error only for a fault of the
// condition text (syntax, unknown field, a limit); every such error is the
// caller's to fix, so the server answers it as InvalidArgument with the
// error's text unchanged. Fields::Make returns an Error for a bad field table,
// which is the program's fault, found once at start.
//
// Safety: the condition text never reaches the SQL text. The clause is built
// only from backticked columns of the field table, a fixed set of operators
// and keywords, "?" placeholders, parentheses and commas; every value is
// bound separately, in the order of its placeholder.
//
// Thread-safety: Fields is immutable after Make and may be shared; the
// functions keep no state.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.h"

namespace actionserver::condition {

// The field table: the names callers write (exact, case-sensitive) and the
// column each stands for. Built once at start.
class Fields {
 public:
  // `table` lists (field name, column name) pairs. A field name is a letter
  // or "_" followed by letters, digits and "_", and not a keyword of the
  // language; names are unique. A column is 1 to 64 bytes without a backtick
  // or a zero byte (it is written between backticks).
  static platform::Result<Fields> Make(std::vector<std::pair<std::string, std::string>> table);

  size_t size() const { return table_.size(); }
  const std::string& name(size_t i) const { return table_[i].first; }
  const std::string& column(size_t i) const { return table_[i].second; }
  // The index of the field named exactly `name`.
  std::optional<size_t> Find(std::string_view name) const;
  // The index of a field whose name equals `name` but for the case of A-Z.
  std::optional<size_t> FindIgnoringCase(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> table_;
  std::map<std::string, size_t, std::less<>> index_;
};

// What a condition may cost. The defaults are what the service uses.
struct Limits {
  size_t max_text_bytes = 4096;
  // Parentheses and "not" nested inside each other. It also bounds the
  // recursion of the parser and of the compiler; values above kMaxDepth are
  // taken as kMaxDepth.
  size_t max_depth = 32;
  // Comparisons in the whole condition ("a = 'x'", "a in (...)" and
  // "a is null" count one each).
  size_t max_terms = 256;
  // Values in one "in" list.
  size_t max_in_values = 256;

  static constexpr size_t kMaxDepth = 256;
};

enum class CompareOp { kEq, kNe, kLt, kLe, kGt, kGe };

// The parsed condition. Nodes own their children; the tree is no deeper than
// twice the depth limit plus two.
struct Node {
  enum class Kind {
    kCompare,    // field op values[0]
    kLike,       // field like values[0]
    kIn,         // field in (values...)
    kIsNull,     // field is null
    kIsNotNull,  // field is not null
    kNot,        // not children[0]
    kAnd,        // children[0] and children[1] and ...
    kOr,         // children[0] or children[1] or ...
  };
  Kind kind = Kind::kCompare;
  CompareOp op = CompareOp::kEq;
  size_t field = 0;  // index into Fields
  std::vector<std::string> values;
  std::vector<Node> children;

  bool operator==(const Node&) const = default;
};

// A parsed condition; empty when the text was empty or only blanks, which
// selects every row.
using Condition = std::optional<Node>;

// The compiled clause.
struct Where {
  // Empty for an empty condition (no WHERE at all); otherwise "where " and
  // the expression, to be appended to the statement after one blank.
  std::string sql;
  // The values of the "?" placeholders of `sql`, in order.
  std::vector<std::string> values;

  bool operator==(const Where&) const = default;
};

// Parses `text` over `fields`. Linear in the length of `text`; the tree and
// its values take at most a fixed multiple of that length.
platform::Result<Condition> Parse(std::string_view text, const Fields& fields,
                                  const Limits& limits = {});

// The canonical text of a parsed condition: keywords in lower case, values in
// double quotes, one blank between tokens, parentheses only where the tree
// needs them. Parsing it gives the same tree back.
std::string Print(const Condition& condition, const Fields& fields);

// The WHERE clause of a parsed condition.
Where ToSql(const Condition& condition, const Fields& fields);

// Parse, then ToSql.
platform::Result<Where> Compile(std::string_view text, const Fields& fields,
                                const Limits& limits = {});

}  // namespace actionserver::condition
