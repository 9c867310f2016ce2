// Connection settings of one data source, as the data source text describes
// them. The text parser fills this struct; the pool reads it when it opens a
// connection. Durations are in milliseconds; 0 means "no limit".
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform::sql {

struct DataSource {
  std::string user;
  std::string password;
  std::string net;      // "tcp" or "unix"
  std::string address;  // "host:port" for tcp, the socket path for unix
  std::string database;

  std::string charset;    // empty: the client's default
  std::string collation;  // empty: the server's default for the charset
  std::string loc;        // time zone name used to read time values; empty: UTC
  bool parseTime = false;
  bool clientFoundRows = false;  // affected rows count matched rows, not changed ones

  int64_t timeout = 0;       // connect timeout, ms
  int64_t readTimeout = 0;   // ms
  int64_t writeTimeout = 0;  // ms

  std::string tls;  // empty or "false": no TLS; "true", "skip-verify", "preferred"
  bool allowNativePasswords = true;
  int64_t maxAllowedPacket = 64 << 20;  // bytes; 0: ask the server

  // Any other named parameter: a session variable set on every new connection,
  // in the order the text gives them. Names are plain identifiers; values are
  // as given (already unescaped).
  std::vector<std::pair<std::string, std::string>> sessionVariables;
};

}  // namespace platform::sql
