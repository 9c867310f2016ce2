// The action table model against a real MariaDB server started for this
// binary, with the schema file the service's deployments use.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/action_model.h"
#include "platform/http/testing/async.h"
#include "platform/sql/conn.h"
#include "platform/sql/dsn.h"
#include "tests/support/console_capture.h"
#include "tests/support/mariadb.h"
#include "tests/support/mariadb_gtest.h"

namespace model {
namespace {

using namespace std::chrono_literals;
using platform::http::testing::RunAsync;
using platform::sql::SqlConn;

// Runs the action model's statements on a live MariaDB and checks the rows, the errors and the
// console output they produce. Admin prepares and inspects the table without going through the
// model, while Conn builds a connection object for a test from a numbered data source. Model calls
// run inside RunAsync, and the test examines the result it hands back. The tests work on one
// shared table, so a test removes its own leftovers first, and the Listing suite empties the table
// and loads five fixed rows. The environment has to be registered before the tests start, which
// static initialisation ensures; GoogleTest owns the object.
const ::testing::Environment* const kSharedServer =
    ::testing::AddGlobalTestEnvironment(new testsupport::SharedMariaDbEnvironment);

testsupport::MariaDb& Db() { return testsupport::SharedMariaDb(ACTION_SCHEMA_FILE); }

// Returns one string per result row with the columns separated by tabs, so three columns read as
// "0\t1\t1". A failed statement is recorded with EXPECT, which lets the caller go on with whatever
// rows were collected.
std::vector<std::string> Admin(const std::string& sql) {
  std::vector<std::string> rows;
  std::string error;
  // The database is selected in the same call as the statement, so no call depends on what an
  // earlier one selected.
  EXPECT_TRUE(Db().Admin("USE action; " + sql, &rows, &error)) << error;
  return rows;
}

// Each test its own data source text, so its own pool and breaker: the texts
// differ in a session variable that nothing here depends on.
std::shared_ptr<SqlConn> Conn(int n) {
  // The number ends up in wait_timeout: Conn(1) asks for 28801 and Conn(2) for 28802. Using a
  // number twice would give two tests the same text, and with it the same breaker counts.
  const std::string text =
      Db().DataSource("?charset=utf8mb4&parseTime=true&wait_timeout=" + std::to_string(28800 + n));
  return std::make_shared<SqlConn>(text, platform::sql::ParseDataSource(text));
}

// The second member is the valid flag. V("") is therefore a present but empty text, which the
// model treats differently from kNull.
NullableText V(const std::string& s) { return {s, true}; }
const NullableText kNull{};

// Fills the twelve members by position, so reordering the members of Action would move values
// between fields of the same type without a compile error. Only the three plain texts depend on
// the argument: Row("ro-1") carries "ro-1", "sid-ro-1" and "oid-ro-1".
Action Row(const std::string& id) {
  return {id,         "sid-" + id, V("name"),  V("desc"),  V("user"),   V("10.9.9.9"),
          V("login"), "oid-" + id, V("oname"), V("odesc"), V("/u?q=1"), V("2024-01-01 00:00:00")};
}

// A filter in which every nullable field is valid and empty: what the
// listing endpoint sends for a request without members.
Action Any() {
  Action f;
  // Walking the column table instead of naming fields means a nullable column added to that table
  // is covered here too.
  for (const ActionColumn& c : actionFieldColumns()) {
    // get_if gives null for columns whose member is a plain text; those keep their default. The
    // first star reads the member pointer out of the variant, the second applies it to f.
    if (auto* n = std::get_if<NullableText Action::*>(&c.member)) f.** n = V("");
  }
  return f;
}

// Takes one row through insert, both lookups, update and delete, and then looks it up again. The
// steps build on each other, so their order matters.
TEST(ActionModel, RowOperations) {
  Admin("DELETE FROM action WHERE id LIKE 'ro-%'");
  auto conn = Conn(1);
  auto m = NewActionModel(conn);
  EXPECT_EQ(m->tableName(), "`action`");
  ActionModel& model = *m;
  const auto bg = platform::Context::Background();

  Action row = Row("ro-1");
  row.ObjectDescription = kNull;
  row.SubjectId = "";  // an empty text stays an empty text, never NULL
  auto ins = RunAsync([&] { return model.Insert(bg, row); });
  ASSERT_TRUE(ins.ok()) << ins.error().Text();
  EXPECT_EQ(ins->RowsAffected, 1);
  // Asked through Admin so that the NULL flags come straight from the server and not from the
  // model's own reading. The answer means subject_id is not NULL, while object_description and the
  // data column, which Action has no member for, are.
  EXPECT_EQ(Admin("SELECT subject_id IS NULL, object_description IS NULL, data IS NULL FROM "
                  "action WHERE id = 'ro-1'"),
            std::vector<std::string>{"0\t1\t1"});

  for (bool by_id : {false, true}) {
    auto got =
        RunAsync([&] { return by_id ? model.FindOneById(bg, "ro-1") : model.FindOne(bg, "ro-1"); });
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, row) << (by_id ? "FindOneById" : "FindOne");
  }

