// The built API service in front of a real grpc++ server on loopback that
// stands in for the action service: each test sets the stand-in's canned
// answer, sends real HTTP requests and reads the envelope and what the
// service printed on standard output.
//
// Log records go to files, so standard output holds only the start line and
// the endpoints' plain prints, which the tests compare byte for byte.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/action/rpc/action/codec.h"
#include "tests/cmd/action/api/api_service.h"
#include "tests/cmd/action/rpc/action/test_server.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace endpoints_test {

using namespace std::chrono_literals;
using actionclient::testing::Reply;
using actionclient::testing::Seen;
using actionclient::testing::TestServer;

inline const char kEnvelopeType[] = "application/json; charset=utf-8";

// An envelope of a failure, as HttpResult writes it.
inline std::string Failure(long code, const std::string& msg) {
  return "{\"success\":false,\"code\":" + std::to_string(code) + ",\"msg\":\"" + msg +
         "\",\"data\":null}";
}
inline std::string Success(const std::string& data) {
  return "{\"success\":true,\"code\":200,\"msg\":\"OK\",\"data\":" + data + "}";
}

// A canned answer: the message's wire form, or a status.
template <class M>
Reply Answer(const M& m) {
  auto bytes = actionclient::Encode(m);
  EXPECT_TRUE(bytes.ok()) << bytes.error().Text();
  Reply r;
  r.answer = bytes.ok() ? *bytes : std::string();
  return r;
}
inline Reply Status(int code, const std::string& message) {
  Reply r;
  r.status = grpc::Status(static_cast<grpc::StatusCode>(code), message);
  return r;
}

using api_test::Exchange;

// The service with ActionRpc pointing at `rpc_address`.
class ApiProcess : public api_test::ApiService {
 public:
  ApiProcess(const std::string& rpc_address, bool non_block)
      : ApiService("api-endpoints", [&](const std::string& dir, int port) {
          return "Name: action-api\nHost: 127.0.0.1\nPort: " + std::to_string(port) +
                 "\nLog:\n  Mode: file\n  Path: " + dir +
                 "/logs\nMysql:\n  DataSource: u:p@tcp(127.0.0.1:3306)/action\n"
                 "CacheRedis: []\nAuth:\n  AccessSecret: s\n  AccessExpire: 1\n"
                 "  VornTokenExpire: 1\nActionRpc:\n  Endpoints:\n    - " +
                 rpc_address + "\n  Timeout: 5000\n  NonBlock: " + (non_block ? "true" : "false") +
                 "\n";
        }) {}

  // Sends `body` as JSON and collects the answer and the prints, complete
  // once `expect_printed` bytes are there (an expected print of nothing does
  // not wait).
  std::optional<Exchange> Call(const std::string& method, const std::string& target,
                               const std::string& body, size_t expect_printed) const {
    return Send(method, target, {{"Content-Type", "application/json"}}, body,
                [&](const std::string& printed) { return printed.size() >= expect_printed; });
  }
};

// One stand-in action service and one API service for the whole suite; each
// test sets the answer it needs.
class EndpointsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rpc_ = new TestServer([](const Seen&) { return Status(12, "no answer set"); });
    api_ = new ApiProcess(rpc_->Address(), /*non_block=*/false);
  }
  static void TearDownTestSuite() {
    delete api_;
    delete rpc_;
  }
  void SetUp() override { ASSERT_TRUE(api_->running()) << api_->Stderr(); }

  // Sets the stand-in's answer to `reply`, sends `body` and checks what a
  // query relays: one call to the stand-in, an envelope `answer` with 200,
  // and nothing printed.
  static void ExpectRelayed(const Reply& reply, const std::string& method,
                            const std::string& target, const std::string& body,
                            const std::string& answer) {
    rpc_->SetBehaviour([reply](const Seen&) { return reply; });
    const int calls = rpc_->calls();
    auto r = api_->Call(method, target, body, 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->http.status, 200);
    EXPECT_EQ(r->http.header("Content-Type"), kEnvelopeType);
    EXPECT_EQ(r->http.body, answer);
    EXPECT_EQ(r->printed, "");
    EXPECT_EQ(rpc_->calls(), calls + 1);
  }

  // The request the stand-in saw last, decoded as M, with its method path.
  template <class M>
  static M LastRequest(const std::string& method) {
    auto seen = rpc_->seen();
    EXPECT_FALSE(seen.empty());
    if (seen.empty()) return M{};
    EXPECT_EQ(seen.back().method, method);
    auto m = actionclient::Decode<M>(seen.back().bytes);
    EXPECT_TRUE(m.ok()) << m.error().Text();
    return m.ok() ? *m : M{};
  }

  static inline TestServer* rpc_ = nullptr;
  static inline ApiProcess* api_ = nullptr;
};

}  // namespace endpoints_test
