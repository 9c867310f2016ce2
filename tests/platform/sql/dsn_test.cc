/*
 * Checks how a data source text is turned into a DataSource and written back. Parsing returns a
 * result holding either the filled struct or an error, so the accepting tests go through Parsed
 * and compare fields, while the refusing ones call ParseDataSource directly and compare the
 * message. The tables put defaults, separators inside values and range limits side by side. The
 * last test sends a struct through FormatDataSource and the parser again, which ties the two
 * functions to the same escaping rules. No server is needed, and the tests share no state.
 */
#include "platform/sql/dsn.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using platform::sql::DataSource;
using platform::sql::FormatDataSource;
using platform::sql::ParseDataSource;

// A refused text is recorded as a non-fatal failure and yields a default DataSource, so the
// calling test carries on and never dereferences a failed result.
DataSource Parsed(const std::string& text) {
  auto r = ParseDataSource(text);
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().Text();
  return r.ok() ? *r : DataSource();
}

// Shows where the text is split and what fills the gaps. In "u:p@ss:w@rd@tcp(db.local:3307)/x" the
// first ":" ends the user and the last "@" before the network ends the password, giving
// "p@ss:w@rd". A "/" or "?" inside the password does not start the database name or the
// parameters.
TEST(DataSourceText, UserPasswordAndAddress) {
  struct Case {
    std::string text, user, password, net, address, database;
  };
  const Case cases[] = {
      {"root:pw@tcp(127.0.0.1:3306)/actions", "root", "pw", "tcp", "127.0.0.1:3306", "actions"},
      {"u:p@ss:w@rd@tcp(db.local:3307)/x", "u", "p@ss:w@rd", "tcp", "db.local:3307", "x"},
      {"u:a/b?c@tcp(h)/x", "u", "a/b?c", "tcp", "h:3306", "x"},
      {"u@/x", "u", "", "tcp", "127.0.0.1:3306", "x"},
      {":only@/x", "", "only", "tcp", "127.0.0.1:3306", "x"},
      {"/x", "", "", "tcp", "127.0.0.1:3306", "x"},
      {"/", "", "", "tcp", "127.0.0.1:3306", ""},
      {"tcp/x", "", "", "tcp", "127.0.0.1:3306", "x"},
      {"u:p@tcp([::1]:3306)/x", "u", "p", "tcp", "[::1]:3306", "x"},
      {"u:p@tcp([::1])/x", "u", "p", "tcp", "[::1]:3306", "x"},
      {"u:p@unix(/run/mysqld/mysqld.sock)/x", "u", "p", "unix", "/run/mysqld/mysqld.sock", "x"},
      {"u:p@unix/x", "u", "p", "unix", "/tmp/mysql.sock", "x"},
      {"u:p@tcp(h:1)/a%2Fb%3F", "u", "p", "tcp", "h:1", "a/b?"},
  };
  for (const Case& c : cases) {
    DataSource d = Parsed(c.text);
    EXPECT_EQ(d.user, c.user) << c.text;
    EXPECT_EQ(d.password, c.password) << c.text;
    EXPECT_EQ(d.net, c.net) << c.text;
    EXPECT_EQ(d.address, c.address) << c.text;
    EXPECT_EQ(d.database, c.database) << c.text;
  }
}

TEST(DataSourceText, StoredParameters) {
  // Durations are stored as whole milliseconds: 1m30s is 60000 + 30000 = 90000, and 1500us is 1.5
  // ms, which becomes 2. Booleans may be written as words or as 1.
  DataSource d = Parsed(
      "u:p@tcp(h:1)/db?charset=utf8mb4&collation=utf8mb4_bin&loc=Europe%2FBerlin&parseTime=true&"
      "clientFoundRows=1&timeout=5s&readTimeout=1m30s&writeTimeout=1500us&tls=skip-verify&"
      "allowNativePasswords=false&maxAllowedPacket=0");
  EXPECT_EQ(d.charset, "utf8mb4");
  EXPECT_EQ(d.collation, "utf8mb4_bin");
  EXPECT_EQ(d.loc, "Europe/Berlin");
  EXPECT_TRUE(d.parseTime);
  EXPECT_TRUE(d.clientFoundRows);
  EXPECT_EQ(d.timeout, 5000);
  EXPECT_EQ(d.readTimeout, 90000);
  EXPECT_EQ(d.writeTimeout, 2);  // rounded up, never down to "no limit"
  EXPECT_EQ(d.tls, "skip-verify");
  EXPECT_FALSE(d.allowNativePasswords);
  // Zero is the lowest accepted packet size; -1 is refused in the table of errors below.
  EXPECT_EQ(d.maxAllowedPacket, 0);

  DataSource example = Parsed("root:secret@tcp(127.0.0.1:3306)/db?charset=utf8mb4&parseTime=true");
  EXPECT_EQ(example.charset, "utf8mb4");
  EXPECT_TRUE(example.parseTime);
  EXPECT_TRUE(example.sessionVariables.empty());
}