  // Every column but id is overwritten, NULL where the value is not valid.
  Action changed = Row("ro-1");
  changed.SubjectName = kNull;
  // A quote and a newline in the value check that it is stored as data and comes back unchanged.
  changed.Ip = V("O'Brien\n");
  // The T and the Z have to survive, because the comparison below is with the very text that was
  // sent.
  changed.ExecuteDate = V("2024-06-30T10:00:00Z");
  // Update and Delete return an error that converts to true when set, so EXPECT_FALSE here means
  // success.
  EXPECT_FALSE(RunAsync([&] { return model.Update(bg, changed); }));
  auto got = RunAsync([&] { return model.FindOne(bg, "ro-1"); });
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, changed);

  // No matching row is no error for Update and Delete.
  EXPECT_FALSE(RunAsync([&] { return model.Update(bg, Row("ro-none")); }));
  EXPECT_FALSE(RunAsync([&] { return model.Delete(bg, "ro-none"); }));
  // Confirms that updating an unknown id did not create the row.
  EXPECT_TRUE(Admin("SELECT id FROM action WHERE id = 'ro-none'").empty());

  EXPECT_FALSE(RunAsync([&] { return model.Delete(bg, "ro-1"); }));
  std::string records;
  {
    testsupport::ConsoleCapture out;
    for (bool by_id : {false, true}) {
      auto none = RunAsync(
          [&] { return by_id ? model.FindOneById(bg, "ro-1") : model.FindOne(bg, "ro-1"); });
      ASSERT_FALSE(none.ok());
      // The text alone would also accept another error with the same wording, so the node is
      // compared with that of ErrRowNotFound as well.
      EXPECT_EQ(none.error().node(), ErrRowNotFound.node()) << none.error().Text();
      EXPECT_EQ(none.error().Text(), "sql: no rows in result set");
    }
    // The lookup's own statement text is awaited before the copy is taken; the check below for the
    // absence of "stmt: " would pass trivially on output that had not arrived yet.
    out.WaitFor("limit 1");
    records = out.Text();
  }
  EXPECT_EQ(records.find("stmt: "), std::string::npos) << records;
  // Equal counts mean that the two lookups without a row were not held against the connection
  // either.
  EXPECT_EQ(conn->breaker().Counts().accepted, conn->breaker().Counts().total);
}

