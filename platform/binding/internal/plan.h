// The binding plan: what binding a record under one binder can know before it
// sees a value, worked out once per (record, binder) on first use and kept in
// the record's description. Binding then reads the plan without a lock and
// allocates only for the values it stores.
//
// What stays lazy is what the rules make observable: a tag that does not
// parse, a dependency error, a default that does not convert, or an error in
// deciding whether a record is required are all kept in the plan and returned
// only when a binding reaches the field (or the absent record) they belong to.
//
// Thread safety: a plan is built without holding a lock and published into
// the record's slot with one compare-and-swap; when two threads build the same
// plan at once, the first published wins and the other is discarded. A
// published plan never changes. Building reads the tag cache and the
// environment cache, which keep their own locks; each environment variable is
// read once per process.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/binding/bind.h"
#include "platform/binding/record.h"
#include "platform/core/error.h"
#include "platform/core/result.h"
#include "platform/json/value.h"

namespace platform::binding::internal {

// A key as the binder looks it up: normalised, and split at dots when the
// binder reads dotted keys as paths of nested objects.
struct LookupKey {
  std::string text;                 // after the binder's normalisation
  bool dotted = false;              // walk `pieces` instead of one lookup
  std::vector<std::string> pieces;  // the non-empty pieces between dots
};

// The member `key` of `object`: nullptr when absent or `object` is no object.
// A member present with the value null counts as present.
const json::Value* Lookup(const json::Value& object, const LookupKey& key);

// A field's default, read as far as the field's type allows.
struct DefaultPlan {
  std::string text;
  Result<Duration> duration = Duration(0);   // duration fields
  json::Value::Array texts;                  // lists of texts: the split entries
  Result<json::Value> list = json::Value();  // other lists: the text read as JSON
};

// One field of a record under one binder.
struct FieldPlan {
  enum class Dependency { kNone, kJoint, kExclusive, kExclusiveUnnamed };

  const FieldInfo* field = nullptr;
  const TypeInfo* type = nullptr;    // as declared
  const TypeInfo* target = nullptr;  // optional references stripped

  bool skip = false;  // the tag has entries, but none for this binder
  Error tag_error;    // the tag does not parse: fails the binding that reaches it
  std::shared_ptr<const TagOptions> opts;

  std::string key;               // as error texts name it: normalised only when the tag has options
  LookupKey lookup;              // as it is looked up
  bool dash = false;             // the key "-": the field takes no value
  bool embedded_record = false;  // members stand in the enclosing object
  bool text_values = false;      // every scalar arrives as text

  Dependency dependency = Dependency::kNone;
  LookupKey dependency_key;

  // The environment variable's value when it is set and not empty, and the
  // same text as a number for the typed conversions.
  std::optional<std::string> env;
  json::Value env_number;

  std::optional<DefaultPlan> default_value;
};

struct Plan {
  Binder binder = Binder::kJsonBody;
  std::vector<FieldPlan> fields;
  // Whether an absent, non-optional record of this type is an error rather
  // than bound from an empty object; an error when a tag on the way does not
  // parse.
  Result<bool> required = false;
  // What the record reads of its source's root object.
  SourceNeeds needs;
};

// The plan of `info` under `binder`, built on first use.
const Plan& PlanOf(Binder binder, const RecordInfo& info);

// Fills `needs` from the fields of a plan (the plans of embedded records
// included); called once while the plan is built.
void CollectNeeds(const Plan& plan, SourceNeeds& needs);

}  // namespace platform::binding::internal
