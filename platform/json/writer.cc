/*
 * Turns single calls or a whole value tree into JSON text appended to the caller's string. The
 * flag comma_ links the calls: Separate writes a comma when an item came before, and an opening
 * bracket or a key clears the flag so that what follows starts without one. Tree walks a value and
 * makes the same calls a hand-written caller would. Write is Tree on a fresh string, with number
 * texts left unchecked.
 */
#include "platform/json/writer.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "platform/json/escape.h"

namespace platform::json {

// Walks the text once through sign, integer part, fraction and exponent, and accepts it if the
// walk ends exactly at the end of the text. "-1.5e-7" passes; "-", "1." and "+1" fail.
bool IsJsonNumber(std::string_view s) {
  size_t i = 0;
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return false;
  // A leading zero stands alone: for "012" the walk stops at index 1 and the final length test
  // refuses the rest.
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == s.size();
}

void Writer::Open(char bracket) {
  Separate();
  out_.push_back(bracket);
  // Has to follow Separate, which has just set the flag; in the other order an array would begin
  // "[,1".
  comma_ = false;
}

void Writer::Close(char bracket) {
  out_.push_back(bracket);
  // Matters for an empty container: after "[" the flag is still false, and the next sibling of
  // "[]" would lack its comma.
  comma_ = true;
}

void Writer::BeginObject() { Open('{'); }
void Writer::EndObject() { Close('}'); }
void Writer::BeginArray() { Open('['); }
void Writer::EndArray() { Close(']'); }

void Writer::Key(std::string_view key) {
  Separate();
  AppendQuoted(out_, key);
  out_.push_back(':');
  comma_ = false;
}

void Writer::String(std::string_view text) {
  Separate();
  AppendQuoted(out_, text);
}

void Writer::Int(int64_t v) {
  Separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  (void)ec;  // 24 bytes hold any 64-bit integer
  // to_chars writes no terminating zero, so the end pointer is what gives the length.
  out_.append(buf, end);
}

void Writer::Uint(uint64_t v) {
  Separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  (void)ec;
  out_.append(buf, end);
}

void Writer::Bool(bool v) {
  Separate();
  out_.append(v ? "true" : "false");
}

void Writer::Null() {
  Separate();
  out_.append("null");
}

void Writer::Number(std::string_view text) {
  Separate();
  out_.append(text);
}

template <class F>
Error Writer::AppendFloat(F f) {
  if (std::isnan(f) || std::isinf(f)) {
    return Error::New(std::string("json: unsupported value: ") +
                      (std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf")));
  }
  // Enough because fixed notation stops below 1e21; 1e300 in fixed form would need 301 digits.
  char buf[64];
  const double a = std::fabs(static_cast<double>(f));
  // Zero is below 1e-6 too, so it is excluded by name to stay in fixed notation.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // Takes `f` in its own type, not the widened `a`: the float 0.1f gives "0.1", while as a double
  // it would give "0.10000000149011612".
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), f,
                                 exp ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) return Error::New("json: unsupported float value");
  size_t n = static_cast<size_t>(end - buf);
  // Matches two-digit exponents that start with 0. "1e+21" has a 2 there and stays; in "1e-300"
  // the fourth character from the end is the sign, so it stays too.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];  // e-07 -> e-7
    --n;
  }
  // The output is first touched here, so a refused value leaves the text and the comma flag as
  // they were.
  Separate();
  out_.append(buf, n);
  return Error();
}

Error Writer::Float(double v) { return AppendFloat(v); }
Error Writer::Float(float v) { return AppendFloat(v); }

Error Writer::Tree(const Value& root, Numbers numbers) {
  // Iterative, so a deep tree costs heap rather than call stack: each frame
  // is a container and the index of its next item.
  struct Frame {
    const Value* v;
    size_t next;
  };
  std::vector<Frame> stack;
  // The value to write now; null means the last one is done and the next comes from the top frame.
  const Value* v = &root;
  while (true) {
    if (v != nullptr) {
      switch (v->type()) {
        case Value::Type::kNull:
          Null();
          break;
        case Value::Type::kBool:
          Bool(v->as_bool());
          break;
        case Value::Type::kNumber:
          if (numbers == Numbers::kChecked && !IsJsonNumber(v->text())) {
            std::string msg = "json: invalid number literal ";
            AppendQuoted(msg, v->text());
            return Error::New(std::move(msg));
          }
          Number(v->text());
          break;
        case Value::Type::kString:
          String(v->text());
          break;
        case Value::Type::kArray:
          BeginArray();
          stack.push_back({v, 0});
          break;
        case Value::Type::kObject:
          BeginObject();
          stack.push_back({v, 0});
          break;
      }
      v = nullptr;
    }
    // Nothing is open any more, so the root is complete; a scalar root ends here in the first
    // round.
    if (stack.empty()) return Error();
    Frame& top = stack.back();
    if (top.v->is_array()) {
      const auto& items = top.v->array();
      if (top.next == items.size()) {
        EndArray();
        stack.pop_back();
        continue;
      }
      // The index moves on before the child is written. A child container pushes a frame, which
      // may move the stack's storage, so `top` is fetched anew in each round.
      v = &items[top.next++];
    } else {
      const auto& members = top.v->object();
      if (top.next == members.size()) {
        EndObject();
        stack.pop_back();
        continue;
      }
      const auto& member = members[top.next++];
      Key(member.first);
      v = &member.second;
    }
  }
}

std::string Write(const Value& value) {
  std::string out;
  Writer w(out);
  (void)w.Tree(value, Writer::Numbers::kAsText);  // nothing to refuse
  return out;
}

}  // namespace platform::json
