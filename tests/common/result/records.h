// Small records for the writer and envelope tests, described the way the
// service's answer records are.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/binding/record.h"
#include "platform/json/value.h"

namespace result::testing {

using platform::binding::Embedded;
using platform::binding::Field;
using platform::binding::RecordInfo;

// Thirteen texts, as the API's action record.
struct Act {
  // The list answer test fills six of these and leaves the other seven empty, so its expected
  // bytes also cover empty texts.
  std::string Id, SubjectId, SubjectName, SubjectDescription, SubjectType, SubjectAction, ObjectId,
      ObjectName, ObjectDescription, Ip, RequestUrl, ExecuteDate, Data;
  // Hands out one description per type: the function-local static is built on the first call, with
  // thread-safe initialization, and later calls return the same object. Callers may therefore keep
  // the reference.
  static const RecordInfo& Describe() {
    // Each entry ties a member pointer, fixed at compile time, to a name and its tags. A member
    // added to the struct but not listed here is unknown to whatever works from this description.
    static const RecordInfo info{
        "types.Action",
        {Field<&Act::Id>("Id", {{"json", "id"}}),
         Field<&Act::SubjectId>("SubjectId", {{"json", "subjectId"}}),
         Field<&Act::SubjectName>("SubjectName", {{"json", "subjectName"}}),
         Field<&Act::SubjectDescription>("SubjectDescription", {{"json", "subjectDescription"}}),
         Field<&Act::SubjectType>("SubjectType", {{"json", "subjectType"}}),
         Field<&Act::SubjectAction>("SubjectAction", {{"json", "subjectAction"}}),
         Field<&Act::ObjectId>("ObjectId", {{"json", "objectId"}}),
         Field<&Act::ObjectName>("ObjectName", {{"json", "objectName"}}),
         Field<&Act::ObjectDescription>("ObjectDescription", {{"json", "objectDescription"}}),
         Field<&Act::Ip>("Ip", {{"json", "ip"}}),
         Field<&Act::RequestUrl>("RequestUrl", {{"json", "requestUrl"}}),
         Field<&Act::ExecuteDate>("ExecuteDate", {{"json", "executeDate"}}),
         Field<&Act::Data>("Data", {{"json", "data,optional"}})}};
    return info;
  }
};

// Must stay an aggregate with Data before Total: the list answer test builds it as ActList{items,
// count}.
struct ActList {
  std::vector<Act> Data;
  int64_t Total = 0;
  static const RecordInfo& Describe() {
    // The keys "actions" and "total" have to equal the two names that test passes to ListAnswer,
    // because it compares the streamed bytes with this record encoded whole. Rows come before the
    // count here, just as Add precedes Finish there.
    static const RecordInfo info{"types.GetActionsResponse",
                                 {Field<&ActList::Data>("Data", {{"json", "actions"}}),
                                  Field<&ActList::Total>("Total", {{"json", "total"}})}};
    return info;
  }
};

// The edge case of a record without members: the field list is empty, yet the type still has a
// name and a description.
struct Empty {
  static const RecordInfo& Describe() {
    static const RecordInfo info{"types.AddActionResponse", {}};
    return info;
  }
};

// Puts a free-form JSON value between a number and a list of strings, so a typed record can carry
// rows whose shape is not fixed by a C++ type.
struct Info {
  int32_t Total = 0;
  platform::json::Value Rows;
  std::vector<std::string> Columns;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"types.ActionInfo",
                                 {Field<&Info::Total>("Total", {{"json", "total"}}),
                                  Field<&Info::Rows>("Rows", {{"json", "rows"}}),
                                  Field<&Info::Columns>("Columns", {{"json", "columns"}})}};
    return info;
  }
};

// Holds Info by value, so Info must be defined above it. The keys data, msg and code also occur in
// the answer envelope, so inside an envelope the same names can appear at two levels.
struct ByConditions {
  Info Data;
  std::string Msg;
  int32_t Code = 0;
  std::string MsgId;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"types.GetActionsByConditionsResponse",
                                 {Field<&ByConditions::Data>("Data", {{"json", "data"}}),
                                  Field<&ByConditions::Msg>("Msg", {{"json", "msg"}}),
                                  Field<&ByConditions::Code>("Code", {{"json", "code"}}),
                                  Field<&ByConditions::MsgId>("MsgId", {{"json", "msgId"}})}};
    return info;
  }
};

// Mixed uses this one record in three ways: flattened, as a named member and as an optional. Any
// difference between those outputs then comes from the way it is held.
struct Base {
  std::string Name;
  int64_t Age = 0;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"Base",
                                 {Field<&Base::Name>("Name", {{"json", "name"}}),
                                  Field<&Base::Age>("Age", {{"json", "age"}})}};
    return info;
  }
};

// Every kind the writer knows, with the tag forms it honours.
struct Mixed {
  // Flattening puts name and age on the same level as the keys of Mixed itself, so no other field
  // of Mixed should be tagged with either name.
  Base base;                           // embedded, flattened
  Base named;                          // embedded with a name: a member of its own
  std::optional<Base> maybe;           // null when empty
  std::optional<int64_t> count;        // null when empty
  std::vector<int32_t> nums;           // [] when empty
  std::map<std::string, int64_t> map;  // keys in byte order
  bool flag = false;
  // int8_t is a character type in C++: streamed as it is, 65 would come out as the letter A, so a
  // number has to be written through a wider integer.
  int8_t i8 = 0;
  // Reaches 18446744073709551615, which neither int64_t nor a double can hold exactly.
  uint64_t u64 = 0;
  double f64 = 0;
  // Kept apart from f64 because widening changes the shortest text: 0.1f turned into a double is
  // about 0.10000000149, no longer 0.1.
  float f32 = 0;
  // An integer count of nanoseconds, so one and a half seconds is held as 1500000000.
  std::chrono::nanoseconds dur{0};
  platform::json::Value any;
  std::string hidden;    // "-": never written
  std::string skipped;   // omitempty
  std::string untagged;  // no json tag: its own name
  std::string other;     // only a tag of another binder: its own name
  // The two Base members differ only in the tag given to Embedded: without one the fields are
  // flattened, with a json name they become a nested object.
  static const RecordInfo& Describe() {
    static const RecordInfo info{
        "Mixed",
        {Embedded<&Mixed::base>("Base"), Embedded<&Mixed::named>("Named", {{"json", "named"}}),
         Field<&Mixed::maybe>("Maybe", {{"json", "maybe"}}),
         Field<&Mixed::count>("Count", {{"json", "count,optional"}}),
         Field<&Mixed::nums>("Nums", {{"json", "nums"}}),
         Field<&Mixed::map>("Map", {{"json", "map"}}),
         Field<&Mixed::flag>("Flag", {{"json", "flag"}}), Field<&Mixed::i8>("I8", {{"json", "i8"}}),
         Field<&Mixed::u64>("U64", {{"json", "u64"}}), Field<&Mixed::f64>("F64", {{"json", "f64"}}),
         Field<&Mixed::f32>("F32", {{"json", "f32"}}), Field<&Mixed::dur>("Dur", {{"json", "dur"}}),
         Field<&Mixed::any>("Any", {{"json", "any"}}),
         Field<&Mixed::hidden>("Hidden", {{"json", "-"}}),
         Field<&Mixed::skipped>("Skipped", {{"json", "skipped,omitempty"}}),
         Field<&Mixed::untagged>("Untagged"), Field<&Mixed::other>("Other", {{"path", "other"}})}};
    return info;
  }
};

}  // namespace result::testing
