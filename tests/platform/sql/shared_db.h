// The MariaDB server that the tests of one binary share (each binary
// registers testsupport::SharedMariaDbEnvironment itself), and data sources
// on it.
#pragma once

#include <string>

#include "platform/sql/datasource.h"
#include "tests/support/mariadb.h"

namespace platform::sql::testdb {

inline testsupport::MariaDb& Db() {
  return testsupport::SharedMariaDb(std::string(ACTION_SQL_TESTDATA) + "/schema.sql");
}

// The server's settings as a pool opens them; another password when given.
inline DataSource Settings(const std::string& password = "") {
  DataSource ds;
  ds.user = Db().user();
  ds.password = password.empty() ? Db().password() : password;
  ds.net = "tcp";
  ds.address = "127.0.0.1:" + std::to_string(Db().port());
  ds.database = Db().database();
  ds.charset = "utf8mb4";
  ds.clientFoundRows = true;
  return ds;
}

// The data source text that names the pool: each tag its own pool.
inline std::string Text(const std::string& tag, const std::string& password = "") {
  return Db().user() + ":" + (password.empty() ? Db().password() : password) +
         "@tcp(127.0.0.1:" + std::to_string(Db().port()) + ")/" + Db().database() + "?tag=" + tag;
}

}  // namespace platform::sql::testdb
