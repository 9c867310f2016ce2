// Loading a configuration file (YAML, JSON or TOML) into a described record.
//
// Errors: Load returns an empty Error on success, otherwise one Error whose
// text is what start-up prints after "error: config file %s, ". Nothing is
// logged and no text of the file is echoed in an error (files hold
// passwords): where the JSON reader fails, the text is replaced by
// "<N bytes withheld>".
//
// Steps: read the whole file (at most kMaxFileBytes); choose the reader by the
// extension (.json .toml .yaml .yml, any case); decode; pass the tree through
// JSON text and back, so all three formats meet the same JSON reader; a null
// root is an empty object, any other non-object root fails; check the
// record's shape for keys that collide without regard to case; rewrite the
// tree's keys to the record's lower-cased keys; bind with the configuration
// binder. Environment variables are never expanded.
//
// Thread-safety: Load only reads shared state; it may run on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/binding/record.h"
#include "platform/core/error.h"
#include "platform/core/result.h"
#include "platform/json/value.h"

namespace platform::config {

// A configuration file is a few kilobytes; this only stops a wrong path (a
// device, a log file) from being read without end.
inline constexpr size_t kMaxFileBytes = 16u << 20;

Error Load(const std::string& path, const binding::RecordInfo& info, void* record);

template <class T>
Error Load(const std::string& path, T& record) {
  return Load(path, T::Describe(), &record);
}

// The readers Load chooses between by the file's extension.
enum class Format { kJson, kToml, kYaml };

// The tree Load binds, before its keys are normalised: `data` decoded as
// `format` and passed through the JSON stage (an object; null is an empty
// one). Errors are those of Load.
Result<json::Value> Decode(Format format, std::string_view data);

// Load on a file's content already read: Decode, the key conflict check,
// normalisation and binding.
Error LoadText(Format format, std::string_view data, const binding::RecordInfo& info, void* record);

template <class T>
Error LoadText(Format format, std::string_view data, T& record) {
  return LoadText(format, data, T::Describe(), &record);
}

}  // namespace platform::config
