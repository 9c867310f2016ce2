/*
 * Turns a caller's filter text into a tree of Nodes and writes that tree back as canonical text or
 * as a WHERE clause with its bound values. The Parser works one token ahead: Next fills tok_, and
 * each grammar method starts on its first token and, on success, leaves tok_ on the token after
 * its part. A failing step sets err_ and returns false, which travels up unchanged to Run. Nodes
 * hold field indices, not names, so Print and ToSql must be given the same field table the text
 * was parsed with.
 */
#include "cmd/action/rpc/server/condition/condition.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/core/text.h"
#include "platform/json/escape.h"

namespace actionserver::condition {

namespace {

using platform::Error;
using platform::Result;

// These words are reserved in any letter case: ValidFieldName refuses them in the field table and
// ParsePrimary refuses them where a field name should stand. A word added to the grammar belongs
// here too, or a field could take its name.
constexpr std::array<std::string_view, 7> kKeywords = {"and",  "or", "not", "in",
                                                       "like", "is", "null"};

using platform::EqualFold;

bool IsKeyword(std::string_view word) {
  return std::any_of(kKeywords.begin(), kKeywords.end(),
                     [&](std::string_view k) { return EqualFold(word, k); });
}

bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The code point of the valid UTF-8 sequence `s`.
uint32_t CodePoint(std::string_view s) {
  // The cast goes through uint8_t because char may be signed; the byte 0xC3 could otherwise widen
  // to 0xFFFFFFC3 and spoil the shifts.
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[k])); };
  switch (s.size()) {
    case 1:
      return b(0);
    case 2:
      // For example, the bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9.
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// One character of the condition as an error message shows it: printable
// ASCII in quotes (a double quote in single quotes), anything else as its
// code point, so that a message never carries control bytes.
std::string DescribeChar(std::string_view ch) {
  if (ch.size() == 1 && ch[0] >= 0x20 && ch[0] < 0x7F) {
    return ch[0] == '"' ? std::string("'\"'") : fmt::format("\"{}\"", ch[0]);
  }
  // At least four hex digits, so a tab is shown as U+0009.
  return fmt::format("U+{:04X}", CodePoint(ch));
}

enum class Tok { kEnd, kWord, kString, kLParen, kRParen, kComma, kOp, kBad };

// text is a view into the condition being parsed, so a token is valid only while that text lives.
// op has a meaning only when kind is kOp; Next does not reset it for other tokens.
struct Token {
  Tok kind = Tok::kEnd;
  size_t pos = 0;
  std::string_view text;  // as written
  std::string value;      // kString: the value with its escapes undone
  CompareOp op = CompareOp::kEq;
};

// Long words are cut at this many bytes in messages. Words hold ASCII bytes only, so the cut
// cannot split a character.
constexpr size_t kShownWordBytes = 40;

std::string Describe(const Token& t) {
  switch (t.kind) {
    case Tok::kEnd:
      return "end of condition";
    case Tok::kString:
      return "a quoted value";
    case Tok::kBad:
      return DescribeChar(t.text);
    case Tok::kWord:
      if (t.text.size() > kShownWordBytes) {
        return fmt::format("\"{}...\"", t.text.substr(0, kShownWordBytes));
      }
      [[fallthrough]];
    default:
      return fmt::format("\"{}\"", t.text);
  }
}

// Recursive descent over one condition. It keeps a view of the text and references to the fields
// and limits, so all three must outlive it, and it serves a single Run because the position and
// counters are not reset.
class Parser {
 public:
  Parser(std::string_view text, const Fields& fields, const Limits& limits)
      : text_(text),
        fields_(fields),
        limits_(limits),
        max_depth_(std::min(limits.max_depth, Limits::kMaxDepth)) {}

  Result<Condition> Run() {
    // Checked first, so that the UTF-8 scan and the parse below work on a bounded length.
    if (text_.size() > limits_.max_text_bytes) {
      return Error::New(fmt::format("condition too long: {} bytes, the limit is {}", text_.size(),
                                    limits_.max_text_bytes));
    }
    // The whole text is validated before the first token is read. Next and LexString rely on this
    // when they ask for the length of a character, and the messages that quote the text stay valid
    // UTF-8.
    for (size_t i = 0; i < text_.size();) {
      size_t n = platform::json::ValidUtf8Length(text_, i);
      if (n == 0) return Error::New(fmt::format("condition is not valid UTF-8 at position {}", i));
      i += n;
    }
    if (!Next()) return err_;
    if (tok_.kind == Tok::kEnd) return Condition();
    Node node;
    if (!ParseOr(node)) return err_;
    // ParseOr stops without an error at a token that cannot continue the expression, such as the
    // last one in: ip = "a" ). Without this check the rest of the text would be silently dropped.
    if (tok_.kind != Tok::kEnd) {
      Expected("\"and\", \"or\" or end of condition");
      return err_;
    }
    return Condition(std::move(node));
  }

 private:
  // --- tokens ---

  bool Keyword(std::string_view k) const {
    // Keywords have no token kind of their own; the lexer returns them as words and the grammar
    // compares them here, ignoring case, so AND and and are the same.
    return tok_.kind == Tok::kWord && EqualFold(tok_.text, k);
  }

  // Reads the next token into tok_; false (err_ set) on a malformed value.
  bool Next() {
    while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
    // The start of the token after the blanks, as a zero-based byte offset; the error messages
    // report it.
    tok_.pos = pos_;
    // LexString appends to value, and Value may have moved the old contents out, so it has to
    // start empty.
    tok_.value.clear();
    if (pos_ == text_.size()) {
      tok_.kind = Tok::kEnd;
      tok_.text = {};
      return true;
    }
    const char c = text_[pos_];
    // An operator of one byte is the default; the branches below change kind or len where the
    // token differs.
    size_t len = 1;
    tok_.kind = Tok::kOp;
    // Looks ahead without reading past the end: an operator in the last byte sees a zero byte,
    // which matches no second character.
    auto at = [&](size_t k) { return pos_ + k < text_.size() ? text_[pos_ + k] : '\0'; };
    if (IsWordByte(c)) {
      while (pos_ + len < text_.size() && IsWordByte(text_[pos_ + len])) ++len;
      tok_.kind = Tok::kWord;
    } else if (c == '"' || c == '\'') {
      // LexString sets kind, text and pos_ itself, so the common ending of this method is skipped.
      return LexString(c);
    } else if (c == '(') {
      tok_.kind = Tok::kLParen;
    } else if (c == ')') {
      tok_.kind = Tok::kRParen;
    } else if (c == ',') {
      tok_.kind = Tok::kComma;
    } else if (c == '=') {
      tok_.op = CompareOp::kEq;
    } else if (c == '!' && at(1) == '=') {
      // A "!" without "=" after it falls through to kBad.
      tok_.op = CompareOp::kNe;
      len = 2;
    } else if (c == '<') {
      // "<>" and "!=" both become kNe, so the tree does not record which was written. The length
      // then follows from the operator: "<" is one byte, "<=" and "<>" are two.
      tok_.op = at(1) == '=' ? CompareOp::kLe : at(1) == '>' ? CompareOp::kNe : CompareOp::kLt;
      len = tok_.op == CompareOp::kLt ? 1 : 2;
    } else if (c == '>') {
      tok_.op = at(1) == '=' ? CompareOp::kGe : CompareOp::kGt;
      len = tok_.op == CompareOp::kGe ? 2 : 1;
    } else {
      // An unknown character is not an error here. The token is handed on as kBad, so that the
      // grammar rejects it with a message saying what it expected in that place.
      tok_.kind = Tok::kBad;
      len = platform::json::ValidUtf8Length(text_, pos_);  // the text is valid UTF-8
    }
    tok_.text = text_.substr(pos_, len);
    pos_ += len;
    return true;
  }

  // Reads a quoted value whose opening quote is at pos_. The other kind of quote may stand inside
  // unescaped, and value gets the text with escapes undone: 'a\'b' gives a'b. pos_ moves only on
  // success.
  bool LexString(char quote) {
    const size_t open = pos_;
    size_t i = pos_ + 1;
    while (true) {
      // Testing for equality is enough, because i grows by one at a time and the escape branch
      // fails before it could step beyond the end.
      if (i == text_.size()) {
        err_ = Error::New(fmt::format(
            "syntax error at position {}: expected {} to close the value opened at position {}, "
            "found end of condition",
            i, quote, open));
        return false;
      }
      const char c = text_[i];
      if (c == quote) break;
      if (c == '\\') {
        ++i;
        const char e = i < text_.size() ? text_[i] : '\0';
        // A backslash as the last byte leaves e as zero and ends in this same error, so an escape
        // cannot run off the text.
        if (e != '"' && e != '\'' && e != '\\') {
          // Takes the whole character, not one byte, since CodePoint needs a complete sequence. i
          // stands at the start of a character because the byte before it is a backslash.
          std::string found =
              i < text_.size()
                  ? DescribeChar(text_.substr(i, platform::json::ValidUtf8Length(text_, i)))
                  : std::string("end of condition");
          err_ = Error::New(
              fmt::format("syntax error at position {}: expected \", ' or \\ after a backslash, "
                          "found {}",
                          i, found));
          return false;
        }
        tok_.value.push_back(e);
      } else {
        // Copying byte by byte keeps longer characters whole: their bytes are all 0x80 or above
        // and cannot be mistaken for a quote or a backslash.
        tok_.value.push_back(c);
      }
      ++i;
    }
    tok_.kind = Tok::kString;
    tok_.text = text_.substr(open, i + 1 - open);
    pos_ = i + 1;
    return true;
  }

  // --- errors ---

  bool Expected(std::string_view what) {
    // Describes the current token, so it must be called before Next moves on. The result is always
    // false, which lets callers return it directly.
    err_ = Error::New(fmt::format("syntax error at position {}: expected {}, found {}", tok_.pos,
                                  what, Describe(tok_)));
    return false;
  }

  // Enters one level of nesting; the caller lowers depth_ again once the level is closed. With a
  // limit of 2, in not (not ip = "a") the levels go 1, 2, 3 and the inner "not" fails. It is
  // called before Next, so the message points at the token that went too deep.
  bool Deeper() {
    if (++depth_ > max_depth_) {
      err_ = Error::New(fmt::format(
          "condition nested too deeply at position {}: the limit is {} levels of \"(\" and \"not\"",
          tok_.pos, max_depth_));
      return false;
    }
    return true;
  }

  // --- grammar ---

  // or_expr = and_expr { "or" and_expr }
  bool ParseOr(Node& out) {
    if (!ParseAnd(out)) return false;
    // A single operand is passed up without a group around it, so a kOr node has at least two
    // children.
    if (!Keyword("or")) return true;
    Node group;
    group.kind = Node::Kind::kOr;
    group.children.push_back(std::move(out));
    // Operands of one run go side by side into the same node: x or y or z gives three children,
    // not nested pairs. A long chain therefore adds no depth.
    while (Keyword("or")) {
      if (!Next()) return false;
      Node next;
      if (!ParseAnd(next)) return false;
      group.children.push_back(std::move(next));
    }
    out = std::move(group);
    return true;
  }

  // and_expr = not_expr { "and" not_expr }
  bool ParseAnd(Node& out) {
    if (!ParseNot(out)) return false;
    // As in ParseOr, a group has two or more children. "and" binds tighter because ParseOr takes
    // its operands from here: x or y and z becomes x or (y and z).
    if (!Keyword("and")) return true;
    Node group;
    group.kind = Node::Kind::kAnd;
    group.children.push_back(std::move(out));
    while (Keyword("and")) {
      if (!Next()) return false;
      Node next;
      if (!ParseNot(next)) return false;
      group.children.push_back(std::move(next));
    }
    out = std::move(group);
    return true;
  }

  // not_expr = { "not" } primary; a run of "not" is read in a loop, not by
  // recursion, and each counts against the depth.
  bool ParseNot(Node& out) {
    size_t nots = 0;
    while (Keyword("not")) {
      if (!Deeper()) return false;
      ++nots;
      if (!Next()) return false;
    }
    if (!ParsePrimary(out)) return false;
    // Each "not" read becomes one node around the operand; pairs are not cancelled, so not not x
    // keeps two kNot nodes.
    for (size_t i = 0; i < nots; ++i) {
      Node wrap;
      wrap.kind = Node::Kind::kNot;
      wrap.children.push_back(std::move(out));
      out = std::move(wrap);
    }
    // Released only after the operand is read, because these levels enclose it. A later "not"
    // beside this one starts from the same depth again.
    depth_ -= nots;
    return true;
  }

  // primary = "(" or_expr ")" | predicate
  bool ParsePrimary(Node& out) {
    if (tok_.kind == Tok::kLParen) {
      if (!Deeper()) return false;
      if (!Next()) return false;
      // Parentheses leave no node of their own; the tree shape alone records the grouping.
      if (!ParseOr(out)) return false;
      if (tok_.kind != Tok::kRParen) return Expected("\"and\", \"or\" or \")\"");
      if (!Next()) return false;
      --depth_;
      return true;
    }
    // Without the keyword test, a misplaced "and" would be reported as an unknown field instead of
    // a syntax error.
    if (tok_.kind != Tok::kWord || IsKeyword(tok_.text)) {
      return Expected("a field name, \"not\" or \"(\"");
    }
    return ParsePredicate(out);
  }

  // predicate = field ( compare_op value | "like" value
  //                   | "in" "(" value { "," value } ")" | "is" [ "not" ] "null" )
  bool ParsePredicate(Node& out) {
    std::optional<size_t> field = fields_.Find(tok_.text);
    if (!field) {
      std::string text = fmt::format("unknown field {} at position {}", Describe(tok_), tok_.pos);
      // The lookup ignoring case only improves the message; a name such as subjectid is still
      // refused, with subjectId offered.
      if (std::optional<size_t> near = fields_.FindIgnoringCase(tok_.text)) {
        text += fmt::format(" (field names are case-sensitive: did you mean \"{}\"?)",
                            fields_.name(*near));
      }
      err_ = Error::New(std::move(text));
      return false;
    }
    // Counts comparisons over the whole condition and does not go down again when a group closes.
    // With a limit of 256 the 257th is refused.
    if (++terms_ > limits_.max_terms) {
      err_ = Error::New(fmt::format("too many comparisons at position {}: the limit is {}",
                                    tok_.pos, limits_.max_terms));
      return false;
    }
    out.field = *field;
    if (!Next()) return false;
    if (tok_.kind == Tok::kOp) {
      out.kind = Node::Kind::kCompare;
      out.op = tok_.op;
      if (!Next()) return false;
      return Value(out);
    }
    if (Keyword("like")) {
      out.kind = Node::Kind::kLike;
      if (!Next()) return false;
      return Value(out);
    }
    if (Keyword("in")) {
      out.kind = Node::Kind::kIn;
      if (!Next()) return false;
      if (tok_.kind != Tok::kLParen) return Expected("\"(\"");
      if (!Next()) return false;
      while (true) {
        // Tested before the value is stored, so the list cannot grow past the limit. The test for
        // a quoted value lets a full list followed by something else get the syntax error from
        // Value instead.
        if (out.values.size() == limits_.max_in_values && tok_.kind == Tok::kString) {
          err_ = Error::New(
              fmt::format("too many values in an \"in\" list at position {}: the limit is {}",
                          tok_.pos, limits_.max_in_values));
          return false;
        }
        // A value is required after "(" and after each comma, so an empty list and a trailing
        // comma are both errors and a kIn node has at least one value.
        if (!Value(out)) return false;
        if (tok_.kind == Tok::kRParen) break;
        if (tok_.kind != Tok::kComma) return Expected("\",\" or \")\"");
        if (!Next()) return false;
      }
      return Next();
    }
    if (Keyword("is")) {
      if (!Next()) return false;
      out.kind = Node::Kind::kIsNull;
      if (Keyword("not")) {
        out.kind = Node::Kind::kIsNotNull;
        if (!Next()) return false;
        if (!Keyword("null")) return Expected("\"null\"");
      } else if (!Keyword("null")) {
        return Expected("\"null\" or \"not null\"");
      }
      return Next();
    }
    return Expected("an operator (=, !=, <>, <, <=, >, >=, like, in or is)");
  }

  // value = a quoted text
  bool Value(Node& out) {
    // Only quoted text is a value; a bare number such as in id = 5 is refused. A comparison or
    // "like" calls this once, which is why the writers below may read values[0].
    if (tok_.kind != Tok::kString) return Expected("a quoted value");
    out.values.push_back(std::move(tok_.value));
    return Next();
  }

  std::string_view text_;
  const Fields& fields_;
  const Limits& limits_;
  const size_t max_depth_;
  size_t pos_ = 0;
  Token tok_;
  // depth_ is the nesting at the current token and rises and falls; terms_ is a running total.
  size_t depth_ = 0;
  size_t terms_ = 0;
  Error err_;
};

std::string_view SqlOp(CompareOp op) {
  switch (op) {
    case CompareOp::kEq:
      return "=";
    case CompareOp::kNe:
      return "<>";
    case CompareOp::kLt:
      return "<";
    case CompareOp::kLe:
      return "<=";
    case CompareOp::kGt:
      return ">";
    case CompareOp::kGe:
      return ">=";
  }
  // Reached only by a value outside the enumeration, as the cases cover all its members.
  return "=";
}

// The canonical text spells inequality "!=", whichever form the caller wrote; the SQL gets "<>".
std::string_view TextOp(CompareOp op) { return op == CompareOp::kNe ? "!=" : SqlOp(op); }

bool IsGroup(const Node& n) { return n.kind == Node::Kind::kAnd || n.kind == Node::Kind::kOr; }

// Reverses what LexString undoes. A single quote needs no backslash because the value is put in
// double quotes: a"b becomes "a\"b".
void AppendQuotedValue(std::string& out, std::string_view v) {
  out.push_back('"');
  for (char c : v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// Recursion is bounded by the tree's depth, which the parser's depth limit
// bounds.
void PrintNode(std::string& out, const Node& n, const Fields& fields) {
  auto child = [&](const Node& c, bool parens) {
    if (parens) out.push_back('(');
    PrintNode(out, c, fields);
    if (parens) out.push_back(')');
  };
  switch (n.kind) {
    case Node::Kind::kCompare:
      out += fields.name(n.field);
      out += ' ';
      out += TextOp(n.op);
      out += ' ';
      AppendQuotedValue(out, n.values[0]);
      break;
    case Node::Kind::kLike:
      out += fields.name(n.field);
      out += " like ";
      AppendQuotedValue(out, n.values[0]);
      break;
    case Node::Kind::kIn:
      out += fields.name(n.field);
      out += " in (";
      for (size_t i = 0; i < n.values.size(); ++i) {
        if (i > 0) out += ", ";
        AppendQuotedValue(out, n.values[i]);
      }
      out += ')';
      break;
    case Node::Kind::kIsNull:
      out += fields.name(n.field);
      out += " is null";
      break;
    case Node::Kind::kIsNotNull:
      out += fields.name(n.field);
      out += " is not null";
      break;
    case Node::Kind::kNot:
      out += "not ";
      // "not" applies to one primary only, so a group under it needs parentheses: not x or y would
      // parse as (not x) or y.
      child(n.children[0], IsGroup(n.children[0]));
      break;
    case Node::Kind::kAnd:
    case Node::Kind::kOr: {
      const bool is_and = n.kind == Node::Kind::kAnd;
      for (size_t i = 0; i < n.children.size(); ++i) {
        if (i > 0) out += is_and ? " and " : " or ";
        const Node& c = n.children[i];
        // "and" binds tighter than "or": only an "or" inside an "and", or a
        // group of the same kind, was written in parentheses.
        child(c, is_and ? IsGroup(c) : c.kind == Node::Kind::kOr);
      }
      break;
    }
  }
}

// Fields::Make refuses a column that contains a backtick, so the name cannot end its own quoting.
void AppendColumn(std::string& out, const Fields& fields, size_t field) {
  out += '`';
  out += fields.column(field);
  out += '`';
}

// Appends to the SQL and to the values in a single walk. Each case that writes a "?" also pushes
// its value, and the two must stay together, since placeholders are matched to values by order
// alone.
void SqlNode(Where& w, const Node& n, const Fields& fields) {
  std::string& out = w.sql;
  auto group = [&](const Node& c) {
    out.push_back('(');
    SqlNode(w, c, fields);
    out.push_back(')');
  };
  switch (n.kind) {
    case Node::Kind::kCompare:
      AppendColumn(out, fields, n.field);
      out += ' ';
      out += SqlOp(n.op);
      out += " ?";
      w.values.push_back(n.values[0]);
      break;
    case Node::Kind::kLike:
      AppendColumn(out, fields, n.field);
      out += " like ?";
      w.values.push_back(n.values[0]);
      break;
    case Node::Kind::kIn:
      AppendColumn(out, fields, n.field);
      out += " in (";
      // Three values write "in (?, ?, ?)" and push three entries in the same order.
      for (size_t i = 0; i < n.values.size(); ++i) {
        out += i > 0 ? ", ?" : "?";
        w.values.push_back(n.values[i]);
      }
      out += ')';
      break;
    case Node::Kind::kIsNull:
      AppendColumn(out, fields, n.field);
      out += " is null";
      break;
    case Node::Kind::kIsNotNull:
      AppendColumn(out, fields, n.field);
      out += " is not null";
      break;
    case Node::Kind::kNot:
      // Always in parentheses, so the server's precedence of NOT never matters.
      out += "not ";
      group(n.children[0]);
      break;
    case Node::Kind::kAnd:
    case Node::Kind::kOr: {
      const bool is_and = n.kind == Node::Kind::kAnd;
      for (size_t i = 0; i < n.children.size(); ++i) {
        if (i > 0) out += is_and ? " and " : " or ";
        // Unlike PrintNode, this puts each nested group in parentheses even where precedence would
        // do: x or y and z is written x or (y and z).
        if (IsGroup(n.children[i])) {
          group(n.children[i]);
        } else {
          SqlNode(w, n.children[i], fields);
        }
      }
      break;
    }
  }
}

// A name must come out of the lexer as one word that is no keyword, or no condition could refer to
// it. The lexer itself would accept a leading digit; that rule is kept here alone.
bool ValidFieldName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), IsWordByte) && !IsKeyword(name);
}

}  // namespace

