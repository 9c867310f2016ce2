#include "platform/config/toml_decode.h"

#include <toml++/toml.h>

#include <charconv>
#include <cmath>
#include <sstream>
#include <string>
#include <utility>

namespace platform::config {
namespace {

std::string FloatText(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec != std::errc()) return "nan";  // cannot happen with 64 bytes
  return std::string(buf, end);
}

template <class T>
std::string StreamText(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

json::Value Convert(const toml::node& node) {
  if (const auto* t = node.as_table()) {
    json::Value out = json::Value::MakeObject();
    for (const auto& [k, v] : *t) out.Set(std::string(k.str()), Convert(v));
    return out;
  }
  if (const auto* a = node.as_array()) {
    json::Value::Array items;
    items.reserve(a->size());
    for (const auto& v : *a) items.push_back(Convert(v));
    return json::Value::MakeArray(std::move(items));
  }
  if (const auto* s = node.as_string()) return json::Value::String(s->get());
  if (const auto* i = node.as_integer()) return json::Value::Number(std::to_string(i->get()));
  if (const auto* f = node.as_floating_point()) {
    double d = f->get();
    if (std::isnan(d) || std::isinf(d)) return json::Value::String(FloatText(d));
    return json::Value::Number(FloatText(d));
  }
  if (const auto* b = node.as_boolean()) return json::Value::Bool(b->get());
  if (const auto* d = node.as_date()) return json::Value::String(StreamText(d->get()));
  if (const auto* t = node.as_time()) return json::Value::String(StreamText(t->get()));
  if (const auto* dt = node.as_date_time()) return json::Value::String(StreamText(dt->get()));
  return json::Value::Null();
}

}  // namespace

Result<json::Value> DecodeToml(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    return Convert(table);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return Error::New("toml: " + std::string(e.description()) + " (line " +
                      std::to_string(begin.line) + ", column " + std::to_string(begin.column) +
                      ")");
  }
}

}  // namespace platform::config
