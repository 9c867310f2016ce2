// The listing endpoint through real HTTP requests: the built service reads
// a real MariaDB server that this binary starts, with the schema file of
// deployments. Log records go to files, so standard output holds only the
// start line and the plain prints, compared byte for byte.
#include <gtest/gtest.h>
#include <mysql.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result/listAnswer.h"
#include "tests/cmd/action/api/api_service.h"
#include "tests/support/http_client.h"
#include "tests/support/mariadb.h"
#include "tests/support/mariadb_gtest.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;

const ::testing::Environment* const kSharedServer =
    ::testing::AddGlobalTestEnvironment(new testsupport::SharedMariaDbEnvironment);

testsupport::MariaDb& Db() { return testsupport::SharedMariaDb(ACTION_SCHEMA_FILE); }

void Admin(const std::string& sql, std::vector<std::string>* rows = nullptr) {
  std::string error;
  ASSERT_TRUE(Db().Admin("USE action; " + sql, rows, &error)) << error;
}

const char kEnvelopeType[] = "application/json; charset=utf-8";
const std::string kFallback =
    "{\"success\":false,\"code\":500,\"msg\":\"服务器开小差啦，稍后再来试一试\",\"data\":null}";

std::string Success(const std::string& data) {
  return "{\"success\":true,\"code\":200,\"msg\":\"OK\",\"data\":" + data + "}";
}

// One action as the API writes it: keys in the API's order, ip after
// objectDescription, data always empty.
std::string Written(const std::vector<std::string>& v) {
  static const char* const kKeys[] = {"id",
                                      "subjectId",
                                      "subjectName",
                                      "subjectDescription",
                                      "subjectType",
                                      "subjectAction",
                                      "objectId",
                                      "objectName",
                                      "objectDescription",
                                      "ip",
                                      "requestUrl",
                                      "executeDate"};
  std::string out = "{";
  for (size_t i = 0; i < 12; ++i) out += "\"" + std::string(kKeys[i]) + "\":\"" + v[i] + "\",";
  return out + "\"data\":\"\"}";
}

std::string Listed(const std::vector<std::string>& actions) {
  std::string list;
  for (const std::string& a : actions) list += (list.empty() ? "" : ",") + a;
  return Success("{\"actions\":[" + list + "],\"total\":" + std::to_string(actions.size()) + "}");
}

// The rows of the table, in key order, and as the API writes them.
const std::string kSeed =
    "INSERT INTO action (id, subject_id, subject_name, subject_description, subject_type, ip, "
    "subject_action, object_id, object_name, object_description, request_url, execute_date, "
    "data) VALUES "
    "('a1', 's1', 'alice', NULL, 'user', '10.0.0.1', 'login', 'o1', 'door', NULL, '/a', "
    "'2023-06-30 23:59:59', 'payload'),"
    "('a2', 's2', NULL, 'd2', 'service', '10.0.0.2', 'logout', 'o2', NULL, 'od2', NULL, NULL, "
    "NULL),"
    "('a3', 's3', 'carol', 'd3', 'user', '10.0.0.1', 'login', 'o3', 'gate', 'od3', '/c', "
    "'2024-01-01 00:00:00', NULL)";
const std::string kA1 = Written({"a1", "s1", "alice", "", "user", "login", "o1", "door", "",
                                 "10.0.0.1", "/a", "2023-06-30 23:59:59"});
const std::string kA2 =
    Written({"a2", "s2", "", "d2", "service", "logout", "o2", "", "od2", "10.0.0.2", "", ""});
const std::string kA3 = Written({"a3", "s3", "carol", "d3", "user", "login", "o3", "gate", "od3",
                                 "10.0.0.1", "/c", "2024-01-01 00:00:00"});

using api_test::Exchange;

class Service : public api_test::ApiService {
 public:
  explicit Service(const std::string& data_source)
      : ApiService("listing", [&](const std::string& dir, int port) {
          // A long time-out, so that only the client going away can end a
          // statement that waits.
          return "Name: action-api\nHost: 127.0.0.1\nPort: " + std::to_string(port) +
                 "\nTimeout: 60000\nLog:\n  Mode: file\n  Path: " + dir +
                 "/logs\nMysql:\n  DataSource: '" + data_source +
                 "'\nCacheRedis: []\nAuth:\n  AccessSecret: s\n  AccessExpire: 1\n"
                 "  VornTokenExpire: 1\nActionRpc:\n  Target: 127.0.0.1:1\n"
                 "  NonBlock: true\n";
        }) {}

  // The prints since `mark`, complete once they end with `ending`.
  std::string PrintedSince(size_t mark, const std::string& ending) const {
    return ApiService::PrintedSince(mark,
                                    [&](const std::string& s) { return EndsWith(s, ending); });
  }
  // A GET of /get-actions with `body` (none when absent); the prints are
  // complete once the count line that ends them is there.
  std::optional<Exchange> List(const std::optional<std::string>& body,
                               const std::string& ending) const {
    std::map<std::string, std::string> headers;
    if (body) headers["Content-Type"] = "application/json";
    return Send("GET", "/get-actions", headers, body,
                [&](const std::string& s) { return EndsWith(s, ending); });
  }

