// The walk: a record's plan and a value tree, field by field. Records and
// scalar fields are bound in walk.cc, lists and maps in containers.cc.
#pragma once

#include <optional>

#include "platform/binding/bind.h"
#include "platform/binding/internal/errors.h"
#include "platform/binding/internal/plan.h"
#include "platform/binding/record.h"
#include "platform/core/error.h"
#include "platform/core/result.h"
#include "platform/json/value.h"

namespace platform::binding::internal {

// One object of the tree and the objects that enclose it, nearest first.
struct Level {
  const json::Value* object;
  const Level* parent;
};

class Walker {
 public:
  explicit Walker(Binder binder) : binder_(binder) {}

  // Binds the members of `info` from `level.object`; `full` names the record.
  Error BindRecord(const RecordInfo& info, void* rec, const Level& level, const FullName& full);

 private:
  // ---- records and scalar fields (walk.cc)
  const json::Value* InheritedLookup(const Level* level, const LookupKey& key,
                                     std::optional<json::Value>& storage) const;
  Result<bool> ResolveOptional(const FieldPlan& f, const json::Value& obj,
                               const FullName& enclosing) const;
  Error BindField(const FieldPlan& f, void* rec, const Level& level, const FullName& enclosing);
  Error BindResolved(const FieldPlan& f, bool optional, void* rec, const Level& level,
                     const FullName& enclosing);
  Error BindEmbedded(const FieldPlan& f, bool optional, void* target, const Level& level,
                     const FullName& enclosing);
  Error BindPresent(const FieldPlan& f, bool optional, const FullName& full, void* target,
                    const json::Value& v, const Level& level);
  Error BindAbsent(const FieldPlan& f, bool optional, const FullName& full, void* target,
                   const Level& level);
  Error BindRecordValue(const FullName& full, const TypeInfo& t, void* p, const json::Value& v,
                        const Level& level);

  // ---- lists and maps (containers.cc)
  Error BindList(const FullName& full, const TypeInfo& t, void* p, const json::Value& v,
                 const Level& level);
  Error FillList(const FullName& full, const TypeInfo& t, void* p, const json::Value::Array& items,
                 const Level& level);
  Error BindElement(const FullName& full, const TypeInfo& type, void* target, const json::Value& v,
                    const Level& level);
  Error BindMap(const FullName& full, const TypeInfo& t, void* p, const json::Value& v,
                const Level& level);
  Error FillMap(const FullName& full, const TypeInfo& t, void* p, const json::Value& obj,
                const Level& level);

  Binder binder_;
};

}  // namespace platform::binding::internal
