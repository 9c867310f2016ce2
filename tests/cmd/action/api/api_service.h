// The built API service as a child process on a free port of loopback, in a
// private temporary folder (its configuration and log files), stopped with
// SIGTERM when the object goes. Log records go to files, so standard output
// holds only the start line and the endpoints' plain prints.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace api_test {

struct Exchange {
  testsupport::HttpResponse http;
  std::string printed;  // what standard output got during the request
};

class ApiService {
 public:
  // `config(dir, port)` gives the configuration text for a service listening
  // on `port` whose files go under `dir`.
  ApiService(const std::string& prefix,
             const std::function<std::string(const std::string& dir, int port)>& config)
      : dir_(testsupport::MakeTempDir(prefix)) {
    testsupport::ServingProcess s = testsupport::StartOnFreePort(
        [&](int port) {
          const std::string cfg = dir_ + "/api.yaml";
          testsupport::WriteFile(cfg, config(dir_, port));
          return std::make_unique<testsupport::ChildProcess>(
              testsupport::BuildPath("cmd/action/api/action-api"),
              std::vector<std::string>{"-f", cfg});
        },
        "Starting server at");
    port_ = s.port;
    process_ = std::move(s.process);
  }
  ~ApiService() {
    if (process_) {
      process_->Signal(SIGTERM);
      process_->WaitExit(std::chrono::seconds(5));
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ApiService(const ApiService&) = delete;
  ApiService& operator=(const ApiService&) = delete;

  bool running() const { return process_ && !process_->exited(); }
  std::string Stderr() const { return process_ ? process_->Stderr() : ""; }
  std::string Stdout() const { return process_ ? process_->Stdout() : ""; }
  int port() const { return port_; }

  // Where standard output stands now.
  size_t Mark() const { return Stdout().size(); }
  // What standard output got since `mark`. A print is written before the
  // answer leaves; the short wait only covers a reader of the output file
  // that sees it late, and ends as soon as `complete` holds.
  std::string PrintedSince(size_t mark,
                           const std::function<bool(const std::string&)>& complete) const {
    testsupport::WaitUntil([&] { return complete(Stdout().substr(mark)); },
                           std::chrono::seconds(5));
    return Stdout().substr(mark);
  }

  // Sends one request and collects the answer and the prints, complete as
  // `complete` tells.
  std::optional<Exchange> Send(const std::string& method, const std::string& target,
                               const std::map<std::string, std::string>& headers,
                               const std::optional<std::string>& body,
                               const std::function<bool(const std::string&)>& complete) const {
    const size_t mark = Mark();
    auto r = testsupport::Fetch(port_, testsupport::BuildRequest(method, target, headers, body));
    if (!r) return std::nullopt;
    return Exchange{*r, PrintedSince(mark, complete)};
  }

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<testsupport::ChildProcess> process_;
};

}  // namespace api_test
