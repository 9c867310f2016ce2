/*
 * Runs a private MariaDB server as a child process and prepares its database. Start makes the data
 * directory if it is new, launches the server, creates database and user, loads the schema and
 * then applies the migrations; a failure on the way destroys the half-built object, whose
 * destructor stops the server and removes the temporary folder. Setup goes through Admin, which
 * opens a root connection over the unix socket for each call. The functions at the end keep one
 * such server for the whole process behind a mutex.
 */
#include "tests/support/mariadb.h"

#include <mysql.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>

namespace testsupport {
namespace {

// Children are started through setpriv so that they are told to stop when
// the thread that started them dies, even when this process crashes: no
// server outlives its test binary.
constexpr const char* kSetpriv = "/usr/bin/setpriv";

// The account name passed to the server programs as --user; "nobody" is used when USER is unset or
// empty and the process is not root.
std::string UserName() {
  const char* u = getenv("USER");
  if (geteuid() == 0 || !u || !*u) return geteuid() == 0 ? "root" : "nobody";
  return u;
}

std::string GeneratedPassword() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string s(20, ' ');
  // The - 1 leaves out the string's closing zero byte. Letters and digits alone also keep the
  // password free of the separators that DataSource puts around it.
  for (char& c : s) c = kChars[rd() % (sizeof(kChars) - 1)];
  return s;
}

// Root's connection over the socket; nullptr with `error` on failure.
MYSQL* RootConnect(const std::string& socket, std::string* error) {
  // The caller closes the handle. Root has an empty password here, and CLIENT_MULTI_STATEMENTS is
  // what lets Admin send several statements in one string.
  MYSQL* m = mysql_init(nullptr);
  if (!mysql_real_connect(m, "localhost", "root", "", nullptr, 0, socket.c_str(),
                          CLIENT_MULTI_STATEMENTS)) {
    if (error) *error = mysql_error(m);
    mysql_close(m);
    return nullptr;
  }
  return m;
}

std::string Quoted(MYSQL* m, const std::string& s) {
  // Escaping can double each byte and adds a zero byte, hence size * 2 + 1; resize then cuts to
  // the length really written. The three characters a'b get a buffer of 7 and come out as 4,
  // before the outer quotes.
  std::string out(s.size() * 2 + 1, '\0');
  out.resize(mysql_real_escape_string(m, out.data(), s.data(), s.size()));
  return "'" + out + "'";
}

}  // namespace

// Each call has its own connection, so a USE does not last into the next call; callers that need a
// database put USE in front of their text. rows and error may both be null.
bool MariaDb::Admin(const std::string& sql, std::vector<std::string>* rows,
                    std::string* error) const {
  MYSQL* m = RootConnect(socket_, error);
  if (!m) return false;
  bool ok = mysql_real_query(m, sql.data(), sql.size()) == 0;
  // Walks through the results of all the statements. A failure in the second or a later statement
  // shows up only in mysql_next_result, so stopping after the first result would miss it.
  while (ok) {
    // Null for a statement that gives no rows, such as CREATE TABLE.
    if (MYSQL_RES* res = mysql_store_result(m)) {
      unsigned n = mysql_num_fields(res);
      while (MYSQL_ROW row = mysql_fetch_row(res)) {
        std::string line;
        for (unsigned i = 0; i < n; ++i) {
          if (i) line += '\t';
          line += row[i] ? row[i] : "NULL";
        }
        if (rows) rows->push_back(line);
      }
      mysql_free_result(res);
    }
    // 0 means another result follows, -1 that there are none left, and a value above 0 that the
    // next statement failed.
    int next = mysql_next_result(m);
    if (next < 0) break;
    if (next > 0) ok = false;
  }
  if (!ok && error) *error = mysql_error(m);
  mysql_close(m);
  return ok;
}

