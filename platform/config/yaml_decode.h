// YAML to value tree, with the YAML 1.1 scalar rules.
//
// yaml-cpp 0.7 hands plain scalars over as raw text (tag "?", quoted ones "!")
// and leaves merge keys alone, so both the scalar resolution and "<<" are done
// here. Internal to platform_config; exposed for its tests.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/core/result.h"
#include "platform/json/value.h"

namespace platform::config {

// Work allowed, per document, for writing integers of base 2, 8, 16 and 60
// as decimal text: one unit per decimal digit touched. That conversion is
// quadratic in a number's length; base 10 is copied and costs nothing. The
// allowance is spent in tens of milliseconds and converts numbers of
// thousands of digits, far beyond any field's width.
inline constexpr size_t kMaxDigitWork = size_t{1} << 20;

// The value of a plain (unquoted) scalar under the YAML 1.1 rules, which
// follow the regular expressions of the YAML 1.1 types:
//   null:    "" ~ null Null NULL
//   boolean: y Y yes Yes YES true True TRUE on On ON (true) and
//            n N no No NO false False FALSE off Off OFF (false)
//   integer: [-+]?0b[0-1_]+, [-+]?0[0-7_]+, [-+]?(0|[1-9][0-9_]*),
//            [-+]?0x[0-9a-fA-F_]+, [-+]?[1-9][0-9_]*(:[0-5]?[0-9])+; written
//            as decimal text of any length, nothing rounded ("0_" and "0x_"
//            are 0)
//   float:   [-+]?([0-9][0-9_]*)?\.[0-9.]*([eE][-+][0-9]+)?,
//            [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*; so a float has a "."
//            and an exponent has a sign: 1e3 and 1.5e3 are text, 1.5e+3 is a
//            float. Written as JSON number text: "+" and "_" dropped, the
//            integer part without leading zeros ("0" when empty), "0" for an
//            empty fraction (".5" -> "0.5", "1." -> "1.0"), the exponent as
//            written. A form the expression admits but that has no value
//            (a second ".", as in 127.0.0.1, or no digit at all, as in ".")
//            stays text.
//   text:    everything else. The infinities and not-a-number (.inf, -.Inf,
//            .nan ...) are kept as text: the tree ends as JSON, which has no
//            such numbers, and no configuration key needs them.
// `digit_work` is the document's remaining allowance (kMaxDigitWork when
// null); past it the error is "numbers in base 2, 8, 16 or 60 are too long to
// convert".
Result<json::Value> ResolvePlainScalar(std::string_view text, size_t* digit_work = nullptr);

// Decodes the first document of `text`. Mapping keys that are not texts take
// their text form ("true", "16"); "<<" merges a mapping or a list of mappings,
// explicit keys winning and earlier merged mappings winning over later ones.
// Errors carry yaml-cpp's own message ("yaml-cpp: error at line 3, column 1:
// ...") or ours, prefixed "yaml: "; neither echoes the document's values.
// A "\u" or "\U" escape of a surrogate in a double-quoted scalar decodes as
// lenient JSON readers do: a high and a low one in a row are their pair's
// code point, any other is U+FFFD. The values made (aliases and anchors
// copied included) and the text copied by aliases are bounded, as is the
// work of converting numbers, each failing with its own "yaml: " text.
Result<json::Value> DecodeYaml(std::string_view text);

}  // namespace platform::config
