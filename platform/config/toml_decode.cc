#include "platform/config/toml_decode.h"

#include <toml++/toml.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::config {
namespace {

template <class T>
std::string StreamText(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// Maps toml++'s source positions (1-based lines, 1-based columns counted in
// code points) to byte offsets of the text. Line starts are found once; a
// line holding bytes beyond ASCII gets its own column table the first time a
// value on it is asked for, so the whole mapping stays linear in the text.
class Positions {
 public:
  explicit Positions(std::string_view text) : text_(text) {
    line_starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') line_starts_.push_back(i + 1);
    }
  }

  // The byte offset of (line, column), or npos when it is outside the text.
  size_t Offset(uint32_t line, uint32_t column) {
    if (line == 0 || column == 0 || line > line_starts_.size()) return std::string_view::npos;
    size_t start = line_starts_[line - 1];
    size_t end = line < line_starts_.size() ? line_starts_[line] : text_.size();
    std::string_view l = text_.substr(start, end - start);
    bool ascii = true;
    for (char c : l) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return column - 1 <= l.size() ? start + column - 1 : std::string_view::npos;
    auto [it, fresh] = columns_.try_emplace(line);
    if (fresh) {
      for (size_t i = 0; i < l.size(); ++i) {
        if ((static_cast<unsigned char>(l[i]) & 0xC0) != 0x80) it->second.push_back(i);
      }
      it->second.push_back(l.size());
    }
    return column - 1 < it->second.size() ? start + it->second[column - 1] : std::string_view::npos;
  }

 private:
  std::string_view text_;
  std::vector<size_t> line_starts_;
  std::unordered_map<uint32_t, std::vector<size_t>> columns_;
};

class Converter {
 public:
  explicit Converter(std::string_view text) : text_(text), positions_(text) {}

  Result<json::Value> Convert(const toml::node& node) {
    if (const auto* t = node.as_table()) {
      // Keys of a table are unique already: members are appended, not looked up.
      json::Value::Object members;
      members.reserve(t->size());
      for (const auto& [k, v] : *t) {
        Result<json::Value> m = Convert(v);
        if (!m.ok()) return m;
        members.emplace_back(std::string(k.str()), std::move(m).value());
      }
      return json::Value::MakeObject(std::move(members));
    }
    if (const auto* a = node.as_array()) {
      json::Value::Array items;
      items.reserve(a->size());
      for (const auto& v : *a) {
        Result<json::Value> item = Convert(v);
        if (!item.ok()) return item;
        items.push_back(std::move(item).value());
      }
      return json::Value::MakeArray(std::move(items));
    }
    if (const auto* s = node.as_string()) return json::Value::String(s->get());
    if (const auto* i = node.as_integer()) return json::Value::Number(std::to_string(i->get()));
    if (const auto* f = node.as_floating_point()) return Float(*f);
    if (const auto* b = node.as_boolean()) return json::Value::Bool(b->get());
    if (const auto* d = node.as_date()) return json::Value::String(StreamText(d->get()));
    if (const auto* t = node.as_time()) return json::Value::String(StreamText(t->get()));
    if (const auto* dt = node.as_date_time()) return json::Value::String(StreamText(dt->get()));
    return json::Value::Null();
  }

 private:
  std::string_view text_;
  Positions positions_;

  // A float as it is written in the file (see the header for the rule).
  Result<json::Value> Float(const toml::value<double>& f) {
    const toml::source_region& where = f.source();
    size_t begin = positions_.Offset(where.begin.line, where.begin.column);
    size_t end = positions_.Offset(where.end.line, where.end.column);
    if (begin == std::string_view::npos || end == std::string_view::npos || end <= begin) {
      return Unlocated(where);
    }
    std::string_view written = text_.substr(begin, end - begin);
    std::string_view unsigned_part = written;
    bool negative = false;
    if (!unsigned_part.empty() && (unsigned_part[0] == '+' || unsigned_part[0] == '-')) {
      negative = unsigned_part[0] == '-';
      unsigned_part.remove_prefix(1);
    }
    if (unsigned_part == "inf") return json::Value::String(negative ? "-.inf" : ".inf");
    if (unsigned_part == "nan") return json::Value::String(".nan");
    std::string number = negative ? "-" : "";
    for (char c : unsigned_part) {
      if (c != '_') number.push_back(c);
    }
    // The text must be the number toml++ read; anything else means the
    // position was not where the value stands.
    char* stop = nullptr;
    double d = std::strtod(number.c_str(), &stop);
    if (number.empty() || stop != number.c_str() + number.size() || d != f.get()) {
      return Unlocated(where);
    }
    return json::Value::Number(std::move(number));
  }

  static Error Unlocated(const toml::source_region& where) {
    return Error::New("toml: cannot find the text of the float at line " +
                      std::to_string(where.begin.line) + ", column " +
                      std::to_string(where.begin.column));
  }
};

}  // namespace

Result<json::Value> DecodeToml(std::string_view text) {
  // toml++ counts columns from after a byte order mark; dropping it here
  // keeps them positions in `text`.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  try {
    toml::table table = toml::parse(text);
    return Converter(text).Convert(table);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return Error::New("toml: " + std::string(e.description()) + " (line " +
                      std::to_string(begin.line) + ", column " + std::to_string(begin.column) +
                      ")");
  }
}

}  // namespace platform::config