 private:
  static bool EndsWith(const std::string& s, const std::string& ending) {
    return s.size() >= ending.size() &&
           s.compare(s.size() - ending.size(), ending.size(), ending) == 0;
  }
};

class ListingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Admin("DELETE FROM action; " + kSeed);
    service_ = new Service(Db().DataSource("?charset=utf8mb4&parseTime=true"));
    ASSERT_TRUE(service_->running()) << service_->Stderr();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  static inline Service* service_ = nullptr;
};

TEST_F(ListingTest, AnswersAndPrints) {
  struct Row {
    std::string name;
    std::optional<std::string> body;
    std::string answer;
    std::string printed;
  };
  const std::string any = "{ true}\n{ true}\n";
  const std::vector<Row> rows = {
      {"no body lists every row; NULL columns and data written empty", std::nullopt,
       Listed({kA1, kA2, kA3}), any + "<nil>\n3\n3\n"},
      {"empty object", "{}", Listed({kA1, kA2, kA3}), any + "<nil>\n3\n3\n"},
      {"ip", "{\"ip\":\"10.0.0.1\"}", Listed({kA1, kA3}), any + "<nil>\n2\n2\n"},
      {"subject type and date shown", "{\"subjectType\":\"user\",\"executeDate\":\"2023-12-31\"}",
       Listed({kA1}), "{user true}\n{2023-12-31 true}\n<nil>\n1\n1\n"},
      {"request data has no effect", "{\"ip\":\"10.0.0.2\",\"data\":\"x\"}", Listed({kA2}),
       any + "<nil>\n1\n1\n"},
      {"no match", "{\"subjectName\":\"nobody\"}", Success("{\"actions\":[],\"total\":0}"),
       any + "<nil>\n0\n0\n"},
      {"percent is literal", "{\"subjectName\":\"%\"}", Success("{\"actions\":[],\"total\":0}"),
       any + "<nil>\n0\n0\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = service_->List(row.body, row.printed);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->http.status, 200);
    EXPECT_EQ(r->http.header("Content-Type"), kEnvelopeType);
    EXPECT_EQ(r->http.body, row.answer);
    EXPECT_EQ(r->printed, row.printed);
  }
}

// A NULL in a text column fails the whole listing: code 500, the count line
// 0 after the store's own lines.
TEST_F(ListingTest, UnreadableRowGivesTheFallback) {
  Admin("INSERT INTO action (id, subject_id, object_id) VALUES ('z9', 's', NULL)");
  auto r = service_->List(std::nullopt, "\n0\n");
  Admin("DELETE FROM action WHERE id = 'z9'");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->http.body, kFallback);
  EXPECT_EQ(
      r->printed.rfind("{ true}\n{ true}\nsql: Scan error on column index 7, name \"object_id\": "
                       "converting NULL to string is unsupported\n",
                       0),
      0u)
      << r->printed;
  EXPECT_EQ(r->printed.substr(r->printed.size() - 3), "\n0\n") << r->printed;
}

