// The diagnostic agents in the built service: the Prometheus agent scraped
// over HTTP, its port already taken, and a tracing exporter that cannot be
// built. None of them may keep the service from serving.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

std::string Api() { return testsupport::BuildPath("cmd/action/api/action-api"); }

std::string ConfigYaml(int port, const std::string& extra) {
  return "Name: action-api\nHost: 127.0.0.1\nPort: " + std::to_string(port) + "\n" + extra +
         "Mysql:\n  DataSource: u:p@tcp(127.0.0.1:3306)/action\n"
         "CacheRedis: []\n"
         "Auth:\n  AccessSecret: s\n  AccessExpire: 1\n  VornTokenExpire: 1\n"
         "ActionRpc:\n  Target: 127.0.0.1:1\n  NonBlock: true\n";
}

// Holds a listening socket on 127.0.0.1:port for the life of the object.
class PortSquatter {
 public:
  explicit PortSquatter(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          listen(fd_, 1) == 0;
  }
  ~PortSquatter() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class DiagnosticsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::MakeTempDir("api-diagnostics"); }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Starts the service on free ports: the first for the service, the rest
  // for what `extra(ports)` configures; waits until it listens on them all.
  std::unique_ptr<ChildProcess> Start(
      std::vector<int>& ports, int count,
      const std::function<std::string(const std::vector<int>&)>& extra) {
    testsupport::ServingProcess s = testsupport::StartOnFreePorts(
        count,
        [&](const std::vector<int>& free) {
          std::string cfg = dir_ + "/api.yaml";
          testsupport::WriteFile(cfg, ConfigYaml(free.front(), extra(free)));
          return std::make_unique<ChildProcess>(Api(), std::vector<std::string>{"-f", cfg});
        },
        "Starting server at");
    ports = s.ports;
    auto& p = s.process;
    EXPECT_TRUE(p->WaitForStdout("Starting server at 127.0.0.1:" + std::to_string(s.port), 0s))
        << p->Stdout() << p->Stderr();
    EXPECT_FALSE(p->exited()) << p->Stdout() << p->Stderr();
    return std::move(s.process);
  }

  // The service still answers on its own port (a path without a route: 404).
  static void ExpectServing(int port) {
    auto r = testsupport::Fetch(port, testsupport::BuildRequest("GET", "/no-such-route"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 404);
  }

  static void ExpectStopsOnSigterm(ChildProcess& p) {
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.WaitExit(10s));
    EXPECT_EQ(p.exit_code(), 0);
  }

  std::string dir_;
};

TEST_F(DiagnosticsProcessTest, PrometheusAgentIsScrapedOverHttp) {
  std::vector<int> ports;
  auto p = Start(ports, 2, [](const std::vector<int>& free) {
    return "Prometheus:\n  Host: 127.0.0.1\n  Port: " + std::to_string(free[1]) +
           "\n  Path: /custom-metrics\n";
  });
  int port = ports[0];
  int prom = ports[1];
  EXPECT_TRUE(
      p->WaitForStdout("Starting prometheus agent at 127.0.0.1:" + std::to_string(prom), 5s))
      << p->Stdout();

  // The agent listens on a thread of its own: poll until it answers.
  std::optional<testsupport::HttpResponse> metrics;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        metrics = testsupport::Fetch(prom, testsupport::BuildRequest("GET", "/custom-metrics"));
        return metrics.has_value();
      },
      10s));
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // Only families with series are shown; each line is a comment or a sample.
  size_t start = 0;
  while (start < metrics->body.size()) {
    size_t end = metrics->body.find('\n', start);
    ASSERT_NE(end, std::string::npos) << metrics->body;
    std::string line = metrics->body.substr(start, end - start);
    EXPECT_TRUE(line.rfind("# ", 0) == 0 || line.find(' ') != std::string::npos) << line;
    start = end + 1;
  }

  auto vars = testsupport::Fetch(prom, testsupport::BuildRequest("GET", "/debug/vars"));
  ASSERT_TRUE(vars.has_value());
  EXPECT_EQ(vars->status, 200);
  EXPECT_EQ(vars->header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(vars->body.find("\"cmdline\": [\"" + Api() + "\",\"-f\",\"" + dir_ + "/api.yaml\"]"),
            std::string::npos)
      << vars->body;
  EXPECT_NE(vars->body.find("\"memstats\": {\"Alloc\":"), std::string::npos) << vars->body;

  // Not the configured path, and no profiling routes yet.
  for (const char* path : {"/metrics", "/debug/pprof/", "/debug/pprof/cmdline"}) {
    auto r = testsupport::Fetch(prom, testsupport::BuildRequest("GET", path));
    ASSERT_TRUE(r.has_value()) << path;
    EXPECT_EQ(r->status, 404) << path;
  }
  ExpectServing(port);
  ExpectStopsOnSigterm(*p);
}

TEST_F(DiagnosticsProcessTest, PrometheusPortInUseIsLoggedAndTheServiceGoesOn) {
  int prom = testsupport::FreePort();
  PortSquatter squatter(prom);
  ASSERT_TRUE(squatter.ok());
  std::vector<int> ports;
  auto p = Start(ports, 1, [prom](const std::vector<int>&) {
    return "Prometheus:\n  Host: 127.0.0.1\n  Port: " + std::to_string(prom) + "\n";
  });
  int port = ports[0];
  std::string failure = "\"content\":\"listen tcp 127.0.0.1:" + std::to_string(prom) +
                        ": bind: address already in use\"";
  // Error records go to standard error in console mode.
  ASSERT_TRUE(p->WaitForStderr(failure, 10s)) << p->Stderr();
  std::string out = p->Stderr();
  size_t at = out.rfind('\n', out.find(failure));
  std::string line = out.substr(at == std::string::npos ? 0 : at + 1);
  EXPECT_NE(line.substr(0, line.find('\n')).find("\"level\":\"error\""), std::string::npos) << line;
  ExpectServing(port);
  ExpectStopsOnSigterm(*p);
}

TEST_F(DiagnosticsProcessTest, TracingExporterThatCannotBeBuiltIsLoggedAndTheServiceGoesOn) {
  std::string endpoint = dir_ + "/no/such/dir/spans.json";
  std::vector<int> ports;
  auto p = Start(ports, 1, [&](const std::vector<int>&) {
    return "Telemetry:\n  Endpoint: " + endpoint + "\n  Batcher: file\n";
  });
  int port = ports[0];
  EXPECT_TRUE(p->WaitForStderr("\"content\":\"file exporter endpoint error: open " + endpoint +
                                   ": no such file or directory\",\"level\":\"error\"",
                               5s))
      << p->Stderr();
  ExpectServing(port);
  ExpectStopsOnSigterm(*p);
}

}  // namespace
