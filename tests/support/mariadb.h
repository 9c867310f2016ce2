// A real MariaDB server for tests and for local runs: a data directory made
// by mariadb-install-db, mariadbd on a free loopback port and a unix socket
// beside the data, a database with the caller's schema and a user with a
// generated password. The server is stopped when the object dies; a fresh
// temporary directory is removed then too, a given data directory is kept
// (and reused, without loading the schema again, when it already holds data).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

struct MariaDbOptions {
  std::string data_dir;     // empty: a fresh temporary directory, removed at the end
  std::string schema_file;  // SQL run in `database` once, when the data is new
  // Numbered schema changes (NNN_name.sql) applied at every start, each once
  // (Migrate); empty: none.
  std::string migrations_dir;
  std::string database = "action";
  std::string user = "action";
  std::string password;  // empty: generated
  int port = 0;          // 0: a free one
};

class MariaDb {
 public:
  // Starts the server; nullptr and `error` filled on failure.
  static std::unique_ptr<MariaDb> Start(const MariaDbOptions& options, std::string* error);
  ~MariaDb();

  int port() const { return port_; }
  bool running() const { return server_ != nullptr; }
  pid_t pid() const { return server_ ? server_->pid() : -1; }

  // Stops the server: SIGTERM and a wait (a clean shutdown), or SIGKILL with
  // `kill` (a crash).
  void Stop(bool kill = false);
  // Starts it again on the same data and port; false and `error` filled when
  // it does not serve.
  bool Restart(std::string* error);
  const std::string& socket() const { return socket_; }
  const std::string& user() const { return options_.user; }
  const std::string& password() const { return options_.password; }
  const std::string& database() const { return options_.database; }
  // "user:password@tcp(127.0.0.1:port)/database" plus `params` ("?a=b" or "").
  std::string DataSource(const std::string& params = "") const;

  // Runs statements as the server's root user (over the socket) and gives
  // each result row as its values joined by tabs (NULL as "NULL").
  bool Admin(const std::string& sql, std::vector<std::string>* rows, std::string* error) const;

  // Applies in number order every file NNN_name.sql of `dir` that the table
  // `schema_version` of the database does not record yet, and records it.
  // `applied` (when given) gets the names applied now.
  bool Migrate(const std::string& dir, std::vector<std::string>* applied, std::string* error) const;

 private:
  MariaDb() = default;
  bool Launch(int port, std::string* error);
  MariaDbOptions options_;
  std::string base_dir_;  // holds the socket, pid file and logs
  bool remove_base_ = false;
  int port_ = 0;
  std::string socket_;
  std::string data_dir_;
  std::string tmp_dir_;
  std::string user_name_;
  std::unique_ptr<ChildProcess> server_;
};

// One server for the whole test binary, started on first use with the
// schema file given then; stopped by StopSharedMariaDb (the gtest
// environment in mariadb_gtest.h calls it), else when the binary exits, and
// told to stop by the system if the binary dies first.
MariaDb& SharedMariaDb(const std::string& schema_file);
void StopSharedMariaDb();

}  // namespace testsupport
