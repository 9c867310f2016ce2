/*
 * Turns numeric error codes into messages and into error values that carry both. One table holds
 * the texts: ErrorCode::String looks a code up there and NewError stores the result in a new
 * Error, while NewCodeError takes the caller's text and skips the table. The predefined errors at
 * the end go through NewError during static initialisation. IsCodeErr tells whether a row exists,
 * which ClassifyError uses to decide if a remote status code is passed on.
 */
#include "common/constants/errors.h"

#include <fmt/format.h>

namespace constants {

// Each code may have one row: std::map keeps the first of two equal keys and drops the later one
// without a diagnostic. The order of rows has no effect.
const std::map<int64_t, std::string>& CodeTable() {
  // A function-local static: filled once, thread-safely, before first use, and
  // immutable afterwards.
  static const std::map<int64_t, std::string> table = {
      {500, "服务器开小差啦，稍后再来试一试"},
      {30400, "错误的请求参数"},
      {30401, "用户无权限"},
      {30404, "找不到服务"},
      {30405, "Client为空"},
      {30406, "URL转义错误"},
      {30407, "授权码无效"},
      {30500, "服务内部错误"},
      {30504, "网关转发失败"},
      {30505, "无法转发到服务"},
      {30509, "无法连接"},
      {30600, "流量限制"},
      {30601, "服务熔断"},
      {10101, "用户不存在"},
      {10105, "组织不存在"},
      {10102, "用户登录失败"},
      {10103, "获取Token异常"},
      {10104, "密码错误"},
      {10106, "修改密码错误"},
      {30101, "redis操作异常"},
      {30102, "数据库操作异常"},
      {30103, "ldap操作异常"},
      {30104, "kerberos操作异常"},
      {20001, "应用不存在"},
      {20002, "应用认证失败"},
      {30408, "刷新令牌无效"},
      {30409, "Cookie不存在"},
      {20003, "获取应用信息失败"},
      {10107, "用户已禁用"},
      {10108, "用户已存在"},
      {30604, "新旧密码相同"},
      {30602, "密码解密失败"},
      {20101, "角色不存在"},
      {20102, "权限不存在"},
      {20103, "存在关联数据，无法删除角色"},
      {20004, "应用已存在"},
      {20104, "资源不存在"},
      {10109, "无权限删除管理员"},
  };
  return table;
}

std::string ErrorCode::String() const {
  const auto& table = CodeTable();
  auto it = table.find(value_);
  if (it != table.end()) return it->second;
  return fmt::format("未知[{}]", value_);
}

// The lowest key is 500, so the standard gRPC codes 0 to 16 give false and ClassifyError answers
// them with 500.
bool IsCodeErr(ErrorCode code) { return CodeTable().count(code.value()) != 0; }

std::string Error::Text() const { return fmt::format("{} - {}", Code.value(), Message); }

platform::Error NewError(ErrorCode code) {
  return platform::Error::Make<Error>(code, code.String());
}

// The code needs no row: 201 is accepted and keeps the caller's message.
platform::Error NewCodeError(ErrorCode code, std::string message) {
  return platform::Error::Make<Error>(code, std::move(message));
}

// Building these errors already reads the table, through String(). That works because CodeTable()
// constructs its map on the first call; a namespace-scope map defined further down would still be
// unbuilt here.
const platform::Error ErrServerInternal = NewError(kCodeServerInternal);
const platform::Error ErrCannotConnect = NewError(kCodeCannotConnect);
const platform::Error ErrUserNotFound = NewError(kCodeUserNotFound);
const platform::Error ErrLoginFailed = NewError(kCodeLoginFailed);
const platform::Error ErrTokenFailed = NewError(kCodeTokenFailed);
const platform::Error ErrWrongPassword = NewError(kCodeWrongPassword);
const platform::Error ErrOrgNotFound = NewError(kCodeOrgNotFound);
const platform::Error ErrChangePasswordFailed = NewError(kCodeChangePasswordFailed);
const platform::Error ErrUserDisabled = NewError(kCodeUserDisabled);
const platform::Error ErrUserExists = NewError(kCodeUserExists);
const platform::Error ErrDeleteAdmin = NewError(kCodeDeleteAdmin);
const platform::Error ErrRedis = NewError(kCodeRedis);
const platform::Error ErrDatabase = NewError(kCodeDatabase);
const platform::Error ErrLdap = NewError(kCodeLdap);
const platform::Error ErrKerberos = NewError(kCodeKerberos);
const platform::Error ErrBadRequest = NewError(kCodeBadRequest);
const platform::Error ErrNoPermission = NewError(kCodeNoPermission);
const platform::Error ErrClientEmpty = NewError(kCodeClientEmpty);
const platform::Error ErrUrlEscape = NewError(kCodeUrlEscape);
const platform::Error ErrAuthCodeInvalid = NewError(kCodeAuthCodeInvalid);
const platform::Error ErrRefreshTokenInvalid = NewError(kCodeRefreshTokenInvalid);
const platform::Error ErrCookieNotFound = NewError(kCodeCookieNotFound);
const platform::Error ErrAppNotFound = NewError(kCodeAppNotFound);
const platform::Error ErrAppAuthFailed = NewError(kCodeAppAuthFailed);
const platform::Error ErrAppInfoFailed = NewError(kCodeAppInfoFailed);
const platform::Error ErrAppExists = NewError(kCodeAppExists);
const platform::Error ErrPasswordDecrypt = NewError(kCodePasswordDecrypt);
// With no row for 30603, String() falls through to the format and the message becomes 未知[30603].
// ClassifyError still answers this error with code 30603, since it checks the table only for
// remote statuses.
const platform::Error ErrUnlisted30603 = NewError(kCodeUnlisted30603);
const platform::Error ErrSamePassword = NewError(kCodeSamePassword);
const platform::Error ErrRoleNotFound = NewError(kCodeRoleNotFound);
const platform::Error ErrPermissionNotFound = NewError(kCodePermissionNotFound);
const platform::Error ErrRoleInUse = NewError(kCodeRoleInUse);
const platform::Error ErrResourceNotFound = NewError(kCodeResourceNotFound);

}  // namespace constants
