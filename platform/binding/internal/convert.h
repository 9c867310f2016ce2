// Conversions of one scalar: from a number's or a text's exact text by the
// target's kind, and the three ways a scalar field takes its value (typed,
// as text, from the environment) with the field's options and range.
#pragma once

#include <string_view>

#include "platform/binding/internal/errors.h"
#include "platform/binding/internal/plan.h"
#include "platform/binding/record.h"
#include "platform/core/error.h"
#include "platform/json/value.h"

namespace platform::binding::internal {

// The type behind any optional references.
const TypeInfo& Deref(const TypeInfo& t);
// Allocates the optional references on the way to the value; returns it.
void* Allocate(const TypeInfo& t, void* p);

bool IsNumberKind(Kind k);

// A number kind from the text of a number: base-10 integers with a width
// check, floats as doubles with a float32 limit.
Error SetNumber(const TypeInfo& t, void* p, std::string_view text);

// A scalar from a text by the target's kind, with no options or range check.
Error ConvertText(const TypeInfo& t, void* p, std::string_view text);

// A scalar field from a value as decoded (the configuration and JSON body
// binders): numbers, texts and booleans each into their own kinds.
Error BindTyped(const FieldPlan& f, const FullName& full, const TypeInfo& t, void* p,
                const json::Value& v);

// A scalar field from a value that arrives as text (the path, form and header
// binders, and fields marked "string").
Error BindText(const FieldPlan& f, const TypeInfo& t, void* p, const json::Value& v);

// A field from its environment variable (the plan holds the value).
Error BindEnv(const FieldPlan& f, const FullName& full, void* target);

}  // namespace platform::binding::internal
