/*
 * Describes each request and answer record to the binding layer: which member goes with which key,
 * whether the key may be missing, and in what order keys are handled. The handlers reach these
 * descriptions through TypeOf and the bind calls, so a member left out here is neither read nor
 * written. Each Describe builds its table once, on first call, and returns the same object
 * afterwards; the language makes that first build thread-safe.
 */
#include "cmd/action/api/internal/types/types.h"

namespace types {

using platform::binding::Embedded;
using platform::binding::Field;

namespace {

// The thirteen action fields, shared by Action and the listing filter, which
// differ only in what is required.
template <class R>
std::vector<platform::binding::FieldInfo> ActionFields(bool all_optional) {
  // Builds the json tag for one key. With all_optional false, "id" stays "id" and a request
  // without it fails to bind; with true it becomes "id,optional". Data passes optional itself, so
  // it is "data,optional" in both cases. The lambda captures by reference, which holds because it
  // is used only within this call.
  auto tag = [&](const char* key, bool optional) {
    std::string t = key;
    if (optional || all_optional) t += ",optional";
    return platform::binding::Tags{{"json", t}};
  };
  // The order of these entries is the order of the JSON keys, so moving one changes the written
  // answer and which missing key is reported first.
  return {
      Field<&R::Id>("Id", tag("id", false)),
      Field<&R::SubjectId>("SubjectId", tag("subjectId", false)),
      Field<&R::SubjectName>("SubjectName", tag("subjectName", false)),
      Field<&R::SubjectDescription>("SubjectDescription", tag("subjectDescription", false)),
      Field<&R::SubjectType>("SubjectType", tag("subjectType", false)),
      Field<&R::SubjectAction>("SubjectAction", tag("subjectAction", false)),
      Field<&R::ObjectId>("ObjectId", tag("objectId", false)),
      Field<&R::ObjectName>("ObjectName", tag("objectName", false)),
      Field<&R::ObjectDescription>("ObjectDescription", tag("objectDescription", false)),
      Field<&R::Ip>("Ip", tag("ip", false)),
      Field<&R::RequestUrl>("RequestUrl", tag("requestUrl", false)),
      Field<&R::ExecuteDate>("ExecuteDate", tag("executeDate", false)),
      Field<&R::Data>("Data", tag("data", true)),
  };
}

}  // namespace

// Used for rows in answers and, embedded, for the add and update requests, so making a key
// required or optional here changes what those two endpoints accept.
const RecordInfo& Action::Describe() {
  static const RecordInfo info{"types.Action", ActionFields<Action>(false)};
  return info;
}

// Embedded takes no key of its own: the body is {"id": ...}, not {"action": {"id": ...}}. The
// twelve keys required by Action are therefore required of the body itself.
const RecordInfo& AddActionRequest::Describe() {
  static const RecordInfo info{"types.AddActionRequest",
                               {Embedded<&AddActionRequest::action>("Action")}};
  return info;
}

const RecordInfo& AddActionResponse::Describe() {
  static const RecordInfo info{"types.AddActionResponse", {}};
  return info;
}

const RecordInfo& UpdateActionRequest::Describe() {
  static const RecordInfo info{"types.UpdateActionRequest",
                               {Embedded<&UpdateActionRequest::action>("Action")}};
  return info;
}

// Has no fields, yet UpdateAction returns a present record on success, which differs from the
// absent answer of endpoints without data.
const RecordInfo& UpdateActionResponse::Describe() {
  static const RecordInfo info{"types.UpdateActionResponse", {}};
  return info;
}

// All thirteen keys are optional, so a request with no parameters binds and leaves every filter
// text empty.
const RecordInfo& GetActionsRequest::Describe() {
  static const RecordInfo info{"types.GetActionsRequest", ActionFields<GetActionsRequest>(true)};
  return info;
}

// GetActionsHandler writes its listing through ListAnswer and names "actions" and "total" itself,
// so a key renamed here must be renamed there too.
const RecordInfo& GetActionsResponse::Describe() {
  static const RecordInfo info{"types.GetActionsResponse",
                               {Field<&GetActionsResponse::Data>("Data", {{"json", "actions"}}),
                                Field<&GetActionsResponse::Total>("Total", {{"json", "total"}})}};
  return info;
}

const RecordInfo& GetActionsByIpRequest::Describe() {
  static const RecordInfo info{"types.GetActionsByIpRequest",
                               {Field<&GetActionsByIpRequest::Ip>("Ip", {{"json", "ip"}})}};
  return info;
}

const RecordInfo& GetActionsBySubjectNameReauest::Describe() {
  static const RecordInfo info{"types.GetActionsBySubjectNameReauest",
                               {Field<&GetActionsBySubjectNameReauest::SubjectName>(
                                   "SubjectName", {{"json", "subjectName"}})}};
  return info;
}

const RecordInfo& GetActionsBySubjectTypeRequest::Describe() {
  static const RecordInfo info{"types.GetActionsBySubjectTypeRequest",
                               {Field<&GetActionsBySubjectTypeRequest::SubjectType>(
                                   "SubjectType", {{"json", "subjectType"}})}};
  return info;
}

const RecordInfo& GetActionsByConditionsRequest::Describe() {
  static const RecordInfo info{
      "types.GetActionsByConditionsRequest",
      {Field<&GetActionsByConditionsRequest::Conditions>("Conditions", {{"json", "conditions"}})}};
  return info;
}

// Nested under "data" in the conditions answer, giving total, rows and columns in that order.
const RecordInfo& ActionInfo::Describe() {
  static const RecordInfo info{"types.ActionInfo",
                               {Field<&ActionInfo::Total>("Total", {{"json", "total"}}),
                                Field<&ActionInfo::Rows>("Rows", {{"json", "rows"}}),
                                Field<&ActionInfo::Columns>("Columns", {{"json", "columns"}})}};
  return info;
}

// The msg and code here are part of the answer's data, apart from the envelope that HttpResult
// puts around it.
const RecordInfo& GetActionsByConditionsResponse::Describe() {
  static const RecordInfo info{
      "types.GetActionsByConditionsResponse",
      {Field<&GetActionsByConditionsResponse::Data>("Data", {{"json", "data"}}),
       Field<&GetActionsByConditionsResponse::Msg>("Msg", {{"json", "msg"}}),
       Field<&GetActionsByConditionsResponse::Code>("Code", {{"json", "code"}}),
       Field<&GetActionsByConditionsResponse::MsgId>("MsgId", {{"json", "msgId"}})}};
  return info;
}

// Name is taken from the path, not from JSON: the tag key must match the :name segment of the
// /from/:name route. The tag lists "you" and "me" as its options.
const RecordInfo& Request::Describe() {
  static const RecordInfo info{"types.Request",
                               {Field<&Request::Name>("Name", {{"path", "name,options=you|me"}})}};
  return info;
}

const RecordInfo& Response::Describe() {
  static const RecordInfo info{"types.Response",
                               {Field<&Response::Message>("Message", {{"json", "message"}})}};
  return info;
}

}  // namespace types
