/*
 * Writes a YAML configuration for a service and launches its binary with `-f` pointing at that
 * file. StartActionRpc returns at once with the process, while StartActionApi goes through
 * StartOnFreePort, which supplies the port and is given the text that announces startup. Both
 * quote the MariaDB data source with JsonQuote.
 */
#include "tests/support/action_services.h"

#include <vector>

#include "platform/json/escape.h"

namespace testsupport {

std::string JsonQuote(const std::string& s) {
  std::string out;
  platform::json::AppendQuoted(out, s);
  return out;
}

std::unique_ptr<ChildProcess> StartActionRpc(const std::string& dir, const MariaDb& db, int port,
                                             const std::string& extra) {
  // The port in the name lets several instances share one directory.
  const std::string cfg = dir + "/action-rpc-" + std::to_string(port) + ".yaml";
  WriteFile(cfg, "Name: action.rpc\nListenOn: 127.0.0.1:" + std::to_string(port) +
                     "\nMysql:\n  DataSource: " +
                     JsonQuote(db.DataSource("?charset=utf8mb4&timeout=2s")) +
                     "\nLog:\n  Mode: console\n  Level: error\n" + extra);
  return std::make_unique<ChildProcess>(BuildPath("cmd/action/rpc/server/action-rpc"),
                                        std::vector<std::string>{"-f", cfg});
}

ServingProcess StartActionApi(const std::string& dir, const MariaDb& db, const std::string& rpc,
                              const std::string& extra, int timeout_ms,
                              const std::string& program) {
  return StartOnFreePort(
      [&](int port) {
        // Written inside the callback because the file must name the port being tried. The name is
        // fixed, so a second action-api in the same directory overwrites it.
        const std::string cfg = dir + "/action-api.yaml";
        // `rpc` lands inside the ActionRpc section, so its lines need two spaces of indent and a
        // final newline before `extra`.
        WriteFile(cfg, "Name: action-api\nHost: 127.0.0.1\nPort: " + std::to_string(port) +
                           "\nTimeout: " + std::to_string(timeout_ms) +
                           "\nLog:\n  Mode: console\n  Level: severe\nMysql:\n"
                           "  DataSource: " +
                           JsonQuote(db.DataSource("?charset=utf8mb4&parseTime=true&timeout=2s")) +
                           "\nCacheRedis: []\nAuth:\n  AccessSecret: s\n  AccessExpire: 1\n"
                           "  VornTokenExpire: 1\nActionRpc:\n  Timeout: 2000\n" +
                           rpc + extra);
        return std::make_unique<ChildProcess>(
            program.empty() ? BuildPath("cmd/action/api/action-api") : program,
            std::vector<std::string>{"-f", cfg});
      },
      "Starting server at");
}

}  // namespace testsupport
