// No secret in any record or print of a full run: MariaDB with a known
// password, etcd with authentication, action-rpc registering with an etcd
// account, and the API with every secret it can hold, all at debug level.
// Every route is driven, failures included; then every byte the services
// wrote is searched for each secret.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/json/escape.h"
#include "tests/support/etcd.h"
#include "tests/support/http_client.h"
#include "tests/support/mariadb.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

const std::string kSource = ACTION_SOURCE_DIR;

// Distinct, unlikely texts, so that a hit can only be a leak.
const std::string kDbPassword = "DbPw7x9QmZ31";
const std::string kAccessSecret = "AccessSecret4Hk2Wq8";
// Used in three places: for etcd's root account, and in the Etcd sections of both services'
// configurations.
const std::string kEtcdPassword = "EtcdPw5Nc0Rv6";
// Goes into the API's configuration only; the action-rpc configuration written below has no token
// entry.
const std::string kToken = "RpcToken8Lp3Xs1";

// A JSON string is also a valid double-quoted YAML scalar. The data source needs the quotes
// because it carries punctuation that YAML could take for syntax.
std::string Quote(const std::string& s) {
  std::string out;
  platform::json::AppendQuoted(out, s);
  return out;
}

// Starts the parts in order of need: database, etcd, action-rpc, then the API. It drives the
// routes, stops both services and only then searches their output. The database and etcd have
// their own output, which is not searched.
TEST(Secrets, NoSecretInAnyOutputOfAFullRun) {
  const std::string dir = testsupport::MakeTempDir("secrets");
  std::string error;
  testsupport::MariaDbOptions db_options;
  db_options.schema_file = kSource + "/model/schema/action.sql";
  db_options.password = kDbPassword;
  auto db = testsupport::MariaDb::Start(db_options, &error);
  ASSERT_NE(db, nullptr) << error;
  auto etcd = testsupport::Etcd::Start({}, &error);
  ASSERT_NE(etcd, nullptr) << error;
  std::string out;
  // The order matters: etcd refuses to enable authentication while there is no root user. Both
  // steps come before the services start, so these have to log in with the account.
  ASSERT_TRUE(etcd->Ctl({"user", "add", "root:" + kEtcdPassword}, &out)) << out;
  ASSERT_TRUE(etcd->Ctl({"auth", "enable"}, &out)) << out;
  // Indented for action-rpc, where Etcd is a top-level key. The API needs it one level deeper and
  // indents it again below.
  const std::string etcd_section = "  Hosts:\n    - " + etcd->endpoint() +
                                   "\n  Key: action.rpc\n  User: root\n  Pass: " + kEtcdPassword +
                                   "\n";

  // The configuration is written inside the callback because the port is known only there. The
  // last argument is the text that marks the service as started.
  testsupport::ServingProcess rpc = testsupport::StartOnFreePort(
      [&](int port) {
        const std::string cfg = dir + "/action-rpc.yaml";
        testsupport::WriteFile(
            cfg, "Name: action.rpc\nListenOn: 127.0.0.1:" + std::to_string(port) +
                     "\nMysql:\n  DataSource: " + Quote(db->DataSource("?charset=utf8mb4")) +
                     "\nLog:\n  Mode: console\n  Level: debug\nEtcd:\n" + etcd_section);
        // Console mode and debug level, set in the file just written, are what bring the records
        // into the captured output.
        return std::make_unique<ChildProcess>(
            testsupport::BuildPath("cmd/action/rpc/server/action-rpc"),
            std::vector<std::string>{"-f", cfg});
      },
      "Starting rpc server at");
  ASSERT_TRUE(rpc.process && !rpc.process->exited())
      << (rpc.process ? rpc.process->Stdout() + rpc.process->Stderr() : "");

  testsupport::ServingProcess api = testsupport::StartOnFreePort(
      [&](int port) {
        const std::string cfg = dir + "/action-api.yaml";
        testsupport::WriteFile(
            cfg, "Name: action-api\nHost: 127.0.0.1\nPort: " + std::to_string(port) +
                     "\nTimeout: 3000\nLog:\n  Mode: console\n  Level: debug\nMysql:\n"
                     "  DataSource: " +
                     Quote(db->DataSource("?charset=utf8mb4&parseTime=true")) +
                     "\nCacheRedis: []\nAuth:\n  AccessSecret: " + kAccessSecret +
                     "\n  AccessExpire: 1\n  VornTokenExpire: 1\n"
                     "ActionRpc:\n  App: api\n  Token: " +
                     kToken + "\n  Timeout: 2000\n  Etcd:\n" + [&] {
                       // The same section, one level deeper.
                       std::string nested;
                       for (size_t i = 0; i < etcd_section.size(); ++i) {
                         // True at the start of each line: the first character, or one right after
                         // a newline. "  Hosts:\n    - x\n" becomes "    Hosts:\n      - x\n", and
                         // nothing is added behind the last newline.
                         if (i == 0 || etcd_section[i - 1] == '\n') nested += "  ";
                         nested += etcd_section[i];
                       }
                       return nested;
                     }());
        return std::make_unique<ChildProcess>(testsupport::BuildPath("cmd/action/api/action-api"),
                                              std::vector<std::string>{"-f", cfg});
      },
      "Starting server at");
  ASSERT_TRUE(api.process && !api.process->exited())
      << (api.process ? api.process->Stdout() + api.process->Stderr() : "");

  const std::string action =
      "{\"id\":\"sec-1\",\"subjectId\":\"u\",\"subjectName\":\"n\",\"subjectDescription\":\"\","
      "\"subjectType\":\"user\",\"subjectAction\":\"login\",\"objectId\":\"o\","
      "\"objectName\":\"\",\"objectDescription\":\"\",\"ip\":\"10.1.2.3\",\"requestUrl\":\"/\","
      "\"executeDate\":\"2024\",\"data\":\"\"}";
  // Order counts: the add comes first, so the later lookups have a row to find, and its answer is
  // the one compared in full.
  const struct {
    std::string method, target, body;
  } requests[] = {
      {"POST", "/add-actions", action},
      {"POST", "/add-actions", action},  // a retry
      {"POST", "/update-actions", action},
      {"GET", "/get-actions-by-ip", "{\"ip\":\"10.1.2.3\"}"},
      {"POST", "/get-actions-by-conditions", "{\"conditions\":\"id = 'sec-1'\"}"},
      {"POST", "/get-actions-by-conditions", "{\"conditions\":\"id = \"}"},  // does not parse
      {"GET", "/get-actions", "{\"id\":\"sec-1\"}"},
      {"GET", "/get-actions-by-subjectName", "{\"subjectName\":\"n\"}"},
      {"GET", "/get-actions-by-subjectType", "{\"subjectType\":\"user\"}"},
      {"GET", "/from/me", ""},
      {"POST", "/add-actions", "{not json"},
      {"GET", "/no-such-route", ""},
  };
  // By reference, since the loop below tells the first request by its address; a copy would never
  // match.
  for (const auto& r : requests) {
    auto answer = testsupport::Fetch(
        api.port, testsupport::BuildRequest(r.method, r.target,
                                            {{"Content-Type", "application/json"}}, r.body));
    // Only that an answer came is checked here, since several requests are meant to fail.
    EXPECT_TRUE(answer.has_value()) << r.method << " " << r.target;
    if (answer && &r == &requests[0]) {
      // The whole chain works with every secret in place.
      EXPECT_EQ(answer->body, "{\"success\":true,\"code\":200,\"msg\":\"OK\",\"data\":{}}");
    }
  }
  // A failure of the action service's side: it goes away, the API says so.
  rpc.process->Signal(SIGTERM);
  // Waited for, so that the next request surely finds action-rpc gone.
  ASSERT_TRUE(rpc.process->WaitExit(10s));
  // The result is dropped on purpose: what matters is what the API writes while it handles the
  // failure.
  testsupport::Fetch(api.port, testsupport::BuildRequest("GET", "/get-actions-by-ip",
                                                         {{"Content-Type", "application/json"}},
                                                         "{\"ip\":\"10.1.2.3\"}"));
  api.process->Signal(SIGTERM);
  // Both services have ended before their output is read, so no late record escapes the search.
  ASSERT_TRUE(api.process->WaitExit(10s));

  const std::string written =
      rpc.process->Stdout() + rpc.process->Stderr() + api.process->Stdout() + api.process->Stderr();
  // The run did write records at debug level: the search has something to search.
  EXPECT_NE(written.find("sec-1"), std::string::npos);
  // The secrets are plain letters and digits, which JSON, YAML and URL escaping leave as they are,
  // so a search for the bare text also finds them inside quoted or escaped records.
  for (const std::string& secret : {kDbPassword, kAccessSecret, kEtcdPassword, kToken}) {
    EXPECT_EQ(written.find(secret), std::string::npos) << secret;
  }
  // A removal that fails is ignored rather than thrown, and does not fail the test.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
