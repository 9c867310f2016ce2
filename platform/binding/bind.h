// The binder: fills a described record from a value tree by per-field tags.
//
// Five configured binders share one set of rules; they differ in the tag key
// they read, whether every scalar arrives as text, whether dotted keys name
// nested objects, and how keys are normalised before lookup.
//
// Errors: Bind returns one Error whose text is the exact message of the rule
// that failed; binding stops at the first error and fields bound before it
// keep their values. Nothing is logged.
//
// Safe for concurrent use. The first binding of a record under a binder
// compiles a plan of it (parsed tags, normalised and split keys, parsed
// defaults, environment values, whether the record is required, what it reads
// of its source) and keeps it in the record's description; every later binding
// reads that plan without a lock and allocates only for the values it stores.
// An environment variable is read once per process.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/binding/record.h"
#include "platform/core/error.h"
#include "platform/core/result.h"
#include "platform/core/text.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"

namespace platform::binding {

enum class Binder {
  kConfig,    // tag "json", typed values, dotted keys, keys lower-cased
  kJsonBody,  // tag "json", typed values, dotted keys, exact keys
  kPath,      // tag "path", text values, opaque keys
  kForm,      // tag "form", text values, opaque keys
  kHeader,    // tag "header", text values, dotted keys, canonical header form
};

const char* TagKey(Binder b);

// Fills `record` (described by `info`) from `root`. The root must be an object.
Error Bind(Binder binder, const json::Value& root, const RecordInfo& info, void* record);

template <class T>
Error Bind(Binder binder, const json::Value& root, T& record) {
  return Bind(binder, root, T::Describe(), &record);
}

struct NumberRange {
  double left = 0;
  double right = 0;
  bool left_inclusive = false;
  bool right_inclusive = false;
};

// The parsed options of one field's tag for one binder key.
struct TagOptions {
  std::string key;  // the field's name when the tag gives none
  bool optional = false;
  std::string optional_dep;  // "" when none; may begin with "!"
  std::optional<std::string> default_value;
  std::vector<std::string> options;
  std::optional<NumberRange> range;
  std::string env;
  bool inherit = false;
  bool from_string = false;
  bool has_options = false;  // the tag carried at least one option segment
};

// Parses (once, then from the cache) the tag of `field` for `binder_key`. A
// field without an entry for the key gets its name as key and no options.
Result<std::shared_ptr<const TagOptions>> ParseFieldTag(const FieldInfo& field,
                                                        std::string_view binder_key);

// Parses a duration text: 1h, 1.5s, 2h45m, 300ms, -1m, "0".
Result<Duration> ParseDuration(std::string_view text);

// The header binder's key normalisation: platform::CanonicalHeaderKey.
using platform::CanonicalHeaderKey;

// A text between double quotes, with a backslash before " and \ and escapes
// for control characters and bytes that are not UTF-8 (\n, \t, \x01).
std::string Quote(std::string_view text);

// A list of texts as its entries separated by single blanks inside square
// brackets: [dev test rt pre pro].
std::string RenderList(const std::vector<std::string>& items);

// Reads a JSON text as a value tree for the binding rules; a reader failure
// gives "string: `%s`, error: `%w`" with the text and the reader's message.
Result<json::Value> DecodeJsonText(std::string_view text);

// What binding a record can read of the root object of one source, worked out
// once per record and binder, as part of the record's binding plan.
struct SourceNeeds {
  // False when no field takes the source: binding then gives the same result
  // whatever the object holds.
  bool reads = false;
  // True when the reads cannot be told by top-level key (a tag that does not
  // parse, an inherited lookup): everything must be kept.
  bool everything = false;
  // Each top-level key a field can read (after the binder's key
  // normalisation) and how much of its value matters: a scalar field only
  // needs scalars and the type of anything else; a list, map, record or
  // any-value field needs the whole value, and so does the first step of a
  // dotted key.
  std::map<std::string, json::Keep, std::less<>> keys;

  json::Keep ForKey(std::string_view key) const;
};
const SourceNeeds& NeedsOf(Binder binder, const RecordInfo& info);

// DecodeJsonText for a JSON body bound into `info`: the text is checked whole,
// but of the root object only what NeedsOf(kJsonBody, info) names is kept, so
// members no field reads cost no memory. Binding the result gives what binding
// the whole tree gives. Members read by list, map, record or any-value fields
// are still kept whole, so such records stay exposed to bodies of many small
// values under those keys.
Result<json::Value> DecodeJsonBody(std::string_view text, const RecordInfo& info);

}  // namespace platform::binding