// The files are collected and checked first and applied after that, so a duplicate number stops
// the run before any change is made. Unlike in Admin, error must not be null here.
bool MariaDb::Migrate(const std::string& dir, std::vector<std::string>* applied,
                      std::string* error) const {
  const std::string use = "USE `" + options_.database + "`; ";
  std::vector<std::string> done;
  if (!Admin(use +
                 "CREATE TABLE IF NOT EXISTS `schema_version` (`version` INT NOT NULL PRIMARY KEY, "
                 "`name` VARCHAR(255) NOT NULL, `applied_at` TIMESTAMP NOT NULL DEFAULT "
                 "CURRENT_TIMESTAMP); SELECT `version` FROM `schema_version`",
             &done, error)) {
    return false;
  }
  std::set<int> recorded;
  for (const std::string& v : done) recorded.insert(std::atoi(v.c_str()));
  // The map sorts by number, since a directory listing comes in no set order.
  std::map<int, std::filesystem::path> files;
  const std::regex name(R"(([0-9]{3})_[A-Za-z0-9_]+\.sql)");
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::smatch m;
    const std::string file = entry.path().filename().string();
    if (!std::regex_match(file, m, name)) continue;
    // The number alone is the key, so 007_a.sql and 007_b.sql clash as 7.
    if (!files.emplace(std::stoi(m[1]), entry.path()).second) {
      *error = "two schema changes numbered " + m[1].str() + " in " + dir;
      return false;
    }
  }
  // A directory that cannot be opened gives an empty loop above and sets ec, so it is told apart
  // from an empty directory only here.
  if (ec) {
    *error = "cannot read " + dir + ": " + ec.message();
    return false;
  }
  for (const auto& [version, path] : files) {
    // The test is for this very number, not for the highest one: with 1 and 3 recorded, a file
    // numbered 2 is still applied.
    if (recorded.contains(version)) continue;
    std::ifstream in(path);
    std::stringstream sql;
    sql << in.rdbuf();
    const std::string file = path.filename().string();
    // The file's last statement may end with ";": the record follows it.
    std::string text = sql.str();
    while (!text.empty() &&
           (std::isspace(static_cast<unsigned char>(text.back())) || text.back() == ';')) {
      text.pop_back();
    }
    // The record is the last statement of the same call, and the server stops at the first error,
    // so a file that fails is not recorded and is sent again from its top next time. The file name
    // needs no escaping, as the pattern admits only letters, digits, underscores and the dot.
    if (!in || !Admin(use + text + "; INSERT INTO `schema_version` (`version`, `name`) VALUES (" +
                          std::to_string(version) + ", '" + file + "')",
                      nullptr, error)) {
      *error = file + ": " + *error;
      return false;
    }
    if (applied) applied->push_back(file);
  }
  return true;
}

std::unique_ptr<MariaDb> MariaDb::Start(const MariaDbOptions& options, std::string* error) {
  std::unique_ptr<MariaDb> db(new MariaDb());
  db->options_ = options;
  if (db->options_.password.empty()) db->options_.password = GeneratedPassword();
  // Made even when the caller gives a data directory, because the socket, pid file and temporary
  // tables live here. Only this folder is removed at the end.
  db->base_dir_ = MakeTempDir("mariadb");
  db->remove_base_ = true;
  std::string data = options.data_dir.empty() ? db->base_dir_ + "/data" : options.data_dir;
  db->socket_ = db->base_dir_ + "/mysqld.sock";
  const std::string user = UserName();
  // The folder of the server's own system tables shows whether the directory has been set up
  // before.
  const bool fresh = !std::filesystem::exists(data + "/mysql");
  // A temporary folder of its own: servers started at once in the shared
  // /tmp trip over each other's temporary tables.
  const std::string tmp = db->base_dir_ + "/tmp";
  std::filesystem::create_directories(tmp);
  if (fresh) {
    std::filesystem::create_directories(data);
    // The "normal" root method creates root without a password, which RootConnect relies on.
    ChildProcess install(kSetpriv, {"--pdeathsig", "TERM", "--", "/usr/bin/mariadb-install-db",
                                    "--no-defaults", "--datadir=" + data, "--user=" + user,
                                    "--auth-root-authentication-method=normal", "--skip-test-db",
                                    "--skip-name-resolve", "--tmpdir=" + tmp});
    if (!install.WaitExit(std::chrono::seconds(120)) || install.exit_code() != 0) {
      *error = "mariadb-install-db failed: " + install.Stderr();
      return nullptr;
    }
  }
  db->data_dir_ = data;
  db->tmp_dir_ = tmp;
  db->user_name_ = user;
  // A port found free may be taken before the server binds it: try again.
  for (int attempt = 0; attempt < 5 && !db->server_; ++attempt) {
    const int port = options.port ? options.port : FreePort();
    if (db->Launch(port, error)) break;
    // Another try makes sense only when the port was chosen here and was taken in the meantime; a
    // port the caller asked for is not swapped for another.
    if (error->find("Address already in use") == std::string::npos || options.port) {
      return nullptr;
    }
  }
  if (!db->server_) return nullptr;

  if (fresh) {
    // This connection serves only for quoting, which depends on the connection's character set;
    // Admin opens its own to run the text.
    MYSQL* m = RootConnect(db->socket_, error);
    if (!m) return nullptr;
    const auto& o = db->options_;
    std::string setup = "CREATE DATABASE IF NOT EXISTS `" + o.database +
                        "` CHARACTER SET utf8mb4; CREATE USER IF NOT EXISTS " + Quoted(m, o.user) +
                        "@'%' IDENTIFIED BY " + Quoted(m, o.password) + "; GRANT ALL ON `" +
                        o.database + "`.* TO " + Quoted(m, o.user) + "@'%';";
    mysql_close(m);
    if (!db->Admin(setup, nullptr, error)) return nullptr;
    if (!o.schema_file.empty()) {
      std::ifstream in(o.schema_file);
      if (!in) {
        *error = "cannot read " + o.schema_file;
        return nullptr;
      }
      std::stringstream ss;
      ss << in.rdbuf();
      if (!db->Admin("USE `" + o.database + "`; " + ss.str(), nullptr, error)) return nullptr;
    }
  }
  if (!options.data_dir.empty() && !fresh && !options.password.empty()) {
    // A kept data directory: the caller's password is set again.
    MYSQL* m = RootConnect(db->socket_, error);
    if (!m) return nullptr;
    std::string q = "ALTER USER " + Quoted(m, options.user) + "@'%' IDENTIFIED BY " +
                    Quoted(m, options.password);
    mysql_close(m);
    if (!db->Admin(q, nullptr, error)) return nullptr;
  }
  // Runs for new and kept data alike, and after the schema file, so changes can build on its
  // tables.
  if (!options.migrations_dir.empty() && !db->Migrate(options.migrations_dir, nullptr, error)) {
    return nullptr;
  }
  return db;
}