TEST(ListingFailure, UnreachableDatabaseGivesTheFallback) {
  const std::string ds = Db().user() +
                         ":wrong-secret@tcp(127.0.0.1:" + std::to_string(Db().port()) +
                         ")/action?charset=utf8mb4";
  Service s(ds);
  ASSERT_TRUE(s.running()) << s.Stderr();
  auto r = s.List("{\"ip\":\"10.0.0.1\"}", "\n0\n0\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->http.status, 200);
  EXPECT_EQ(r->http.body, kFallback);
  EXPECT_EQ(r->printed.rfind("{ true}\n{ true}\nError 1045 (28000): Access denied", 0), 0u)
      << r->printed;
  EXPECT_EQ(r->printed.substr(r->printed.size() - 5), "\n0\n0\n") << r->printed;
}

// The listing statements the server is running (waiting included).
int Running() {
  std::vector<std::string> rows;
  Admin(
      "SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE '%from `action` where "
      "if (%' AND info NOT LIKE '%processlist%'",
      &rows);
  return rows.empty() ? -1 : std::stoi(rows[0]);
}

// A client that goes away while its listing waits on the server: the
// statement is stopped there, not left to run.
TEST_F(ListingTest, ClientGoingAwayStopsTheStatement) {
  // A table lock held on a connection of its own keeps the listing waiting.
  MYSQL* locker = mysql_init(nullptr);
  ASSERT_NE(
      mysql_real_connect(locker, "localhost", "root", "", "action", 0, Db().socket().c_str(), 0),
      nullptr)
      << mysql_error(locker);
  ASSERT_EQ(mysql_query(locker, "LOCK TABLES action WRITE"), 0) << mysql_error(locker);

  const size_t mark = service_->Mark();
  {
    testsupport::HttpConnection client(service_->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(testsupport::BuildRequest("GET", "/get-actions")));
    ASSERT_TRUE(testsupport::WaitUntil([] { return Running() == 1; }, 10s))
        << "the listing never reached the server";
  }  // the client closes its socket
  const bool stopped = testsupport::WaitUntil([] { return Running() == 0; }, 10s);
  const std::string printed = service_->PrintedSince(mark, "\n0\n0\n");

  mysql_query(locker, "UNLOCK TABLES");
  mysql_close(locker);
  EXPECT_TRUE(stopped) << "the statement still runs on the server";
  EXPECT_EQ(printed, "{ true}\n{ true}\ncontext canceled\n0\n0\n");

  // The service goes on serving listings.
  auto r = service_->List(std::nullopt, "<nil>\n3\n3\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->http.body, Listed({kA1, kA2, kA3}));
}


// kBulkRows more rows, about 470 bytes each as written, listed before
// the seed rows (their keys sort first).
constexpr int kBulkRows = 20000;
void AddBulkRows() {
  Admin(
      "INSERT INTO action (id, subject_id, subject_name, subject_description, subject_type, ip, "
      "subject_action, object_id, object_name, object_description, request_url, execute_date, "
      "data) SELECT CONCAT('L', LPAD(n, 5, '0')), CONCAT('s', n), 'bulk', REPEAT('d', 200), "
      "'user', '10.9.0.1', 'login', CONCAT('o', n), 'thing', NULL, '/bulk', '2024-02-02 "
      "00:00:00', NULL FROM (SELECT seq AS n FROM seq_1_to_" +
      std::to_string(kBulkRows) + ") AS t");
}
std::vector<std::string> BulkWritten() {
  std::vector<std::string> out;
  for (int n = 1; n <= kBulkRows; ++n) {
    std::string id = std::to_string(n);
    id = "L" + std::string(5 - id.size(), '0') + id;
    out.push_back(Written({id, "s" + std::to_string(n), "bulk", std::string(200, 'd'), "user",
                           "login", "o" + std::to_string(n), "thing", "", "10.9.0.1", "/bulk",
                           "2024-02-02 00:00:00"}));
  }
  out.insert(out.end(), {kA1, kA2, kA3});
  return out;
}

// A listing far larger than the connection's buffer goes out in chunks as
// its rows arrive, with the same bytes as one written whole; only a few
// such run at once: one more is refused at once with a bodiless 503, while
// small listings go on; once the large ones end, large listings pass again.
TEST_F(ListingTest, LargeListingsAreStreamedAndBounded) {
  AddBulkRows();
  // The other tests of the suite see the seed rows alone, however this ends.
  struct Cleanup {
    ~Cleanup() { Admin("DELETE FROM action WHERE id LIKE 'L%'"); }
  } cleanup;
  const std::string all = Listed(BulkWritten());
  const std::string total = std::to_string(kBulkRows + 3);
  const std::string any = "{ true}\n{ true}\n";
  {
    auto r = service_->List(std::nullopt, "<nil>\n" + total + "\n" + total + "\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->http.status, 200);
    EXPECT_EQ(r->http.header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(r->http.has_header("Content-Length"));
    EXPECT_EQ(r->http.header("Content-Type"), kEnvelopeType);
    EXPECT_TRUE(r->http.body == all) << "the streamed listing differs; " << r->http.body.size()
                                     << " bytes against " << all.size();
    EXPECT_EQ(r->printed, any + "<nil>\n" + total + "\n" + total + "\n");
  }

  // Clients that ask for the whole table and never read hold their listings
  // (and statements) open once the socket buffers are full.
  std::vector<std::unique_ptr<testsupport::HttpConnection>> stalled;
  for (int i = 0; i < result::kMaxStreamedAnswers; ++i) {
    stalled.push_back(std::make_unique<testsupport::HttpConnection>(service_->port(), 4096));
    ASSERT_TRUE(stalled.back()->connected());
    ASSERT_TRUE(stalled.back()->Send(testsupport::BuildRequest("GET", "/get-actions")));
  }
  ASSERT_TRUE(
      testsupport::WaitUntil([] { return Running() == result::kMaxStreamedAnswers; }, 20s))
      << "the stalled listings did not all hold their statements: " << Running();
  const auto start = std::chrono::steady_clock::now();
  auto refused = testsupport::Fetch(service_->port(), testsupport::BuildRequest("GET", "/get-actions"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto small = service_->List("{\"ip\":\"10.0.0.1\"}", "<nil>\n2\n2\n");
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->http.body, Listed({kA1, kA3}));

  stalled.clear();
  EXPECT_TRUE(testsupport::WaitUntil([] { return Running() == 0; }, 20s))
      << "the statements of the clients that left still run";
  auto again = service_->List(std::nullopt, "<nil>\n" + total + "\n" + total + "\n");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->http.status, 200);
  EXPECT_TRUE(again->http.body == all);
}

}  // namespace
