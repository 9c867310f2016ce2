// YAML to value tree, with the YAML 1.1 scalar rules.
//
// yaml-cpp 0.7 hands plain scalars over as raw text (tag "?", quoted ones "!")
// and leaves merge keys alone, so both the scalar resolution and "<<" are done
// here. Internal to platform_config; exposed for its tests.
#pragma once

#include <string_view>

#include "platform/core/result.h"
#include "platform/json/value.h"

namespace platform::config {

// The value of a plain (unquoted) scalar under the YAML 1.1 rules:
//   null:    "" ~ null Null NULL
//   boolean: y Y yes Yes YES true True TRUE on On ON (true) and
//            n N no No NO false False FALSE off Off OFF (false)
//   integer: 0b101, 017 (octal), 0x1F, 1_000, 1:30 (base 60), with a sign;
//            written as decimal text of any length, nothing is rounded
//   float:   1.5, .5, 1e3, 1_000.5, 1:30.5 (base 60); written as JSON number
//            text (".5" -> "0.5", "1." -> "1.0")
//   text:    everything else. The infinities and not-a-number (.inf, -.Inf,
//            .nan ...) are kept as text: the tree ends as JSON, which has no
//            such numbers, and no configuration key needs them.
json::Value ResolvePlainScalar(std::string_view text);

// Decodes the first document of `text`. Mapping keys that are not texts take
// their text form ("true", "16"); "<<" merges a mapping or a list of mappings,
// explicit keys winning and earlier merged mappings winning over later ones.
// Errors carry yaml-cpp's own message ("yaml-cpp: error at line 3, column 1:
// ...") or ours, prefixed "yaml: "; neither echoes the document's values.
Result<json::Value> DecodeYaml(std::string_view text);

}  // namespace platform::config
