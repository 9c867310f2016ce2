// Encoding, decoding and the one-line text form of the action service
// messages.
//
// The codec is written by hand over the wire format rather than on the
// generated protobuf classes, because the client needs what those classes do
// not give: a decoder error that says what was wrong (the parser only answers
// yes or no), no message from protobuf on standard error for every answer
// with bad text, plain records whose nested record is a std::optional (so an
// absent `data` and an empty one stay apart), a text form that keeps
// non-ASCII text readable, and the exact encoded sizes for the call's span
// events. The tests and the fuzz target check it against the generated
// classes byte for byte.
//
// Decoding follows protobuf's own parser in what it accepts, with one
// deliberate difference: text must be UTF-8 as RFC 3629 defines it (no
// overlong forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <string>
#include <string_view>

#include "cmd/action/rpc/action/messages.h"
#include "platform/core/error.h"
#include "platform/core/result.h"

namespace actionclient {

// The error texts of the codec.
inline constexpr std::string_view kInvalidUtf8 = "string field contains invalid UTF-8";
inline constexpr std::string_view kInvalidWireData = "cannot parse invalid wire-format data";

// The wire form of `m`: fields in number order, defaults left out. Refuses a
// message with a text field that is not valid UTF-8 (kInvalidUtf8).
template <class M>
platform::Result<std::string> Encode(const M& m);

// The message in `bytes`. Unknown fields, and known numbers with another wire
// type than their own, are skipped. Truncated or malformed input gives
// kInvalidWireData, text that is not valid UTF-8 gives kInvalidUtf8; either
// way no partial message comes back. Time is linear in the input's size; the
// records built take at most about 210 bytes per input byte (a list of empty
// ActionModel entries, two bytes each on the wire, is the worst case), twice
// that while a list grows.
template <class M>
platform::Result<M> Decode(std::string_view bytes);

// The one-line text form of `m` used in call records: `name: value` pairs in
// number order separated by blanks, defaults left out, a nested record as
// `name { ... }`, a list field once per element, "" for an empty message.
//
// Text is quoted with the C escapes of the protobuf text format (\n \r \t \"
// \' \\, other control bytes in octal), but valid UTF-8 beyond ASCII is kept
// as it is instead of being written byte by byte in octal: the records are
// read by people, subject names and the like are often Chinese, and the log
// line is UTF-8 already, so "用户" stays "用户" rather than becoming twelve
// octal escapes three times its size. Bytes that are not valid UTF-8 (only
// possible in a request the encoder refused) are still written in octal, so
// the form is always valid UTF-8 and says exactly which bytes were there.
template <class M>
std::string TextForm(const M& m);

// True when `s` is valid UTF-8 (RFC 3629).
bool ValidUtf8(std::string_view s);

}  // namespace actionclient
