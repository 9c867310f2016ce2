// The two services as child processes over a test's MariaDB server, each
// with a configuration file written into a test's directory: action-rpc on a
// given port, action-api on a free one. Logs go to the console at error
// (action-rpc) and severe (action-api) level, so that long runs stay small.
#pragma once

#include <memory>
#include <string>

#include "tests/support/mariadb.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace testsupport {

// `s` as a JSON (and YAML flow) string, quotes included.
std::string JsonQuote(const std::string& s);

// action-rpc listening on 127.0.0.1:`port`, with `extra` (top-level keys)
// appended to its configuration. It is not waited for: see ListensOn.
std::unique_ptr<ChildProcess> StartActionRpc(const std::string& dir, const MariaDb& db, int port,
                                             const std::string& extra = "");

// action-api on a free port with a time limit of `timeout_ms`, `rpc` as the
// body of its ActionRpc section (after "  Timeout: 2000") and `extra`
// (top-level keys) appended to its configuration. `program` runs another
// build of action-api than the build tree's.
ServingProcess StartActionApi(const std::string& dir, const MariaDb& db, const std::string& rpc,
                              const std::string& extra = "", int timeout_ms = 3000,
                              const std::string& program = "");

}  // namespace testsupport
