// The one JSON writer of the service: compact JSON appended to a string, with
// strings escaped by AppendQuoted. The writer keeps the only state JSON needs
// between values (whether the next key or value takes a comma), so callers
// say what they write and never count commas. It does not check the order of
// calls: a key outside an object writes text that is not JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/json/value.h"

namespace platform::json {

// True when `text` is a JSON number literal.
bool IsJsonNumber(std::string_view text);

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  std::string& out() { return out_; }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // A member's key; its value comes next.
  void Key(std::string_view key);

  void String(std::string_view text);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v);
  void Null();
  // Number text written as it is; the caller vouches that it is JSON.
  void Number(std::string_view text);

  // The shortest text that reads back as the same float of its own width:
  // fixed notation in [1e-6, 1e21), else exponent notation without the
  // exponent's leading zero ("1e-7", "1e+21"). NaN and the infinities are
  // refused with "json: unsupported value: NaN" (+Inf, -Inf) and nothing
  // is written.
  [[nodiscard]] Error Float(double v);
  [[nodiscard]] Error Float(float v);

  // How a value tree's number texts are taken.
  enum class Numbers {
    kChecked,  // a text that is not a JSON number literal is an error
    kAsText,   // written as they are
  };
  // A value tree, object members in their order. A checked number that is not
  // JSON stops the writing with "json: invalid number literal \"...\"",
  // `out` then holding a partial text.
  [[nodiscard]] Error Tree(const Value& v, Numbers numbers = Numbers::kChecked);

 private:
  // Called before every key and value: the comma when one came before.
  void Separate() {
    if (comma_) out_.push_back(',');
    comma_ = true;
  }

  // A container's opening bracket: no comma inside it before its first item.
  void Open(char bracket);
  // Its closing bracket: what follows it in the parent takes a comma.
  void Close(char bracket);

  template <class F>
  Error AppendFloat(F v);

  std::string& out_;
  bool comma_ = false;
};

// Compact JSON text of a value tree, number texts as they are.
std::string Write(const Value& value);

}  // namespace platform::json
