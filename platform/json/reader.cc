#include "platform/json/reader.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/escape.h"

namespace platform::json {

namespace {

// Deeper documents are refused: a tree that deep is never a legitimate
// configuration or request, and every later walk of it would recurse.
constexpr size_t kMaxDepth = 10000;

// Messages; the offset of the failure is appended to each.
constexpr const char* kDocumentEmpty = "The document is empty.";
constexpr const char* kValueInvalid = "Invalid value.";
constexpr const char* kMissName = "Missing a name for object member.";
constexpr const char* kMissColon = "Missing a colon after a name of object member.";
constexpr const char* kMissCommaOrBrace = "Missing a comma or '}' after an object member.";
constexpr const char* kMissCommaOrBracket = "Missing a comma or ']' after an array element.";
constexpr const char* kBadHex = "Incorrect hex digit after \\u escape in string.";
constexpr const char* kBadEscape = "Invalid escape character in string.";
constexpr const char* kMissQuote = "Missing a closing quotation mark in string.";
constexpr const char* kMissFraction = "Miss fraction part in number.";
constexpr const char* kMissExponent = "Miss exponent in number.";
constexpr const char* kTooDeep = "exceeded max depth";

// Where the reader stands between two tokens.
enum class State {
  kStart,
  kObjectInitial,      // after {
  kMemberKey,          // after a member's key
  kKeyValueDelimiter,  // after the colon
  kMemberValue,        // after a member's value
  kMemberDelimiter,    // after a comma in an object
  kArrayInitial,       // after [
  kElement,            // after an element
  kElementDelimiter,   // after a comma in an array
  kFinish,             // the first value is complete
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr uint32_t kReplacement = 0xFFFD;

class Reader {
 public:
  Reader(std::string_view text, const RootFilter* filter) : text_(text), filter_(filter) {}

  Result<Value> Run() {
    if (!Loop()) {
      return Error::New(std::string(error_) + " (offset " + std::to_string(error_offset_) + ")");
    }
    return std::move(root_);
  }

 private:
  // One open array or object.
  struct Frame {
    bool object = false;
    Keep keep = Keep::kAll;         // kAll: built; kShape: given as an empty one; kNothing: dropped
    bool filtered = false;          // the root object, its members chosen by the filter
    Keep member_keep = Keep::kAll;  // of the pending member of a filtered object
    json::Value::Array items;
    ObjectBuilder members;
    std::string key;  // the pending member's key
  };

  // A NUL byte ends the text, as the end of the input does.
  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  char At(size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

  void SkipBlanks() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++pos_;
    }
  }

  bool Fail(const char* message, size_t offset) {
    error_ = message;
    error_offset_ = offset;
    return false;
  }

  // The message for a token that may not come in `state`, or for the end of
  // the text there.
  static const char* Unexpected(State state) {
    switch (state) {
      case State::kStart:
        return kDocumentEmpty;
      case State::kObjectInitial:
      case State::kMemberDelimiter:
        return kMissName;
      case State::kMemberKey:
        return kMissColon;
      case State::kMemberValue:
        return kMissCommaOrBrace;
      case State::kElement:
        return kMissCommaOrBracket;
      default:
        return kValueInvalid;
    }
  }

  bool Loop() {
    SkipBlanks();
    while (Peek() != '\0') {
      char c = Peek();
      switch (state_) {
        case State::kStart:
        case State::kKeyValueDelimiter:
        case State::kArrayInitial:
        case State::kElementDelimiter:
          if (c == ']' && state_ == State::kArrayInitial) {
            if (!Close()) return false;
          } else if (c == ']' || c == '}' || c == ',' || c == ':') {
            return Fail(Unexpected(state_), pos_);
          } else if (!ParseValue(c)) {
            return false;
          }
          break;
        case State::kObjectInitial:
        case State::kMemberDelimiter:
          if (c == '"') {
            if (!Key()) return false;
            state_ = State::kMemberKey;
          } else if (c == '}' && state_ == State::kObjectInitial) {
            if (!Close()) return false;
          } else {
            return Fail(kMissName, pos_);
          }
          break;
        case State::kMemberKey:
          if (c != ':') return Fail(kMissColon, pos_);
          ++pos_;
          state_ = State::kKeyValueDelimiter;
          break;
        case State::kMemberValue:
          if (c == ',') {
            ++pos_;
            state_ = State::kMemberDelimiter;
          } else if (c == '}') {
            if (!Close()) return false;
          } else {
            return Fail(kMissCommaOrBrace, pos_);
          }
          break;
        case State::kElement:
          if (c == ',') {
            ++pos_;
            state_ = State::kElementDelimiter;
          } else if (c == ']') {
            if (!Close()) return false;
          } else {
            return Fail(kMissCommaOrBracket, pos_);
          }
          break;
        case State::kFinish:
          return true;
      }
      if (state_ == State::kFinish) return true;
      SkipBlanks();
    }
    if (state_ != State::kFinish) return Fail(Unexpected(state_), pos_);
    return true;
  }

  // The state once a value is complete where it stands.
  State AfterValue() const {
    if (frames_.empty()) return State::kFinish;
    return frames_.back().object ? State::kMemberValue : State::kElement;
  }

  // How much of the next value is kept.
  Keep NextKeep() const {
    if (frames_.empty()) return Keep::kAll;
    const Frame& top = frames_.back();
    if (top.keep != Keep::kAll) return Keep::kNothing;
    return top.filtered ? top.member_keep : Keep::kAll;
  }

  void Deliver(json::Value v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& top = frames_.back();
    if (top.object) {
      top.members.Set(std::move(top.key), std::move(v));
    } else {
      top.items.push_back(std::move(v));
    }
  }