Result<Fields> Fields::Make(std::vector<std::pair<std::string, std::string>> table) {
  Fields f;
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& [name, column] = table[i];
    if (!ValidFieldName(name)) {
      return Error::New(fmt::format("field table: \"{}\" is not a valid field name", name));
    }
    if (column.empty() || column.size() > 64 || column.find('`') != std::string::npos ||
        column.find('\0') != std::string::npos) {
      return Error::New(
          fmt::format("field table: the column of \"{}\" is not a valid column name", name));
    }
    // The index keeps its own copy of the name, and emplace reports a duplicate by leaving the
    // first entry in place. Names that differ only in case are distinct here.
    if (!f.index_.emplace(name, i).second) {
      return Error::New(fmt::format("field table: \"{}\" is listed twice", name));
    }
  }
  // Moved only after the loop, because name and column refer into table. The indices stay right as
  // the order does not change.
  f.table_ = std::move(table);
  return f;
}

std::optional<size_t> Fields::Find(std::string_view name) const {
  // The map's std::less<> comparator allows a lookup by string_view without building a string.
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

// A linear scan that returns the first match in table order; the parser needs it only when it
// reports an unknown field.
std::optional<size_t> Fields::FindIgnoringCase(std::string_view name) const {
  for (size_t i = 0; i < table_.size(); ++i) {
    if (EqualFold(table_[i].first, name)) return i;
  }
  return std::nullopt;
}

Result<Condition> Parse(std::string_view text, const Fields& fields, const Limits& limits) {
  // The parser is a temporary, but the nodes own their values, so the result does not depend on
  // text afterwards.
  return Parser(text, fields, limits).Run();
}

std::string Print(const Condition& condition, const Fields& fields) {
  std::string out;
  if (condition) PrintNode(out, *condition, fields);
  return out;
}

Where ToSql(const Condition& condition, const Fields& fields) {
  Where w;
  // An empty condition gives empty SQL and no values, so the statement has no WHERE at all.
  if (!condition) return w;
  w.sql = "where ";
  SqlNode(w, *condition, fields);
  return w;
}

Result<Where> Compile(std::string_view text, const Fields& fields, const Limits& limits) {
  Result<Condition> parsed = Parse(text, fields, limits);
  if (!parsed) return parsed.error();
  return ToSql(*parsed, fields);
}

}  // namespace actionserver::condition