// A duplicate key is the caller's mistake and no sign of an unhealthy server. If the breaker
// counted the 30 failures, it could start refusing the 30 reads that follow.
TEST(ActionModel, DuplicateInsertDoesNotOpenTheBreaker) {
  Admin("DELETE FROM action WHERE id = 'dup-1'");
  auto conn = Conn(2);
  auto model = NewActionModel(conn);
  const auto bg = platform::Context::Background();
  ASSERT_TRUE(RunAsync([&] { return model->Insert(bg, Row("dup-1")); }).ok());
  for (int i = 0; i < 30; ++i) {
    auto r = RunAsync([&] { return model->Insert(bg, Row("dup-1")); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(platform::sql::MysqlErrorNumber(r.error()), platform::sql::kErDupEntry)
        << r.error().Text();
  }
  // A burst after the duplicates is served, none refused.
  for (int i = 0; i < 30; ++i) {
    auto r = RunAsync([&] { return model->FindOne(bg, "dup-1"); });
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  EXPECT_EQ(conn->breaker().Counts().accepted, conn->breaker().Counts().total);
}

// ObjectId is a plain text with no way to express NULL, so a stored NULL fails the read instead of
// turning into an empty text. The single lookup, the lookup by address and the filtered listing
// must report it in the same words.
TEST(ActionModel, NullInATextColumnFailsTheRead) {
  Admin("DELETE FROM action WHERE id LIKE 'nul-%'");
  // Inserted through Admin because an Action cannot carry a NULL object id. The address belongs to
  // this row alone, so the two list queries meet just this row.
  Admin(
      "INSERT INTO action (id, subject_id, object_id, ip) VALUES ('nul-1', 's', NULL, "
      "'10.77.0.1')");
  auto model = NewActionModel(Conn(3));
  const auto bg = platform::Context::Background();
  // Column indexes count from 0 in the order of the select list, where object_id is the eighth
  // column and so has index 7.
  const std::string scan =
      "sql: Scan error on column index 7, name \"object_id\": converting NULL to string is "
      "unsupported";
  auto one = RunAsync([&] { return model->FindOne(bg, "nul-1"); });
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().Text(), scan);
  auto by_ip = RunAsync([&] { return model->GetActionsByIp(bg, "10.77.0.1"); });
  ASSERT_FALSE(by_ip.ok());
  EXPECT_EQ(by_ip.error().Text(), scan);
  Action filter = Any();
  filter.Ip = V("10.77.0.1");
  auto listed = RunAsync([&] { return model->GetActions(bg, filter); });
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().Text(), scan);
  Admin("DELETE FROM action WHERE id LIKE 'nul-%'");
}

// Sorted because the listing statement has no order by, which leaves the row order to the server.
std::vector<std::string> Ids(const std::vector<Action>& rows) {
  std::vector<std::string> ids;
  for (const Action& r : rows) ids.push_back(r.Id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

class Listing : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, which is enough because the tests below only
  // read the rows.
  static void SetUpTestSuite() {
    Admin("DELETE FROM action");
    // The rows are chosen to tell near misses apart. a1 and a5 share an address, a4 has an empty
    // one and a3 a NULL one. a4's name 100%_x, taken as a LIKE pattern, would also match a5's
    // 1000x. a2's date lies one second after a1's, and a5 has none.
    Admin(
        "INSERT INTO action (id, subject_id, subject_name, subject_type, ip, subject_action, "
        "object_id, object_name, request_url, execute_date, data) VALUES "
        "('a1', 's1', 'alice', 'user', '10.0.0.1', 'login', 'o1', 'door', '/a', "
        "'2023-06-30 23:59:59', 'payload'),"
        "('a2', 's2', 'bob', 'user', '10.0.0.2', 'logout', 'o2', 'door', '/b', "
        "'2023-07-01 00:00:00', NULL),"
        "('a3', 's3', NULL, 'service', NULL, 'login', 'o3', NULL, NULL, '2023-06-01 00:00:00', "
        "NULL),"
        "('a4', 's4', '100%_x', 'user', '', 'login', 'o4', 'door', '/d', '2024-01-01 00:00:00', "
        "NULL),"
        "('a5', 's5', '1000x', 'user', '10.0.0.1', 'login', 'o5', 'window', '/e', NULL, NULL)");
  }
};

TEST_F(Listing, FiltersTable) {
  auto model = NewActionModel(Conn(4));
  struct Case {
    std::string name;
    Action filter;
    std::vector<std::string> want;
  };
  // Starts from a filter that excludes nothing and sets one member, passed as a member pointer.
  // The nullable and the plain text members have different types, hence the second helper below.
  auto with = [](auto member, NullableText v) {
    Action f = Any();
    f.*member = std::move(v);
    return f;
  };
  auto text = [](auto member, std::string v) {
    Action f = Any();
    f.*member = std::move(v);
    return f;
  };
  Action two = Any();
  two.SubjectType = V("user");
  two.ObjectName = V("door");
  // a1 satisfies the name condition, yet is not listed: with a NULL filter value the object name
  // condition evaluates to NULL, which a where clause does not accept as true.
  Action half_null = Any();
  half_null.SubjectName = V("alice");
  half_null.ObjectName = kNull;
  const std::vector<Case> cases = {
      {"every field empty lists every row", Any(), {"a1", "a2", "a3", "a4", "a5"}},
      {"ip only: exact rows, NULL ip never", with(&Action::Ip, V("10.0.0.1")), {"a1", "a5"}},
      {"id", text(&Action::Id, "a2"), {"a2"}},
      {"subject id", text(&Action::SubjectId, "s3"), {"a3"}},
      {"object id", text(&Action::ObjectId, "o4"), {"a4"}},
      {"subject name", with(&Action::SubjectName, V("bob")), {"a2"}},
      {"subject action", with(&Action::SubjectAction, V("logout")), {"a2"}},
      {"request url", with(&Action::RequestUrl, V("/e")), {"a5"}},
      {"conditions joined by and", two, {"a1", "a2", "a4"}},
      {"a NULL filter field matches nothing at all", half_null, {}},
      {"execute date includes the moment itself",
       with(&Action::ExecuteDate, V("2023-06-30 23:59:59")),
       {"a1", "a3"}},
      {"percent and underscore are literal", with(&Action::SubjectName, V("100%_x")), {"a4"}},
      {"an underscore alone matches nothing", with(&Action::SubjectName, V("_")), {}},
      {"nothing matches", with(&Action::Ip, V("192.0.2.1")), {}},
  };
  const auto bg = platform::Context::Background();
  for (const Case& c : cases) {
    auto rows = RunAsync([&] { return model->GetActions(bg, c.filter); });
    ASSERT_TRUE(rows.ok()) << c.name << ": " << rows.error().Text();
    EXPECT_EQ(Ids(*rows), c.want) << c.name;
  }
}

// a3 holds six NULLs among its twelve columns, and each must come back as not valid instead of as
// an empty text.
TEST_F(Listing, RowsReadWithTheirNulls) {
  auto model = NewActionModel(Conn(5));
  Action f = Any();
  f.Id = "a3";
  auto rows = RunAsync([&] { return model->GetActions(platform::Context::Background(), f); });
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  const Action want{"a3",       "s3", kNull, kNull, V("service"), kNull,
                    V("login"), "o3", kNull, kNull, kNull,        V("2023-06-01 00:00:00")};
  EXPECT_EQ((*rows)[0], want);
}

// An empty address is a real value here and finds a4, whereas an empty field in a GetActions
// filter switches its condition off. The NULL address of a3 is not found by it, and a percent sign
// is compared literally.
TEST_F(Listing, ByIp) {
  auto model = NewActionModel(Conn(6));
  struct Case {
    std::string ip;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", {"a1", "a5"}}, {"", {"a4"}}, {"192.0.2.1", {}}, {"10.0.0.%", {}}};
  for (const Case& c : cases) {
    auto rows =
        RunAsync([&] { return model->GetActionsByIp(platform::Context::Background(), c.ip); });
    ASSERT_TRUE(rows.ok()) << c.ip << ": " << rows.error().Text();
    EXPECT_EQ(Ids(*rows), c.want) << "ip '" << c.ip << "'";
  }
}

// The log records write "<" as \u003c inside their JSON text.
std::string AsRecorded(std::string s) {
  std::string out;
  // The expected statement holds a single "<", in the date comparison, so this one replacement is
  // enough to match it.
  for (char ch : s) out += ch == '<' ? std::string("\\u003c") : std::string(1, ch);
  return out;
}

TEST_F(Listing, DiagnosticLinesAndStatementRecord) {
  auto model = NewActionModel(Conn(7));
  Action f = Any();
  f.SubjectName = V("alice");
  f.ExecuteDate = V("2023-06-30 23:59:59");
  // The type is the only NULL in this filter, which identifies the first of the two printed lines
  // as the subject type and the second as the execute date.
  Action none = Any();
  none.SubjectType = kNull;
  none.Ip = V("192.0.2.1");
  // Nullable arguments appear as text and flag in braces, plain ones in quotes. The comparison is
  // exact, including the missing blank before one "and" and the blank at the end.
  const std::string logged =
      "sql query: select `id`,`subject_id`,`subject_name`,`subject_description`,`subject_type`,"
      "`ip`,`subject_action`,`object_id`,`object_name`,`object_description`,`request_url`,"
      "`execute_date` from `action` where if ('' = '', true , `id` = '') and if ('' = '', true "
      ", `subject_id` = '') and if ({alice true} = '', true , `subject_name` = {alice true}) and "
      "if ({ true} = '', true , `subject_description` = { true}) and if ({ true} = '', true , "
      "`subject_type` = { true}) and if ({ true} = '', true , `subject_action` = { true}) and if "
      "('' = '', true , `object_id` = '') and if ({ true} = '', true , `object_name` = { true}) "
      "and if ({ true} = '', true , `object_description` = { true}) and if ({ true} = '', true , "
      "`ip` = { true})and if ({ true} = '', true , `request_url` = { true}) and if ({2023-06-30 "
      "23:59:59 true} = '', true , `execute_date` <= {2023-06-30 23:59:59 true}) ";
  std::string text;
  bool seen_first = false, seen_second = false;
  // Declared outside the capture block and filled inside it, so that the checks run after the
  // capture has ended.
  std::optional<platform::Result<std::vector<Action>>> first, second;
  {
    testsupport::ConsoleCapture out;
    first.emplace(RunAsync([&] { return model->GetActions(platform::Context::Background(), f); }));
    // The first query's closing lines, a nil error and the row count 1, must arrive before the
    // second query starts, or the two outputs could mix.
    seen_first = out.WaitFor("<nil>\n1\n");
    second.emplace(
        RunAsync([&] { return model->GetActions(platform::Context::Background(), none); }));
    seen_second = out.WaitFor("<nil>\n0\n");
    text = out.Text();
  }
  ASSERT_TRUE(first->ok()) << first->error().Text();
  EXPECT_EQ(Ids(**first), std::vector<std::string>{"a1"});
  ASSERT_TRUE(second->ok()) << second->error().Text();
  EXPECT_TRUE((*second)->empty());
  EXPECT_TRUE(seen_first && seen_second) << text;
  // Two lines before the statement, two after; the statement's own record
  // falls between them.
  const size_t before = text.find("{ true}\n{2023-06-30 23:59:59 true}\n");
  // The added quote ends the JSON text, so this also shows that nothing follows the statement
  // inside its record.
  const size_t record = text.find(AsRecorded(logged) + "\"");
  const size_t after = text.find("<nil>\n1\n");
  EXPECT_NE(before, std::string::npos) << text;
  EXPECT_NE(record, std::string::npos) << text;
  EXPECT_LT(before, record);
  EXPECT_LT(record, after);
  // The search starts behind the first query's output, so only lines of the second query can
  // match.
  const size_t not_valid = text.find("{ false}\n{ true}\n", after);
  EXPECT_NE(not_valid, std::string::npos) << text;
  EXPECT_LT(not_valid, text.find("<nil>\n0\n")) << text;
}

// Logs in to the running server with a wrong password. The refusal must reach the caller as error
// 1045, be printed with a row count of 0, and leave the password out of the output.
TEST_F(Listing, FailedStatementPrintsItsError) {
  const std::string text =
      "action:wrong-secret@tcp(127.0.0.1:" + std::to_string(Db().port()) + ")/action";
  auto model =
      NewActionModel(std::make_shared<SqlConn>(text, platform::sql::ParseDataSource(text)));
  std::string out_text;
  std::optional<platform::Result<std::vector<Action>>> r;
  bool seen = false;
  {
    testsupport::ConsoleCapture out;
    r.emplace(RunAsync([&] { return model->GetActions(platform::Context::Background(), Any()); }));
    seen = out.WaitFor("Access denied");
    // The error text can show up before the count line, and both are checked below.
    out.WaitFor("\n0\n");
    out_text = out.Text();
  }
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(platform::sql::MysqlErrorNumber(r->error()), 1045u) << r->error().Text();
  EXPECT_TRUE(seen) << out_text;
  EXPECT_NE(out_text.find("{ true}\n{ true}\n"), std::string::npos) << out_text;
  EXPECT_NE(out_text.find(r->error().Text() + "\n0\n"), std::string::npos) << out_text;
  EXPECT_EQ(out_text.find("wrong-secret"), std::string::npos) << out_text;
}

}  // namespace
}  // namespace model
