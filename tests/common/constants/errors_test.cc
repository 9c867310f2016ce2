#include "common/constants/errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/constants/types.h"

namespace constants {
namespace {

struct Row {
  int64_t code;
  const char* message;
};

// Every row of the code table, byte for byte.
constexpr Row kTableRows[] = {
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

TEST(ErrorCodeTest, StringOfEveryTableRow) {
  for (const Row& row : kTableRows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(ErrorCode(row.code).String(), row.message);
    EXPECT_TRUE(IsCodeErr(row.code));
  }
  // Nothing beyond the listed rows.
  EXPECT_EQ(CodeTable().size(), std::size(kTableRows));
}

TEST(ErrorCodeTest, StringAndMembershipOfCodesWithoutRow) {
  struct Case {
    int64_t code;
    const char* text;
  };
  const Case cases[] = {
      {42, "未知[42]"},       {201, "未知[201]"}, {30603, "未知[30603]"},
      {0, "未知[0]"},         {-1, "未知[-1]"},   {14, "未知[14]"},
      {30999, "未知[30999]"}, {200, "未知[200]"}, {4294967296 + 500, "未知[4294967796]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ErrorCode(c.code).String(), c.text);
    EXPECT_FALSE(IsCodeErr(c.code));
  }
  EXPECT_EQ(kCodeBadRequest.String(), "错误的请求参数");
}

TEST(ErrorTest, TextAndAccessors) {
  struct Case {
    platform::Error err;
    int64_t code;
    const char* msg;
    const char* text;
  };
  const Case cases[] = {
      {NewCodeError(201, "duplicate id"), 201, "duplicate id", "201 - duplicate id"},
      {NewCodeError(kCodeRefused, "用户已存在"), 201, "用户已存在", "201 - 用户已存在"},
      {NewCodeError(7, ""), 7, "", "7 - "},
      {NewCodeError(-3, "neg"), -3, "neg", "-3 - neg"},
      {NewError(30400), 30400, "错误的请求参数", "30400 - 错误的请求参数"},
      {NewError(42), 42, "未知[42]", "42 - 未知[42]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(c.err);
    const Error* e = c.err.As<Error>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->GetErrCode(), c.code);
    EXPECT_EQ(e->Code.value(), c.code);
    EXPECT_EQ(e->GetErrMsg(), c.msg);
    EXPECT_EQ(e->Message, c.msg);
    EXPECT_EQ(c.err.Text(), c.text);
    EXPECT_FALSE(c.err.Cause());
    EXPECT_EQ(c.err.Status(), nullptr);
  }
}

TEST(ErrorTest, FoundThroughWrappers) {
  platform::Error inner = NewCodeError(201, "duplicate id");
  platform::Error outer = platform::Error::Wrap(platform::Error::Wrap(inner, "mid"), "top");
  const Error* e = outer.Find<Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->GetErrCode(), 201);
  EXPECT_EQ(outer.As<Error>(), nullptr);
  EXPECT_EQ(outer.Innermost().As<Error>(), e);
  EXPECT_EQ(platform::Error::New("plain").Find<Error>(), nullptr);
}

TEST(ErrorTest, PredefinedValues) {
  struct Case {
    const platform::Error* err;
    int64_t code;
  };
  const Case cases[] = {
      {&ErrServerInternal, 30500},
      {&ErrCannotConnect, 30509},
      {&ErrUserNotFound, 10101},
      {&ErrLoginFailed, 10102},
      {&ErrTokenFailed, 10103},
      {&ErrWrongPassword, 10104},
      {&ErrOrgNotFound, 10105},
      {&ErrChangePasswordFailed, 10106},
      {&ErrUserDisabled, 10107},
      {&ErrUserExists, 10108},
      {&ErrDeleteAdmin, 10109},
      {&ErrRedis, 30101},
      {&ErrDatabase, 30102},
      {&ErrLdap, 30103},
      {&ErrKerberos, 30104},
      {&ErrBadRequest, 30400},
      {&ErrNoPermission, 30401},
      {&ErrClientEmpty, 30405},
      {&ErrUrlEscape, 30406},
      {&ErrAuthCodeInvalid, 30407},
      {&ErrRefreshTokenInvalid, 30408},
      {&ErrCookieNotFound, 30409},
      {&ErrAppNotFound, 20001},
      {&ErrAppAuthFailed, 20002},
      {&ErrAppInfoFailed, 20003},
      {&ErrAppExists, 20004},
      {&ErrPasswordDecrypt, 30602},
      {&ErrUnlisted30603, 30603},
      {&ErrSamePassword, 30604},
      {&ErrRoleNotFound, 20101},
      {&ErrPermissionNotFound, 20102},
      {&ErrRoleInUse, 20103},
      {&ErrResourceNotFound, 20104},
  };
  std::set<int64_t> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const Error* e = c.err->As<Error>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->GetErrCode(), c.code);
    EXPECT_EQ(e->GetErrMsg(), ErrorCode(c.code).String());
    EXPECT_TRUE(seen.insert(c.code).second) << "two predefined errors share a code";
  }
  EXPECT_EQ(ErrUnlisted30603.As<Error>()->GetErrMsg(), "未知[30603]");
  EXPECT_EQ(ErrUnlisted30603.Text(), "30603 - 未知[30603]");
  EXPECT_EQ(ErrDatabase.Text(), "30102 - 数据库操作异常");
}

TEST(DsCodeTest, Names) {
  struct Case {
    DsCode code;
    const char* name;
  };
  const Case cases[] = {{kDsVorn, "vorn"}, {kDsZel, "zel"}, {2, ""}, {-1, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(DsCodeName(c.code), c.name);
  }
  EXPECT_EQ(DsCodeNames().size(), 2u);
  EXPECT_EQ(kDsVorn, 0);
  EXPECT_EQ(kDsZel, 1);
}

}  // namespace
}  // namespace constants
