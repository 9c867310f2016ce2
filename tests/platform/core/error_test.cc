/*
 * Pins how wrapped errors, status errors and Result behave. A wrapper's text is exactly what it
 * was given, while lookups go inward through the chain to the node or status they need. Each test
 * builds its own values, so no state passes between them.
 */
#include "platform/core/error.h"

#include <gtest/gtest.h>

#include "platform/core/result.h"

namespace platform {
namespace {

class CodeError final : public ErrorNode {
 public:
  explicit CodeError(int code) : code(code) {}
  std::string Text() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(ErrorTest, WrapKeepsOwnTextAndUnwrapsToInnermost) {
  Error inner = Error::Make<CodeError>(7);
  Error mid = Error::Wrap(inner, "mid: code 7");
  Error outer = Error::Wrap(mid, "outer: mid: code 7");
  EXPECT_EQ(outer.Text(), "outer: mid: code 7");
  EXPECT_EQ(outer.Innermost().Text(), "code 7");
  // As looks at the outermost node alone, here a wrapper, and gives null. Find goes on through
  // both wrappers to the CodeError inside.
  EXPECT_EQ(outer.As<CodeError>(), nullptr);
  ASSERT_NE(outer.Find<CodeError>(), nullptr);
  EXPECT_EQ(outer.Find<CodeError>()->code, 7);
  EXPECT_EQ(inner.Innermost().Text(), "code 7");
  EXPECT_TRUE(Error().ok());
  EXPECT_EQ(Error().Innermost().Text(), "");
}

TEST(ErrorTest, StatusTextAndLookupThroughWrappers) {
  struct Row {
    int code;
    const char* text;
  };
  // Codes 14 and 4 are printed by name; 30102 has no name and comes out as Code(30102).
  const Row rows[] = {
      {14, "rpc error: code = Unavailable desc = connection refused"},
      {4, "rpc error: code = DeadlineExceeded desc = connection refused"},
      {30102, "rpc error: code = Code(30102) desc = connection refused"},
  };
  for (const Row& row : rows) {
    Error status = Error::FromStatus({row.code, "connection refused", {}});
    EXPECT_EQ(status.Text(), row.text);
    Error wrapped = Error::Wrap(status, std::string("add: ") + row.text);
    // The holder is the status error inside, so its text lacks the "add: " that the wrapper put in
    // front.
    auto [holder, s] = wrapped.FindStatus();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->code, row.code);
    EXPECT_EQ(holder.Text(), row.text);
  }
  EXPECT_EQ(Error::New("plain").FindStatus().second, nullptr);
  EXPECT_TRUE(Error::FromStatus({14, "down", {}}).IsBareStatus());
  EXPECT_FALSE(Error::Wrap(Error::FromStatus({14, "down", {}}), "x").IsBareStatus());
  // The text reads like a status, but the error was made from a plain string, and text alone does
  // not make it one.
  EXPECT_FALSE(Error::New("rpc error: code = Unavailable desc = down").IsBareStatus());
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Error::New("nope");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_TRUE(ok.error().ok());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "nope");
}

}  // namespace
}  // namespace platform
