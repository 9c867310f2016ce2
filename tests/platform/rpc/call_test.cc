// The pure parts of the call chain: call names, host and port splitting,
// the wording of a finished call's status and its details.
#include "platform/rpc/call.h"

#include <gtest/gtest.h>

namespace platform::rpc {
namespace {

TEST(CallName, CleanedAsAPath) {
  struct Row {
    std::string target, method, want;
  };
  const Row rows[] = {
      {"etcd://192.0.2.1:2379/action.rpc", "/action.Action/Ping",
       "etcd:/192.0.2.1:2379/action.rpc/action.Action/Ping"},
      {"direct:///192.0.2.5:8080", "/action.Action/Ping",
       "direct:/192.0.2.5:8080/action.Action/Ping"},
      {"192.0.2.5:8080", "/action.Action/Ping", "192.0.2.5:8080/action.Action/Ping"},
      {"a/./b/../c", "/m", "a/c/m"},
      {"../x", "/m", "../x/m"},
      {"/..", "/m", "/m"},
      {"", "", "/"},
  };
  for (const Row& r : rows) EXPECT_EQ(CallName(r.target, r.method), r.want) << r.target;
  // Cleaning without a join never gives an empty string: an empty path and one that cancels itself
  // out both become ".". A trailing slash is dropped.
  EXPECT_EQ(CleanLexicalPath(""), ".");
  EXPECT_EQ(CleanLexicalPath("//a//b/"), "/a/b");
  EXPECT_EQ(CleanLexicalPath("a/.."), ".");
}

// Only a plain host and port may be split. The host may be empty, an IPv6 host needs brackets,
// which are stripped from the result, and anything with a scheme in front is refused even if it
// ends in a port.
TEST(SplitExactHostPort, OnlyBareAddresses) {
  struct Row {
    std::string in;
    bool ok;
    std::string host, port;
  };
  const Row rows[] = {
      {"192.0.2.5:8080", true, "192.0.2.5", "8080"},
      {":8080", true, "", "8080"},
      {"localhost:80", true, "localhost", "80"},
      {"[::1]:80", true, "::1", "80"},
      {"::1:80", false, "", ""},
      {"direct:///192.0.2.5:8080", false, "", ""},
      {"dns:///h:1", false, "", ""},
      {"k8s://ns/svc:80", false, "", ""},
      {"noport", false, "", ""},
      {"[::1]x:80", false, "", ""},
  };
  for (const Row& r : rows) {
    std::string host, port;
    EXPECT_EQ(SplitExactHostPort(r.in, host, port), r.ok) << r.in;
    // The outputs are compared only after a success, so callers can't count on what a refusal
    // leaves in host and port.
    if (r.ok) {
      EXPECT_EQ(host, r.host) << r.in;
      EXPECT_EQ(port, r.port) << r.in;
    }
  }
}

// The same code and message can come from the server or from this side. The deadline flag and the
// cancel cause tell the two apart, and only the ones caused here are reworded.
TEST(StatusToError, MapsOnlyWhatOurSideCaused) {
  struct Row {
    const char* name;
    int code;
    std::string message;
    bool deadline_passed;
    Error cause;
    int want_code;
    std::string want_message;
  };
  // Code 4 is reworded only with the deadline flag set, and code 1 only with a cause, where a
  // deadline as cause also turns 1 into 4. The size message changes only when the limit in it is
  // 4194304, so the row with 1000 stays as it came. Codes 30102 and 14 pass through although the
  // flag is set.
  const Row rows[] = {
      {"our deadline", 4, "Deadline Exceeded", true, {}, 4, "context deadline exceeded"},
      {"server's deadline", 4, "Deadline Exceeded", false, {}, 4, "Deadline Exceeded"},
      {"our cancel", 1, "CANCELLED", false, ContextCanceledError(), 1, "context canceled"},
      {"cancel by a caller's deadline", 1, "CANCELLED", false, DeadlineExceededError(), 4,
       "context deadline exceeded"},
      {"server's cancel", 1, "CANCELLED", false, {}, 1, "CANCELLED"},
      {"our size limit",
       8,
       "Received message larger than max (5242885 vs. 4194304)",
       false,
       {},
       8,
       "grpc: received message larger than max (5242885 vs. 4194304)"},
      {"another limit",
       8,
       "Received message larger than max (5242885 vs. 1000)",
       false,
       {},
       8,
       "Received message larger than max (5242885 vs. 1000)"},
      {"outside 0..16", 30102, "custom", true, ContextCanceledError(), 30102, "custom"},
      {"unavailable", 14, "last connection error: x", true, {}, 14, "last connection error: x"},
  };
  for (const Row& r : rows) {
    Error e = StatusToError(r.code, r.message, "", r.deadline_passed, r.cause);
    ASSERT_NE(e.Status(), nullptr) << r.name;
    EXPECT_EQ(e.Status()->code, r.want_code) << r.name;
    EXPECT_EQ(e.Status()->message, r.want_message) << r.name;
  }
}

TEST(DecodeStatusDetails, AnyEntriesInOrderAndMalformedRefused) {
  // code 5, message "m", details [Any{"t/a", "v"}, Any{}], an unknown field 9.
  std::string in("\x08\x05\x12\x01m\x1a\x08\x0a\x03t/a\x12\x01v\x1a\x00\x4a\x01z", 20);
  // The input's length is passed explicitly because it holds a zero byte, at which a string built
  // from the bare literal would end.
  auto got = DecodeStatusDetails(in);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], (StatusDetail{"t/a", "v"}));
  EXPECT_EQ((*got)[1], (StatusDetail{"", ""}));

  // One bad piece refuses the whole input, with no partial list. These lengths are explicit too,
  // since the last entry is made of zero bytes.
  for (std::string bad :
       {std::string("\x1a\x05\x0a", 3), std::string("\x1a\x02\x0a\x05", 4), std::string("\x0b", 1),
        std::string("\x08", 1), std::string("\x00\x00", 2)}) {
    EXPECT_FALSE(DecodeStatusDetails(bad).ok()) << bad.size();
  }
  // Details that do not decode are dropped; the status stands.
  Error e = StatusToError(5, "m", std::string("\x1a\x05", 2), false, {});
  ASSERT_NE(e.Status(), nullptr);
  EXPECT_EQ(e.Status()->code, 5);
  EXPECT_TRUE(e.Status()->details.empty());
}

TEST(CallBreaker, OnePerNameAndTheFailureRule) {
  // Addresses are compared, not values: calls under one name must share a single breaker object,
  // or their failures would not add up.
  EXPECT_EQ(&CallBreaker("a/x"), &CallBreaker("a/x"));
  EXPECT_NE(&CallBreaker("a/x"), &CallBreaker("b/x"));
  for (int code = 0; code <= 17; ++code) {
    // Codes 4 and 12 to 15 count as server failures, so 14 does while 1, 5 and 8 do not. The loop
    // runs to 17, one past the last standard code, to show that an unknown code is not counted.
    bool want = code == 4 || (code >= 12 && code <= 15);
    EXPECT_EQ(IsServerFailureCode(code), want) << code;
  }
}

}  // namespace
}  // namespace platform::rpc
