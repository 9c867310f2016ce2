// Request and answer records of the API. Field order is the order of keys in
// the JSON the service writes and, for requests, the order in which a missing
// key is reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/binding/record.h"
#include "platform/json/value.h"

namespace types {

using platform::binding::RecordInfo;

// One action as the API carries it.
struct Action {
  std::string Id;
  std::string SubjectId;
  std::string SubjectName;
  std::string SubjectDescription;
  std::string SubjectType;
  std::string SubjectAction;
  std::string ObjectId;
  std::string ObjectName;
  std::string ObjectDescription;
  std::string Ip;
  std::string RequestUrl;
  std::string ExecuteDate;
  std::string Data;

  static const RecordInfo& Describe();
  bool operator==(const Action&) const = default;
};

struct AddActionRequest {
  Action action;  // embedded: its keys stand at the top level of the body
  static const RecordInfo& Describe();
};

struct AddActionResponse {
  static const RecordInfo& Describe();
};

struct UpdateActionRequest {
  Action action;  // embedded, as in AddActionRequest
  static const RecordInfo& Describe();
};

struct UpdateActionResponse {
  static const RecordInfo& Describe();
};

// The listing filter: the thirteen fields of Action, every one optional.
struct GetActionsRequest {
  std::string Id;
  std::string SubjectId;
  std::string SubjectName;
  std::string SubjectDescription;
  std::string SubjectType;
  std::string SubjectAction;
  std::string ObjectId;
  std::string ObjectName;
  std::string ObjectDescription;
  std::string Ip;
  std::string RequestUrl;
  std::string ExecuteDate;
  std::string Data;

  static const RecordInfo& Describe();
};

// Data is never absent: the endpoints make it empty before filling it, so an
// answer without actions is written with [].
struct GetActionsResponse {
  std::vector<Action> Data;
  int64_t Total = 0;
  static const RecordInfo& Describe();
};

struct GetActionsByIpRequest {
  std::string Ip;
  static const RecordInfo& Describe();
};

// Spelled so: the name is part of the API's vocabulary.
struct GetActionsBySubjectNameReauest {
  std::string SubjectName;
  static const RecordInfo& Describe();
};

struct GetActionsBySubjectTypeRequest {
  std::string SubjectType;
  static const RecordInfo& Describe();
};

struct GetActionsByConditionsRequest {
  std::string Conditions;
  static const RecordInfo& Describe();
};

// Rows and Columns stay absent (written as null) when the action service sends
// no data or an empty list; only a filled list is set.
struct ActionInfo {
  int32_t Total = 0;
  platform::json::Value Rows;  // any JSON value; a list of texts when filled
  std::optional<std::vector<std::string>> Columns;
  static const RecordInfo& Describe();
};

struct GetActionsByConditionsResponse {
  ActionInfo Data;
  std::string Msg;
  int32_t Code = 0;
  std::string MsgId;
  static const RecordInfo& Describe();
};

struct Request {
  std::string Name;
  static const RecordInfo& Describe();
};

struct Response {
  std::string Message;
  static const RecordInfo& Describe();
};

}  // namespace types
