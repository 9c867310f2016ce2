/*
 * Checks the error-code table in both directions against a fixture, then the error values built on
 * top of it. PublishedTable reads the fixture strictly, and the first test compares its rows with
 * ErrorCode, IsCodeErr and CodeTable. The later tests build errors with NewCodeError and NewError,
 * or take the predefined ones, and read them back through As, Find, the accessors and the printed
 * text. The tests share no state, so they can run in any order.
 */
#include "common/constants/errors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/constants/types.h"

namespace constants {
namespace {

struct Row {
  int64_t code;
  std::string message;
};

// The code table as published for clients, typed into a fixture of its own
// (one "code<TAB>message" line per row, in the published order), so that a
// row mistyped in the code is not mistyped in the test as well.
std::vector<Row> PublishedTable() {
  // Binary mode keeps a carriage return in the line, so the check for '\r' below can see it.
  std::ifstream in(ERROR_CODES_FIXTURE, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << ERROR_CODES_FIXTURE;
  std::vector<Row> rows;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Strict: a malformed line fails the test instead of being skipped.
    size_t tab = line.find('\t');
    // A good line has one to six characters before a single tab and a message that is not empty:
    // "500<TAB>x" puts the tab at 3 and passes. The upper limit also keeps std::stoll far from
    // overflow.
    bool ok = tab != std::string::npos && tab > 0 && tab < 7 && tab + 1 < line.size() &&
              line.find('\t', tab + 1) == std::string::npos && line.find('\r') == std::string::npos;
    // Starts only if a tab was found, so npos is not used as a bound, and stops at the first
    // character that is not a digit.
    for (size_t i = 0; ok && i < tab; ++i) ok = line[i] >= '0' && line[i] <= '9';
    EXPECT_TRUE(ok) << "fixture line " << number << ": " << line;
    // EXPECT_TRUE records the failure but goes on; without this skip a malformed line would reach
    // std::stoll, which throws on text without digits.
    if (!ok) continue;
    rows.push_back({std::stoll(line.substr(0, tab)), line.substr(tab + 1)});
  }
  return rows;
}

TEST(ErrorCodeTest, TableMatchesThePublishedRows) {
  const std::vector<Row> rows = PublishedTable();
  // Asserted before the loop: an unreadable fixture yields no rows, and the comparisons below
  // would then pass over nothing.
  ASSERT_EQ(rows.size(), 38u) << "the published table has 38 rows";
  std::set<int64_t> codes;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_TRUE(codes.insert(row.code).second) << "code listed twice in the fixture";
    EXPECT_EQ(ErrorCode(row.code).String(), row.message);
    EXPECT_TRUE(IsCodeErr(row.code));
  }
  // Nothing beyond the published rows.
  EXPECT_EQ(CodeTable().size(), rows.size());
  // The reverse direction. The size check alone would report two numbers; this loop names the row
  // that is too many.
  for (const auto& [code, message] : CodeTable()) {
    EXPECT_TRUE(codes.count(code)) << "row " << code << " is not published";
  }
  // The fallback text of the envelope is the message of 500: 45 bytes.
  EXPECT_EQ(ErrorCode(500).String().size(), 45u);
}

// A code without a row still has a text, 未知 with the number in brackets, and IsCodeErr tells the
// two kinds apart. 4294967296 + 500 guards the 64-bit width: cut to 32 bits it would become 500
// and find that row.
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

// The printed text is code, " - " and message, so an empty message leaves "7 - " with its trailing
// blank. NewCodeError keeps the message it is given, whereas NewError looks it up: 30400 gets its
// row's text and 42 the text for unknown codes.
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

// As looks at the outermost node alone, while Find goes down the chain. Here "top" wraps "mid",
// which wraps the 201 error, so As on the outer error gives null and Find succeeds. The pointer
// comparison shows that both ways reach the same node.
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

// Ties each predefined error in the list to its number, and its message to what ErrorCode gives
// for that number. 30603 has no row, so its message is the text for unknown codes.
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

// Values outside the two named ones give an empty name. The numbers 0 and 1 are pinned too, so
// reordering the constants fails here.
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
