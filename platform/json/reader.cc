#include "platform/json/reader.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/json/escape.h"

namespace platform::json {

namespace {

// Deeper documents are refused: a tree that deep is never a legitimate
// configuration or request, and every later walk of it would recurse.
constexpr size_t kMaxDepth = 10000;
constexpr const char* kTooDeep = "exceeded max depth";

// Collapses repeated keys of one object, the last value winning at the
// position of the first, as a map-based decoder would see them.
void DedupeMembers(Value::Object& members) {
  if (members.size() < 2) return;
  if (members.size() <= 16) {
    for (size_t i = 0; i < members.size(); ++i) {
      for (size_t j = i + 1; j < members.size();) {
        if (members[j].first == members[i].first) {
          members[i].second = std::move(members[j].second);
          members.erase(members.begin() + static_cast<std::ptrdiff_t>(j));
        } else {
          ++j;
        }
      }
    }
    return;
  }
  std::unordered_map<std::string_view, size_t> first;
  first.reserve(members.size());
  bool repeated = false;
  for (size_t i = 0; i < members.size(); ++i) {
    if (!first.emplace(members[i].first, i).second) {
      repeated = true;
      break;
    }
  }
  if (!repeated) return;
  first.clear();
  Value::Object out;
  out.reserve(members.size());
  for (auto& m : members) {
    auto [it, inserted] = first.emplace(m.first, out.size());
    if (inserted) {
      out.push_back(std::move(m));
      // The key view must point at storage that stays put.
      first.erase(it);
      first.emplace(out.back().first, out.size() - 1);
    } else {
      out[it->second].second = std::move(m.second);
    }
  }
  members = std::move(out);
}

// Builds the tree with an explicit stack of open containers, so the depth of
// the document costs heap, not call stack.
class TreeHandler {
 public:
  bool Null() { return Add(Value::Null()); }
  bool Bool(bool b) { return Add(Value::Bool(b)); }
  bool Int(int) { return false; }  // numbers always arrive as raw text
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
    return Add(Value::Number(std::string(str, len)));
  }
  bool String(const char* str, rapidjson::SizeType len, bool) {
    return Add(Value::String(std::string(str, len)));
  }
  bool Key(const char* str, rapidjson::SizeType len, bool) {
    open_.back().key.assign(str, len);
    return true;
  }
  bool StartObject() { return Open(Value::MakeObject()); }
  bool EndObject(rapidjson::SizeType) {
    DedupeMembers(open_.back().value.object());
    return Close();
  }
  bool StartArray() { return Open(Value::MakeArray()); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  bool too_deep() const { return too_deep_; }
  Value TakeRoot() { return std::move(root_); }

 private:
  struct Frame {
    Value value;
    std::string key;  // pending member key of an object
  };

  bool Add(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = open_.back();
    if (top.value.is_array()) {
      top.value.array().push_back(std::move(v));
    } else {
      top.value.object().emplace_back(std::move(top.key), std::move(v));
      top.key.clear();
    }
    return true;
  }
  bool Open(Value container) {
    if (open_.size() >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    open_.push_back({std::move(container), {}});
    return true;
  }
  bool Close() {
    Value done = std::move(open_.back().value);
    open_.pop_back();
    return Add(std::move(done));
  }

  std::vector<Frame> open_;
  Value root_;
  bool too_deep_ = false;
};

void WriteTo(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      out.append("null");
      return;
    case Value::Type::kBool:
      out.append(v.as_bool() ? "true" : "false");
      return;
    case Value::Type::kNumber:
      out.append(v.text());
      return;
    case Value::Type::kString:
      AppendQuoted(out, v.text());
      return;
    case Value::Type::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.array()) {
        if (!first) out.push_back(',');
        first = false;
        WriteTo(out, item);
      }
      out.push_back(']');
      return;
    }
    case Value::Type::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.object()) {
        if (!first) out.push_back(',');
        first = false;
        AppendQuoted(out, key);
        out.push_back(':');
        WriteTo(out, item);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseIterativeFlag;
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  TreeHandler handler;
  rapidjson::ParseResult ok = reader.Parse<kFlags>(stream, handler);
  if (!ok) {
    const char* message = handler.too_deep() ? kTooDeep : rapidjson::GetParseError_En(ok.Code());
    return Error::New(std::string(message) + " (offset " + std::to_string(ok.Offset()) + ")");
  }
  return handler.TakeRoot();
}

std::string Write(const Value& value) {
  std::string out;
  WriteTo(out, value);
  return out;
}

}  // namespace platform::json