// Parameters with a single supported value are accepted when they state that value, and "0" counts
// as false. They must not end up among the session variables, which take the names that are not
// known settings.
TEST(DataSourceText, FixedParametersAtTheirDefaultAndSessionVariables) {
  DataSource d = Parsed(
      "/db?allowAllFiles=false&multiStatements=0&interpolateParams=false&"
      "allowCleartextPasswords=false&allowFallbackToPlaintext=false&allowOldPasswords=false&"
      "checkConnLiveness=true&columnsWithAlias=false&rejectReadOnly=false&"
      "sql_mode=%27ANSI_QUOTES%27&autocommit=1&time_zone=a+b");
  // Comparing the whole vector also fixes the order, which is that of the text. Values arrive
  // decoded: %27 is a quote and "+" is a space.
  EXPECT_EQ(d.sessionVariables,
            (std::vector<std::pair<std::string, std::string>>{
                {"sql_mode", "'ANSI_QUOTES'"}, {"autocommit", "1"}, {"time_zone", "a b"}}));
}

// Messages are compared in full, so rewording one in the parser means changing it here too.
TEST(DataSourceText, RefusedWithTheReason) {
  struct Case {
    std::string text, error;
  };
  const std::string p = "invalid data source: ";
  // Near misses matter most here. "parsetime" is a plain identifier and would otherwise pass as a
  // session variable, leaving parseTime silently unset. Ports 0 and 65536 sit just outside the
  // range on either side. Parameter names are quoted as written, so "a%3Db" stays undecoded,
  // whereas the refused loc value is shown decoded as "../etc".
  const Case cases[] = {
      {"u:p@tcp(h)", p + "no \"/\" before the database name"},
      {"u:p@udp(h)/x", p + "unknown network before the address (\"tcp\" or \"unix\"); a \"/\" "
                           "in a parameter value must be written %2F"},
      {"u:p@tcp(h)x/x", p + "the address in parentheses must end right before the database \"/\""},
      {"u:p@tcp(h(1))/x", p + "the address in parentheses holds another parenthesis"},
      {"u:p@tcp(::1)/x", p + "the tcp address has an IPv6 address without brackets ([::1]:3306)"},
      {"u:p@tcp(h:0)/x", p + "the tcp address has a port that is not a number from 1 to 65535"},
      {"u:p@tcp(h:65536)/x", p + "the tcp address has a port that is not a number from 1 to 65535"},
      {"u:p@tcp(:3306)/x", p + "the tcp address has no host"},
      {"/x?allowAllFiles=true",
       p + "parameter \"allowAllFiles\": only false is supported; reading local files on the "
           "server's request is never allowed"},
      {"/x?multiStatements=true",
       p + "parameter \"multiStatements\": only false is supported; several statements in one "
           "text are never allowed"},
      {"/x?interpolateParams=1",
       p + "parameter \"interpolateParams\": only false is supported; values are always bound "
           "apart from the statement text"},
      {"/x?allowCleartextPasswords=true",
       p + "parameter \"allowCleartextPasswords\": only false is supported; the password is "
           "never sent in clear text"},
      {"/x?checkConnLiveness=false",
       p + "parameter \"checkConnLiveness\": only true is supported; connections are always "
           "checked"},
      {"/x?serverPubKey=k", p + "parameter \"serverPubKey\" is not supported"},
      {"/x?parseTime=yes", p + "parameter \"parseTime\": \"yes\" is not a boolean (true or false)"},
      {"/x?timeout=5", p + "parameter \"timeout\": \"5\" is not a duration (such as 30s, 1m30s or "
                           "500ms)"},
      {"/x?timeout=-1s", p + "parameter \"timeout\": a negative duration has no meaning"},
      {"/x?tls=custom", p + "parameter \"tls\": \"custom\" is not one of true, false, skip-verify "
                            "and preferred (named TLS configurations are not supported)"},
      {"/x?maxAllowedPacket=-1",
       p + "parameter \"maxAllowedPacket\": \"-1\" is not a byte count from 0 to 1073741824"},
      {"/x?charset=utf8mb4,utf8",
       p + "parameter \"charset\": a list of character sets is not supported; give one"},
      {"/x?loc=..%2Fetc", p + "parameter \"loc\": \"../etc\" is not a time zone name"},
      {"/x?parsetime=true", p + "parameter \"parsetime\" differs from \"parseTime\" only in case"},
      {"/x?sql-mode=1", p + "parameter \"sql-mode\" is not a known setting and not a plain "
                            "identifier, so it cannot name a session variable"},
      {"/x?a%3Db=1", p + "parameter \"a%3Db\" is not a known setting and not a plain identifier, "
                         "so it cannot name a session variable"},
      {"/x?1a=1", p + "parameter \"1a\" is not a known setting and not a plain identifier, so it "
                      "cannot name a session variable"},
      {"/x?charset", p + "parameter \"charset\" has no \"=value\""},
      {"/x?=1", p + "a parameter without a name"},
      {"/x?a=1&&b=2", p + "an empty parameter (\"&&\", or \"&\" at an end)"},
      {"/x?a=1&", p + "an empty parameter (\"&&\", or \"&\" at an end)"},
      {"/x?a=1&a=2", p + "parameter \"a\" is given twice"},
      {"/x?a=%zz", p + "parameter \"a\" has a bad %-escape in its value"},
      {"/x?a=%4", p + "parameter \"a\" has a bad %-escape in its value"},
      {"/d%b", p + "the database name \"d%b\" has a bad %-escape"},
  };
  for (const Case& c : cases) {
    auto r = ParseDataSource(c.text);
    // Fatal, because the next line reads the error, which an accepted text would not have.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Text(), c.error) << c.text;
  }
}