  // A value at the current position, which is not blank and not a delimiter.
  bool ParseValue(char c) {
    Keep keep = NextKeep();
    if (c == '[' || c == '{') return Open(c == '{', keep);
    bool keep_it = keep != Keep::kNothing;
    if (c == '"') {
      if (!keep_it) {
        if (!String(nullptr)) return false;
      } else {
        std::string s;
        if (!String(&s)) return false;
        Deliver(json::Value::String(std::move(s)));
      }
    } else if (c == 't' || c == 'f' || c == 'n') {
      const char* word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      ++pos_;
      for (const char* w = word + 1; *w != '\0'; ++w) {
        if (Peek() != *w) return Fail(kValueInvalid, pos_);
        ++pos_;
      }
      if (keep_it) Deliver(c == 'n' ? json::Value::Null() : json::Value::Bool(c == 't'));
    } else {
      size_t start = pos_;
      if (!Number()) return false;
      if (keep_it) Deliver(json::Value::Number(std::string(text_.substr(start, pos_ - start))));
    }
    state_ = AfterValue();
    return true;
  }

  bool Open(bool object, Keep keep) {
    if (frames_.size() >= kMaxDepth) return Fail(kTooDeep, pos_);
    Frame f;
    f.object = object;
    f.keep = keep;
    if (frames_.empty() && filter_ != nullptr) {
      // Only the root object's members are chosen; a root array matters only
      // as an array.
      if (object) {
        f.filtered = true;
      } else {
        f.keep = Keep::kShape;
      }
    }
    frames_.push_back(std::move(f));
    ++pos_;
    state_ = object ? State::kObjectInitial : State::kArrayInitial;
    return true;
  }

  bool Close() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    ++pos_;
    if (f.keep == Keep::kAll) {
      Deliver(f.object ? f.members.Take() : json::Value::MakeArray(std::move(f.items)));
    } else if (f.keep == Keep::kShape) {
      Deliver(f.object ? json::Value::MakeObject() : json::Value::MakeArray());
    }
    state_ = AfterValue();
    return true;
  }

  // A member's key, kept when its object is built (and for the filter).
  bool Key() {
    Frame& top = frames_.back();
    if (top.keep != Keep::kAll) return String(nullptr);
    if (!String(&top.key)) return false;
    if (top.filtered) top.member_keep = (*filter_)(top.key);
    return true;
  }

  // A string at the opening quote, decoded into `out` unless it is null.
  bool String(std::string* out) {
    ++pos_;
    if (out != nullptr) {
      // Decoding never lengthens the text, so the raw length bounds the
      // result and one allocation holds it.
      size_t end = pos_;
      while (end < text_.size() && text_[end] != '"' && text_[end] != '\0') {
        end += text_[end] == '\\' ? 2 : 1;
      }
      out->clear();
      out->reserve(std::min(end, text_.size()) - pos_);
    }
    for (;;) {
      size_t run = pos_;
      while (pos_ < text_.size()) {
        unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      if (out != nullptr) out->append(text_.data() + run, pos_ - run);
      char c = Peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\0') return Fail(kMissQuote, pos_);
      if (c != '\\') return Fail(kBadEscape, pos_);
      size_t escape = pos_;
      ++pos_;
      char e = Peek();
      char plain = 0;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          plain = e;
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u':
          break;
        default:
          return Fail(kBadEscape, escape);
      }
      ++pos_;
      if (e != 'u') {
        if (out != nullptr) out->push_back(plain);
        continue;
      }
      int cp = Hex4(pos_);
      if (cp < 0) return Fail(kBadHex, escape);
      pos_ += 4;
      uint32_t code = static_cast<uint32_t>(cp);
      if (code >= 0xD800 && code <= 0xDBFF) {
        // A high surrogate pairs only with a low one escaped right after it;
        // otherwise it stands alone, and whatever follows is read on its own.
        int low = At(pos_) == '\\' && At(pos_ + 1) == 'u' ? Hex4(pos_ + 2) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
          pos_ += 6;
        } else {
          code = kReplacement;
        }
      } else if (code >= 0xDC00 && code <= 0xDFFF) {
        code = kReplacement;
      }
      if (out != nullptr) AppendUtf8(*out, code);
    }
  }

  // The four hex digits at `at` as a number, or -1.
  int Hex4(size_t at) const {
    int v = 0;
    for (size_t i = 0; i < 4; ++i) {
      int d = HexDigit(At(at + i));
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, of any length and size.
  bool Number() {
    if (Peek() == '-') ++pos_;
    if (Peek() == '0') {
      ++pos_;
    } else if (Peek() >= '1' && Peek() <= '9') {
      while (IsDigit(Peek())) ++pos_;
    } else {
      return Fail(kValueInvalid, pos_);
    }
    if (Peek() == '.') {
      ++pos_;
      if (!IsDigit(Peek())) return Fail(kMissFraction, pos_);
      while (IsDigit(Peek())) ++pos_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!IsDigit(Peek())) return Fail(kMissExponent, pos_);
      while (IsDigit(Peek())) ++pos_;
    }
    return true;
  }

  std::string_view text_;
  const RootFilter* filter_;
  size_t pos_ = 0;
  State state_ = State::kStart;
  std::vector<Frame> frames_;
  json::Value root_;
  const char* error_ = nullptr;
  size_t error_offset_ = 0;
};

}  // namespace

Result<Value> Parse(std::string_view text) { return Reader(text, nullptr).Run(); }

Result<Value> Parse(std::string_view text, const RootFilter& filter) {
  return Reader(text, &filter).Run();
}

}  // namespace platform::json
