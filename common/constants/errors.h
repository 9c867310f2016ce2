// The service's own error vocabulary: the error codes with their messages and
// the Error value that carries a code and a message.
//
// Error convention of this layer: a service failure is a platform::Error whose
// node is a constants::Error; find it with err.Find<constants::Error>() or, for
// the innermost cause only, err.Innermost().As<constants::Error>().
//
// The code table and the predefined errors are built once (during static
// initialisation of this library) and only read afterwards, without locks.
// Do not read the predefined errors from other static initialisers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "platform/core/error.h"

namespace constants {

// A signed integer naming a failure. Converts to and from int64_t freely so it
// reads like the plain integer it is.
class ErrorCode {
 public:
  constexpr ErrorCode(int64_t value = 0) : value_(value) {}  // NOLINT: implicit by design
  constexpr operator int64_t() const { return value_; }      // NOLINT
  constexpr int64_t value() const { return value_; }

  // The table's message for this code, or "未知[<code>]" when it has no row.
  std::string String() const;

 private:
  int64_t value_;
};

// Codes with a row in the table.
inline constexpr ErrorCode kCodeServerBusy = 500;
inline constexpr ErrorCode kCodeBadRequest = 30400;
inline constexpr ErrorCode kCodeNoPermission = 30401;
inline constexpr ErrorCode kCodeServiceNotFound = 30404;
inline constexpr ErrorCode kCodeClientEmpty = 30405;
inline constexpr ErrorCode kCodeUrlEscape = 30406;
inline constexpr ErrorCode kCodeAuthCodeInvalid = 30407;
inline constexpr ErrorCode kCodeServerInternal = 30500;
inline constexpr ErrorCode kCodeGatewayForward = 30504;
inline constexpr ErrorCode kCodeCannotForward = 30505;
inline constexpr ErrorCode kCodeCannotConnect = 30509;
inline constexpr ErrorCode kCodeRateLimited = 30600;
inline constexpr ErrorCode kCodeCircuitBroken = 30601;
inline constexpr ErrorCode kCodeUserNotFound = 10101;
inline constexpr ErrorCode kCodeOrgNotFound = 10105;
inline constexpr ErrorCode kCodeLoginFailed = 10102;
inline constexpr ErrorCode kCodeTokenFailed = 10103;
inline constexpr ErrorCode kCodeWrongPassword = 10104;
inline constexpr ErrorCode kCodeChangePasswordFailed = 10106;
inline constexpr ErrorCode kCodeRedis = 30101;
inline constexpr ErrorCode kCodeDatabase = 30102;
inline constexpr ErrorCode kCodeLdap = 30103;
inline constexpr ErrorCode kCodeKerberos = 30104;
inline constexpr ErrorCode kCodeAppNotFound = 20001;
inline constexpr ErrorCode kCodeAppAuthFailed = 20002;
inline constexpr ErrorCode kCodeRefreshTokenInvalid = 30408;
inline constexpr ErrorCode kCodeCookieNotFound = 30409;
inline constexpr ErrorCode kCodeAppInfoFailed = 20003;
inline constexpr ErrorCode kCodeUserDisabled = 10107;
inline constexpr ErrorCode kCodeUserExists = 10108;
inline constexpr ErrorCode kCodeSamePassword = 30604;
inline constexpr ErrorCode kCodePasswordDecrypt = 30602;
inline constexpr ErrorCode kCodeRoleNotFound = 20101;
inline constexpr ErrorCode kCodePermissionNotFound = 20102;
inline constexpr ErrorCode kCodeRoleInUse = 20103;
inline constexpr ErrorCode kCodeAppExists = 20004;
inline constexpr ErrorCode kCodeResourceNotFound = 20104;
inline constexpr ErrorCode kCodeDeleteAdmin = 10109;

// Codes without a row: 201 is the refusal the action service reports in a
// successful answer; 30603 has a predefined error but no message of its own.
inline constexpr ErrorCode kCodeRefused = 201;
inline constexpr ErrorCode kCodeUnlisted30603 = 30603;

// The whole table, code to message.
const std::map<int64_t, std::string>& CodeTable();

// True when `code` has a row in the table.
bool IsCodeErr(ErrorCode code);

// The service's own error value. Always handled through platform::Error.
class Error final : public platform::ErrorNode {
 public:
  Error(ErrorCode code, std::string message) : Code(code), Message(std::move(message)) {}

  // "<code> - <message>", e.g. "201 - duplicate id". (A member cannot share the
  // class's name in C++, so this text is the node's Text().)
  std::string Text() const override;

  ErrorCode GetErrCode() const { return Code; }
  const std::string& GetErrMsg() const { return Message; }

  const ErrorCode Code;
  const std::string Message;
};

// A new Error holding `code` and `code.String()`.
platform::Error NewError(ErrorCode code);
// A new Error holding `code` and the given message (e.g. 201 with the
// refusal text of the action service).
platform::Error NewCodeError(ErrorCode code, std::string message);

// The predefined errors, each made by NewError.
extern const platform::Error ErrServerInternal;        // 30500
extern const platform::Error ErrCannotConnect;         // 30509
extern const platform::Error ErrUserNotFound;          // 10101
extern const platform::Error ErrLoginFailed;           // 10102
extern const platform::Error ErrTokenFailed;           // 10103
extern const platform::Error ErrWrongPassword;         // 10104
extern const platform::Error ErrOrgNotFound;           // 10105
extern const platform::Error ErrChangePasswordFailed;  // 10106
extern const platform::Error ErrUserDisabled;          // 10107
extern const platform::Error ErrUserExists;            // 10108
extern const platform::Error ErrDeleteAdmin;           // 10109
extern const platform::Error ErrRedis;                 // 30101
extern const platform::Error ErrDatabase;              // 30102
extern const platform::Error ErrLdap;                  // 30103
extern const platform::Error ErrKerberos;              // 30104
extern const platform::Error ErrBadRequest;            // 30400
extern const platform::Error ErrNoPermission;          // 30401
extern const platform::Error ErrClientEmpty;           // 30405
extern const platform::Error ErrUrlEscape;             // 30406
extern const platform::Error ErrAuthCodeInvalid;       // 30407
extern const platform::Error ErrRefreshTokenInvalid;   // 30408
extern const platform::Error ErrCookieNotFound;        // 30409
extern const platform::Error ErrAppNotFound;           // 20001
extern const platform::Error ErrAppAuthFailed;         // 20002
extern const platform::Error ErrAppInfoFailed;         // 20003
extern const platform::Error ErrAppExists;             // 20004
extern const platform::Error ErrPasswordDecrypt;       // 30602
extern const platform::Error ErrUnlisted30603;         // 30603, message 未知[30603]
extern const platform::Error ErrSamePassword;          // 30604
extern const platform::Error ErrRoleNotFound;          // 20101
extern const platform::Error ErrPermissionNotFound;    // 20102
extern const platform::Error ErrRoleInUse;             // 20103
extern const platform::Error ErrResourceNotFound;      // 20104

}  // namespace constants