TEST(DataSourceText, ErrorsNeverShowThePassword) {
  const std::string secret = "S3cr3t-pw";
  // Each text breaks at a different point: unknown network, missing "@", text after the
  // parenthesis, bad port, bad parameter name, no "/" at all. Without the "@" the password runs
  // straight into "tcp", so a message quoting the unrecognised network would reveal it.
  const std::vector<std::string> texts = {
      "u:" + secret + "@udp(h)/x",       "u:" + secret + "tcp(h)/x",
      "u:" + secret + "@tcp(h)x/x",      "u:" + secret + "@tcp(h:x)/x",
      "u:" + secret + "@tcp(h)/x?a-b=1", "u:" + secret,
  };
  for (const std::string& t : texts) {
    auto r = ParseDataSource(t);
    ASSERT_FALSE(r.ok()) << t;
    EXPECT_EQ(r.error().Text().find(secret), std::string::npos) << r.error().Text();
  }
}

// The values are full of the format's own separators, so a field written without the escaping or
// splitting rule the parser expects comes back changed or is refused.
TEST(DataSourceText, FormatParsesBack) {
  DataSource d;
  d.user = "a@b";
  d.password = "p@:/?&=%x";
  d.net = "unix";
  d.address = "/run/my sql.sock";
  d.database = "d b/?%";
  d.charset = "utf8mb4";
  d.loc = "America/New_York";
  d.parseTime = true;
  // Not a whole number of seconds, so a formatter that rounded to seconds would be caught.
  d.timeout = 1500;
  d.tls = "preferred";
  d.maxAllowedPacket = 1024;
  // Left unescaped, the "&" would begin another parameter and the "+" would be read back as a
  // space.
  d.sessionVariables = {{"sql_mode", "'A&B=C+D'"}};
  auto r = ParseDataSource(FormatDataSource(d));
  // Must stop the test on failure, since the lines below dereference the result.
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->user, d.user);
  EXPECT_EQ(r->password, d.password);
  EXPECT_EQ(r->address, d.address);
  EXPECT_EQ(r->database, d.database);
  EXPECT_EQ(r->loc, d.loc);
  EXPECT_EQ(r->timeout, d.timeout);
  EXPECT_EQ(r->tls, d.tls);
  EXPECT_EQ(r->maxAllowedPacket, d.maxAllowedPacket);
  EXPECT_EQ(r->sessionVariables, d.sessionVariables);
}

}  // namespace
