/*
 * Turns configuration text into a bound record. Load reads the file and picks the format from its
 * extension; LoadText then decodes, checks the record's keys, rewrites the tree's keys and binds,
 * and the first failure ends the run. YAML and TOML trees are written out as JSON and read again.
 */
#include "platform/config/load.h"

#include <string>
#include <string_view>

#include "platform/binding/bind.h"
#include "platform/config/shape.h"
#include "platform/config/toml_decode.h"
#include "platform/config/yaml_decode.h"
#include "platform/core/file.h"
#include "platform/core/result.h"
#include "platform/core/text.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"

namespace platform::config {
namespace {

// The extension: from the last "." after the last "/", lower-cased.
std::string Extension(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "conf.d/app" has no extension, while
  // "conf.d/App.YML" gives ".yml".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return ToLower(std::string_view(path).substr(dot));
}

Error JsonStageError(size_t bytes, const std::string& reason) {
  return Error::New("string: `<" + std::to_string(bytes) + " bytes withheld>`, error: `" + reason +
                    "`");
}

// The JSON stage every format passes: the first value of the text, which
// must be an object (null counts as an empty one).
Result<json::Value> JsonStage(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  if (!v.ok()) return JsonStageError(text.size(), v.error().Text());
  if (v->is_null()) return json::Value::MakeObject();
  if (!v->is_object()) {
    return JsonStageError(text.size(), std::string("cannot read ") + json::TypeName(v->type()) +
                                           " into an object at the top level");
  }
  return std::move(v).value();
}

}  // namespace

Result<json::Value> Decode(Format format, std::string_view data) {
  if (format == Format::kJson) return JsonStage(data);
  Result<json::Value> tree = format == Format::kYaml ? DecodeYaml(data) : DecodeToml(data);
  if (!tree.ok()) return tree.error();
  // For YAML and TOML, the byte count in a JSON stage error is the size of this rewritten text,
  // not of the file.
  return JsonStage(json::Write(*tree));
}

Error LoadText(Format format, std::string_view data, const binding::RecordInfo& info,
               void* record) {
  Result<json::Value> root = Decode(format, data);
  if (!root.ok()) return root.error();
  // Must come before NormaliseKeys, which gives a value to the first key that matches and so
  // relies on keys being unique within a level.
  if (Error e = CheckKeyConflicts(info)) return e;
  NormaliseKeys(*root, info);
  return binding::Bind(binding::Binder::kConfig, *root, info, record);
}

Error Load(const std::string& path, const binding::RecordInfo& info, void* record) {
  // The read comes before the extension check, so an unreadable file reports the read error
  // whatever its name.
  Result<std::string> data = ReadFile(path, kMaxFileBytes);
  if (!data.ok()) return data.error();
  std::string ext = Extension(path);
  Format format;
  if (ext == ".json") {
    format = Format::kJson;
  } else if (ext == ".toml") {
    format = Format::kToml;
  } else if (ext == ".yaml" || ext == ".yml") {
    format = Format::kYaml;
  } else {
    return Error::New("unrecognized file type: " + path);
  }
  return LoadText(format, *data, info, record);
}

}  // namespace platform::config
