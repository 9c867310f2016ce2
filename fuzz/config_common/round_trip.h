// The property shared by the configuration fuzz targets: loading a file
// fails with a text or succeeds; decoding alone fails with the same text or
// gives a tree whose numbers are JSON number text; and that tree, written as
// JSON and loaded again, is the same tree and binds to the same record or
// the same error.
#pragma once

#include <string>
#include <string_view>

#include "cmd/action/api/internal/config/config.h"
#include "fuzz/check.h"
#include "platform/config/load.h"
#include "platform/json/escape.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"

namespace fuzz_config {

// Every number of a decoded tree is JSON number text.
inline void CheckNumbers(const platform::json::Value& v) {
  switch (v.type()) {
    case platform::json::Value::Type::kNumber:
      FUZZ_CHECK(platform::json::IsJsonNumber(v.text()),
                 "a decoded number is not JSON number text");
      break;
    case platform::json::Value::Type::kArray:
      for (const auto& item : v.array()) CheckNumbers(item);
      break;
    case platform::json::Value::Type::kObject:
      for (const auto& [k, item] : v.object()) CheckNumbers(item);
      break;
    default:
      break;
  }
}

// Returns whether the text decoded.
// Replaces every byte that is not part of valid UTF-8 by U+FFFD, as the JSON
// writer does; true when anything changed.
inline bool ToValidUtf8(std::string& s) {
  std::string out;
  bool changed = false;
  for (size_t i = 0; i < s.size();) {
    size_t n = platform::json::ValidUtf8Length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      changed = true;
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  if (changed) s = std::move(out);
  return changed;
}

inline bool ToValidUtf8(platform::json::Value& v) {
  bool changed = false;
  switch (v.type()) {
    case platform::json::Value::Type::kString: {
      std::string s = v.text();
      if (ToValidUtf8(s)) {
        v = platform::json::Value::String(std::move(s));
        changed = true;
      }
      break;
    }
    case platform::json::Value::Type::kArray:
      for (auto& item : v.array()) changed = ToValidUtf8(item) || changed;
      break;
    case platform::json::Value::Type::kObject:
      for (auto& [k, item] : v.object()) {
        changed = ToValidUtf8(k) || changed;
        changed = ToValidUtf8(item) || changed;
      }
      break;
    default:
      break;
  }
  return changed;
}

inline bool CheckRoundTrip(platform::config::Format format, std::string_view data) {
  using platform::Error;
  using platform::config::Format;

  config::Config first;
  Error e1 = platform::config::LoadText(format, data, first);
  FUZZ_CHECK(!e1 || !e1.Text().empty(), "a failed load has an empty error text");

  platform::Result<platform::json::Value> tree = platform::config::Decode(format, data);
  if (!tree.ok()) {
    FUZZ_CHECK(e1 && e1.Text() == tree.error().Text(), "decoding and loading fail differently");
    return false;
  }
  CheckNumbers(*tree);
  std::string json = platform::json::Write(*tree);
  platform::Result<platform::json::Value> back = platform::config::Decode(Format::kJson, json);
  FUZZ_CHECK(back.ok(), "the JSON written from a decoded tree does not read back");
  // The JSON reader keeps bytes that are not UTF-8 as they are, and the
  // writer turns them into U+FFFD (so two keys may become one). Such a tree
  // is only held to being stable from its written form on.
  platform::json::Value sanitised = *tree;
  if (ToValidUtf8(sanitised)) {
    platform::Result<platform::json::Value> again =
        platform::config::Decode(Format::kJson, platform::json::Write(*back));
    FUZZ_CHECK(again.ok() && *again == *back, "written JSON is not stable once it is UTF-8");
    return true;
  }
  FUZZ_CHECK(*back == *tree, "the JSON written from a decoded tree reads back as another tree");

  config::Config second;
  Error e2 = platform::config::LoadText(Format::kJson, json, second);
  FUZZ_CHECK(e1.Text() == e2.Text(), "the tree written as JSON binds to another error");
  if (!e1) FUZZ_CHECK(first == second, "the tree written as JSON binds to another record");
  return true;
}

}  // namespace fuzz_config
