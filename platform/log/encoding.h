// The two record layouts: one JSON object per line, or tab-separated plain
// text. Pure functions over a record view; no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/log/log.h"

namespace platform::log {

// "debug", "info", "stat", "slow", "error" (stack records too), "alert", "fatal".
std::string_view LevelName(Kind kind);

// One record, borrowed from the caller for the time of the encoding.
struct RecordView {
  Kind kind = Kind::kInfo;
  std::string_view timestamp;
  std::string_view content;
  const LogField* lead = nullptr;                 // written before `fields` (a duration)
  const std::vector<LogField>* fields = nullptr;  // written first, in order
  std::string_view caller;                        // empty: no "caller"
  std::string_view trace;                         // empty: no "trace"
  std::string_view span;                          // empty: no "span"
  bool truncated = false;                         // adds "truncated": true
};

// Appends the record as one JSON object and a line feed. Members are sorted by
// key bytes; of two members with the same key the later one wins, and the
// fixed "@timestamp", "level" and "content" win over fields. Fails (leaving
// `out` as it was) when a value has no JSON form (NaN, infinities).
Error AppendJson(std::string& out, const RecordView& r);

// Appends time stamp, level, content and "key=value" fields separated by tabs,
// and a line feed. With `colour` the level name is wrapped in terminal colour
// codes.
void AppendPlain(std::string& out, const RecordView& r, bool colour);

// "dir/file.cc:42": the last directory of the source file, the file name and the line.
void AppendCaller(std::string& out, const Caller& caller);

// A field value in its plain text form.
void AppendPlainValue(std::string& out, const FieldValue& v);

}  // namespace platform::log