bool MariaDb::Launch(int port, std::string* error) {
  // A killed server leaves its socket file behind.
  std::filesystem::remove(socket_);
  auto server = std::make_unique<ChildProcess>(
      kSetpriv,
      std::vector<std::string>{"--pdeathsig", "TERM", "--", "/usr/sbin/mariadbd", "--no-defaults",
                               "--user=" + user_name_, "--datadir=" + data_dir_,
                               "--port=" + std::to_string(port), "--bind-address=127.0.0.1",
                               "--socket=" + socket_, "--pid-file=" + base_dir_ + "/mysqld.pid",
                               "--tmpdir=" + tmp_dir_, "--skip-name-resolve", "--skip-log-bin",
                               "--innodb-buffer-pool-size=16M", "--innodb-log-file-size=16M",
                               "--character-set-server=utf8mb4",
                               "--collation-server=utf8mb4_general_ci", "--max-connections=500"});
  // The wait ends when root can connect or when the child has ended, so a failed start need not
  // use up the 60 seconds. The exited() test below tells the two apart.
  bool up = WaitUntil(
      [&] {
        if (server->exited()) return true;
        if (server->WaitExit(std::chrono::milliseconds(0))) return true;
        std::string ignored;
        MYSQL* m = RootConnect(socket_, &ignored);
        if (!m) return false;
        mysql_close(m);
        return true;
      },
      std::chrono::seconds(60));
  if (up && !server->exited()) {
    // port_ and server_ change only on success, so after a failed launch running() is false and
    // Restart can try the same port_ again.
    port_ = port;
    server_ = std::move(server);
    return true;
  }
  *error = "mariadbd did not start: " + server->Stderr();
  server->Signal(SIGKILL);
  server->WaitExit(std::chrono::seconds(10));
  return false;
}

// Does nothing when no server runs. A server that ignores the signal for 30 seconds is killed. The
// port and paths are kept for Restart.
void MariaDb::Stop(bool kill) {
  if (!server_) return;
  server_->Signal(kill ? SIGKILL : SIGTERM);
  if (!server_->WaitExit(std::chrono::seconds(30))) {
    server_->Signal(SIGKILL);
    server_->WaitExit(std::chrono::seconds(10));
  }
  server_.reset();
}

bool MariaDb::Restart(std::string* error) {
  Stop();
  // The same port: the clients' data sources name it.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (Launch(port_, error)) return true;
    // Only a port still in use is worth waiting for, up to 20 tries with 200 ms between them;
    // other errors end the restart at once.
    if (error->find("Address already in use") == std::string::npos) return false;
    // A condition that is never true makes this a plain pause.
    WaitUntil([] { return false; }, std::chrono::milliseconds(200));
  }
  return false;
}

MariaDb::~MariaDb() {
  if (server_) {
    server_->Signal(SIGTERM);
    if (!server_->WaitExit(std::chrono::seconds(30))) server_->Signal(SIGKILL);
    server_->WaitExit(std::chrono::seconds(10));
  }
  std::error_code ec;
  // Comes after the server has ended, as its files are in this folder. The error_code form reports
  // a failure without throwing, which a destructor must not do.
  if (remove_base_) std::filesystem::remove_all(base_dir_, ec);
}

std::string MariaDb::DataSource(const std::string& params) const {
  return options_.user + ":" + options_.password + "@tcp(127.0.0.1:" + std::to_string(port_) +
         ")/" + options_.database + params;
}

namespace {

struct Shared {
  std::mutex mu;
  std::unique_ptr<MariaDb> db;
};

// Built on first use, with the language guarding against two threads doing so at once, and
// destroyed at exit, which stops a server still held.
Shared& TheShared() {
  static Shared shared;
  return shared;
}

}  // namespace

// schema_file counts only for the call that starts the server; later calls get the running one
// whatever they pass. The reference is valid until StopSharedMariaDb. A failed start aborts the
// process, so callers have no error to check.
MariaDb& SharedMariaDb(const std::string& schema_file) {
  Shared& s = TheShared();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.db) {
    MariaDbOptions o;
    o.schema_file = schema_file;
    std::string error;
    s.db = MariaDb::Start(o, &error);
    if (!s.db) {
      fprintf(stderr, "MariaDB did not start: %s\n", error.c_str());
      abort();
    }
  }
  return *s.db;
}

// Harmless when nothing was started. A later SharedMariaDb call starts a new server with empty
// data.
void StopSharedMariaDb() {
  Shared& s = TheShared();
  std::lock_guard<std::mutex> lock(s.mu);
  s.db.reset();
}

}  // namespace testsupport
