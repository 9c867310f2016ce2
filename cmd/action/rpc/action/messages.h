// The messages of the action service contract as plain records, with the
// field table that the codec walks. Each record starts at the defaults: empty
// text, 0, false, empty lists, an absent nested record.
//
// These records live in `actionclient`, not in `action`: the generated code of
// the contract owns the namespace `action` (and its class `action::Action`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace actionclient {

// Fields(self, v) calls v(number, name, member) once per field in field-number
// order; the member's type decides its wire form.

// The thirteen fields shared by ActionModel and the two write requests.
struct ActionFields {
  std::string id;
  std::string subjectId;
  std::string subjectName;
  std::string subjectDescription;
  std::string subjectType;
  std::string ip;
  std::string subjectAction;
  std::string objectId;
  std::string objectName;
  std::string objectDescription;
  std::string requestUrl;
  std::string executeDate;
  std::string data;

  bool operator==(const ActionFields&) const = default;

  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(1, "id", s.id);
    v(2, "subjectId", s.subjectId);
    v(3, "subjectName", s.subjectName);
    v(4, "subjectDescription", s.subjectDescription);
    v(5, "subjectType", s.subjectType);
    v(6, "ip", s.ip);
    v(7, "subjectAction", s.subjectAction);
    v(8, "objectId", s.objectId);
    v(9, "objectName", s.objectName);
    v(10, "objectDescription", s.objectDescription);
    v(11, "requestUrl", s.requestUrl);
    v(12, "executeDate", s.executeDate);
    v(13, "data", s.data);
  }
};

struct Request {
  std::string ping;
  bool operator==(const Request&) const = default;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(1, "ping", s.ping);
  }
};

struct Response {
  std::string pong;
  bool operator==(const Response&) const = default;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(1, "pong", s.pong);
  }
};

struct ActionModel : ActionFields {
  bool operator==(const ActionModel&) const = default;
};

struct AddActionLogRequest : ActionFields {
  bool operator==(const AddActionLogRequest&) const = default;
};

struct AddActionLogResponse {
  bool success = false;
  std::string msg;
  int64_t code = 0;
  bool operator==(const AddActionLogResponse&) const = default;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(1, "success", s.success);
    v(2, "msg", s.msg);
    v(3, "code", s.code);
  }
};

struct GetActionLogByIpRequest {
  std::string ip;
  bool operator==(const GetActionLogByIpRequest&) const = default;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(1, "ip", s.ip);
  }
};

struct GetActionLogByIpResponse {
  int32_t total = 0;
  std::vector<ActionModel> data;
  bool operator==(const GetActionLogByIpResponse&) const = default;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(1, "total", s.total);
    v(2, "data", s.data);
  }
};

struct ActionInfo {
  int32_t total = 0;
  std::vector<std::string> rows;
  std::vector<std::string> columns;
  bool operator==(const ActionInfo&) const = default;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(1, "total", s.total);
    v(2, "rows", s.rows);
    v(3, "columns", s.columns);
  }
};

struct GetActionsByConditionsRequest {
  std::string conditions;
  bool operator==(const GetActionsByConditionsRequest&) const = default;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(1, "conditions", s.conditions);
  }
};

struct GetActionsByConditionsResponse {
  std::optional<ActionInfo> data;  // absent and present-but-empty differ on the wire
  std::string msg;
  int32_t code = 0;
  std::string msgId;
  bool operator==(const GetActionsByConditionsResponse&) const = default;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(1, "data", s.data);
    v(2, "msg", s.msg);
    v(3, "code", s.code);
    v(4, "msgId", s.msgId);
  }
};

struct UpdateActionLogRequest : ActionFields {
  bool operator==(const UpdateActionLogRequest&) const = default;
};

struct UpdateActionLogResponse {
  bool success = false;
  std::string msg;
  int64_t code = 0;
  bool operator==(const UpdateActionLogResponse&) const = default;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(1, "success", s.success);
    v(2, "msg", s.msg);
    v(3, "code", s.code);
  }
};

}  // namespace actionclient
