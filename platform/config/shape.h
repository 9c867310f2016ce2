// The loader's work beside the record's shape: the check that no two keys of
// one level collide without regard to case, and the rewriting of the tree's
// keys to the record's own lower-cased keys. Internal to platform_config;
// exposed for its tests.
#pragma once

#include "platform/binding/record.h"
#include "platform/core/error.h"
#include "platform/json/value.h"

namespace platform::config {

// Fails with "conflict key %s, pay attention to anonymous fields" when two
// keys of one level (members of embedded records counted at the enclosing
// level) are equal after lower-casing. Every record reachable from `info` is
// examined.
Error CheckKeyConflicts(const binding::RecordInfo& info);

// Walks `root` beside `info`: an object key equal, after lower-casing, to a key
// of the record at that level becomes the record's lower-cased key and its
// value is walked by the field's type (list elements by the element type,
// map values by the value type, map keys untouched). Keys that match nothing
// are kept as written and their values are not walked.
void NormaliseKeys(json::Value& root, const binding::RecordInfo& info);

}  // namespace platform::config
