// The built service as a process: command line, start line, start failures,
// and the graceful stop on SIGTERM.
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

std::string Api() { return testsupport::BuildPath("cmd/action/api/action-api"); }
// Run in place of the service by StartServing and by the tests that need the /test/sleep route.
std::string Harness() { return testsupport::BuildPath("tests/cmd/action/api/action_api_harness"); }

// `extra` is pasted between top-level keys, so it must consist of whole lines, each with its
// newline, and start at column one. The port is 64 bits wide so that tests can write values no
// socket accepts, such as -1 or 4294985395. NonBlock lets the service start although nothing
// answers at the RPC target.
std::string ConfigYaml(int64_t port, const std::string& extra = "") {
  return "Name: action-api\n"
         "Port: " +
         std::to_string(port) + "\n" + extra +
         "Mysql:\n  DataSource: u:p@tcp(127.0.0.1:3306)/action\n"
         "CacheRedis: []\n"
         "Auth:\n  AccessSecret: s\n  AccessExpire: 1\n  VornTokenExpire: 1\n"
         "ActionRpc:\n  Target: 127.0.0.1:1\n  NonBlock: true\n";
}

// Gives each test a temporary directory of its own for configurations and output, and removes it
// afterwards. Some tests also use it as the child's working directory, to control how relative
// paths resolve.
class ApiProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::MakeTempDir("api-process"); }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw for file system errors, so a failed clean-up
    // cannot fail a test.
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string WriteConfig(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    testsupport::WriteFile(path, content);
    return path;
  }

  // Starts the harness on a free port and waits until it listens.
  std::unique_ptr<ChildProcess> StartServing(int& port, const std::string& extra = "") {
    // The callback can run more than once: when a child finds its port taken, the helper picks
    // another and calls again. That is why the configuration is written inside it, from the port
    // it is handed.
    testsupport::ServingProcess s = testsupport::StartOnFreePort(
        [&](int p) {
          std::string cfg = WriteConfig("api.yaml", ConfigYaml(p, "Host: 127.0.0.1\n" + extra));
          return std::make_unique<ChildProcess>(Harness(), std::vector<std::string>{"-f", cfg});
        },
        "Starting server at");
    port = s.port;
    // The helper has already waited for this text, so a wait of zero only confirms it. These are
    // EXPECTs because ASSERT macros return without a value and cannot be used in a function that
    // returns one.
    EXPECT_TRUE(s.process->WaitForStdout("Starting server at", 0s)) << s.process->Stderr();
    EXPECT_FALSE(s.process->exited()) << s.process->Stderr();
    return std::move(s.process);
  }

  std::string dir_;
};

// The lead of a plain error line: date with slashes, time to the second, one blank. It tells such
// lines from the JSON records of the log, which also go to standard error.
const std::regex kDatedLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST_F(ApiProcessTest, MissingDefaultConfigEndsWithStatusOneAndNothingOnStdout) {
  // The child runs inside the empty temporary directory, so the relative default path
  // etc/action-api.yaml finds nothing there.
  ChildProcess p(Api(), {}, dir_);
  ASSERT_TRUE(p.WaitExit(10s));
  EXPECT_EQ(p.exit_code(), 1);
  EXPECT_EQ(p.Stdout(), "");
  std::string err = p.Stderr();
  EXPECT_TRUE(std::regex_search(err, kDatedLine)) << err;
  EXPECT_NE(err.find(" error: config file etc/action-api.yaml, "), std::string::npos) << err;
  EXPECT_NE(err.find("no such file or directory"), std::string::npos) << err;
}

TEST_F(ApiProcessTest, CommandLine) {
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string stderr_part;
  };
  // Three exit codes are told apart: 0 when help was asked for, 2 for a command line that cannot
  // be parsed, 1 for a well-formed one whose file cannot be read. Both spellings of a value,
  // -f=name and -f name, are covered.
  const std::vector<Row> rows = {
      {{"-h"}, 0, "the config file (default \"etc/action-api.yaml\")"},
      {{"-help"}, 0, "-f string"},
      {{"--help"}, 0, "-f string"},
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"-f"}, 2, "flag needs an argument: -f"},
      {{"-f=missing.yaml"}, 1, "error: config file missing.yaml, "},
      {{"-f", "other.json"}, 1, "error: config file other.json, "},
  };
  for (const Row& row : rows) {
    ChildProcess p(Api(), row.args, dir_);
    ASSERT_TRUE(p.WaitExit(10s));
    EXPECT_EQ(p.exit_code(), row.status) << row.args[0];
    EXPECT_NE(p.Stderr().find(row.stderr_part), std::string::npos) << p.Stderr();
    // Help counts too: its text goes to standard error and standard output stays empty.
    EXPECT_EQ(p.Stdout(), "") << row.args[0];
  }
}

TEST_F(ApiProcessTest, BadConfigurationsEndWithTheirErrorText) {
  struct Row {
    std::string file;
    std::string content;
    std::string error;
  };
  // Each row breaks one thing. b.ini is refused for its extension, before its missing fields
  // matter; c.yaml and d.yaml are complete configurations with one bad value; e.yaml is empty and
  // fails on the first required field just as a.yaml does.
  const std::vector<Row> rows = {
      {"a.yaml", "Port: 1\n", "field \"Name\" is not set"},
      {"b.ini", "Name: x\n", "unrecognized file type: " + dir_ + "/b.ini"},
      {"c.yaml", ConfigYaml(1, "Mode: prod\n"),
       "error: value \"prod\" is not defined in options \"[dev test rt pre pro]\""},
      {"d.yaml", ConfigYaml(1, "CpuThreshold: 1200\n"), "wrong number range setting"},
      {"e.yaml", "", "field \"Name\" is not set"},
  };
  for (const Row& row : rows) {
    std::string path = WriteConfig(row.file, row.content);
    ChildProcess p(Api(), {"-f", path});
    ASSERT_TRUE(p.WaitExit(10s));
    EXPECT_EQ(p.exit_code(), 1) << row.file;
    // Path and error are searched as one string, so the error has to follow the path directly. For
    // c.yaml that gives "error: config file <path>, error: value ...", with the word error twice.
    EXPECT_NE(p.Stderr().find("error: config file " + path + ", " + row.error), std::string::npos)
        << p.Stderr();
  }
}

TEST_F(ApiProcessTest, LogSetUpFailuresEndWithStatusOne) {
  struct Row {
    std::string name;
    std::string log_section;
    std::string error;
  };
  // The second row leaves its error text open. The search below then looks only for the blank line
  // that ends the message, while exit code and dated line are still checked in full.
  const std::vector<Row> rows = {
      {"empty path", "Log:\n  Mode: file\n  Path: \"\"\n", "log path must be set"},
      {"directory that cannot be made", "Log:\n  Mode: file\n  Path: /proc/no/such/dir\n", ""},
  };
  for (const Row& row : rows) {
    // A free port rules out a bind failure as the reason for the exit.
    std::string cfg = WriteConfig("log.yaml", ConfigYaml(testsupport::FreePort(), row.log_section));
    ChildProcess p(Api(), {"-f", cfg});
    ASSERT_TRUE(p.WaitExit(10s)) << row.name;
    EXPECT_EQ(p.exit_code(), 1) << row.name;
    std::string err = p.Stderr();
    EXPECT_TRUE(std::regex_search(err, kDatedLine)) << err;
    EXPECT_NE(err.find(row.error + "\n\n"), std::string::npos) << err;  // the error, a blank line
    EXPECT_EQ(p.Stdout().find("Starting server at"), std::string::npos) << row.name;
  }
}

TEST_F(ApiProcessTest, StartLineOnceThenServesAndStopsQuicklyOnSigterm) {
  testsupport::ServingProcess s = testsupport::StartOnFreePort(
      [&](int port) {
        std::string cfg = WriteConfig("api.yaml", ConfigYaml(port));
        return std::make_unique<ChildProcess>(Api(), std::vector<std::string>{"-f", cfg});
      },
      "Starting server at");
  ChildProcess& p = *s.process;
  int port = s.port;
  // This configuration has no Host, so the line shows 0.0.0.0. StartServing sets one and would
  // show 127.0.0.1.
  std::string line = "Starting server at 0.0.0.0:" + std::to_string(port) + "...\n";
  ASSERT_TRUE(p.WaitForStdout(line, 0s)) << p.Stderr();
  // The line is written once the port listens and before connections are
  // accepted: one is served now.
  EXPECT_FALSE(s.announced_before_listening);
  auto r = testsupport::Fetch(port, testsupport::BuildRequest("GET", "/from/you"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);

  auto start = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.WaitExit(5s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(p.exit_code(), 0);
  // An idle service has nothing to drain, so it must end long before the forced kill at 5.5
  // seconds.
  EXPECT_LT(took, 1500ms);
  std::string out = p.Stdout();
  // rfind from position 0 can only match at the very start, which makes it a test for a prefix.
  EXPECT_EQ(out.rfind(line, 0), 0u) << out;  // the first line
  // Searching from behind the first line finds a second announcement, if there is one.
  EXPECT_EQ(out.find("Starting server at", line.size()), std::string::npos) << out;
  EXPECT_NE(out.find("Got signal SIGTERM, shutting down..."), std::string::npos) << out;
  EXPECT_EQ(out.find("Still alive"), std::string::npos);
}

TEST_F(ApiProcessTest, SpansOfTheLastRequestsReachTheExporterBeforeTheProcessEnds) {
  // The batch's own timer (5 s) is far off, and the shutdown hooks run a
  // second after the signal, when a quick stop has ended the process.
  const std::string spans = dir_ + "/spans.json";
  int port = 0;
  auto p = StartServing(port,
                        "Telemetry:\n  Endpoint: " + spans + "\n  Batcher: file\n  Sampler: 1.0\n");
  for (int i = 0; i < 3; ++i) {
    auto r = testsupport::Fetch(port, testsupport::BuildRequest("GET", "/from/you"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
  }
  // Leaves the server time to finish the three spans and still stays far below the 5 second timer.
  // Spans found in the file after the exit were therefore written by the stop itself.
  std::this_thread::sleep_for(500ms);
  const auto start = std::chrono::steady_clock::now();
  p->Signal(SIGTERM);
  ASSERT_TRUE(p->WaitExit(5s));
  EXPECT_EQ(p->exit_code(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  const std::string text = testsupport::ReadFile(spans);
  // The file holds one line per span, so three requests make three newlines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  size_t named = 0;
  // The increment moves one character past the last match; without it find would return the same
  // position forever.
  for (size_t at = 0; (at = text.find(R"("name":"/from/:name")", at)) != std::string::npos; ++at) {
    ++named;
  }
  // Spans carry the route pattern, not the requested path /from/you, so different names share one
  // span name.
  EXPECT_EQ(named, 3u) << text;
}

TEST_F(ApiProcessTest, DevServerRoutesAndHealthWhileDraining) {
  const int dev = testsupport::FreePort();
  int port = 0;
  auto p =
      StartServing(port, "DevServer:\n  Host: 127.0.0.1\n  Port: " + std::to_string(dev) + "\n");
  ASSERT_TRUE(p->WaitForStdout("Starting dev http server at 127.0.0.1:" + std::to_string(dev), 10s))
      << p->Stdout();
  // Retries for up to 5 seconds until some response arrives, whatever its status. The result is
  // empty if none did, so callers check has_value first.
  auto get = [&](const std::string& path) {
    std::optional<testsupport::HttpResponse> r;
    testsupport::WaitUntil(
        [&] {
          r = testsupport::Fetch(dev, testsupport::BuildRequest("GET", path));
          return r.has_value();
        },
        5s);
    return r;
  };
  const std::string listing = "[\"/\",\"/healthz\",\"/metrics\"]\n";
  // Paths without a handler answer 200 with the list of routes, not 404.
  for (const char* path : {"/", "/nothing/here", "/debug"}) {
    auto r = get(path);
    ASSERT_TRUE(r.has_value()) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->body, listing) << path;
  }
  auto health = get("/healthz");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "OK");
  auto metrics = get("/metrics");
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->header("Content-Type").rfind("text/plain", 0), 0u);

  // Draining: a request still runs, the probe of the HTTP server is down.
  testsupport::HttpConnection active(port);
  ASSERT_TRUE(active.Send(testsupport::BuildRequest("GET", "/test/sleep?ms=2000")));
  // The signal may be sent only once the handler is running. Sent earlier, it could find no active
  // request, and the service would stop without a draining phase to look at.
  ASSERT_TRUE(p->WaitForStderr("sleep started", 10s));
  p->Signal(SIGTERM);
  std::optional<testsupport::HttpResponse> draining;
  // The probe may still answer OK just after the signal, hence the polling. The limit of 1.5
  // seconds lies below the 2 seconds the request sleeps, so the service is still draining when the
  // answer changes.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        draining = get("/healthz");
        return draining && draining->status == 503;
      },
      1500ms));
  // The body names the probe that is down after the HTTP server's host and port.
  EXPECT_EQ(draining->body,
            "Service Unavailable\nrest-127.0.0.1:" + std::to_string(port) + " is not ready\n\n");
  EXPECT_EQ(draining->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(draining->header("X-Content-Type-Options"), "nosniff");
  // The request that kept the service draining still gets its full answer.
  auto r = active.Read(10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "slept");
  ASSERT_TRUE(p->WaitExit(5s));
  EXPECT_EQ(p->exit_code(), 0);
}

TEST_F(ApiProcessTest, NoDevServerWithoutItsSection) {
  // The section's Enabled defaults to true, but only a present section
  // takes its defaults. The dev server would announce itself before the
  // service's start line.
  int port = 0;
  // StartServing adds only Host to the basic configuration, so there is no DevServer section.
  auto p = StartServing(port);
  auto r = testsupport::Fetch(port, testsupport::BuildRequest("GET", "/from/you"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(p->Stdout().find("Starting dev http server"), std::string::npos) << p->Stdout();
  p->Signal(SIGTERM);
  ASSERT_TRUE(p->WaitExit(5s));
}

TEST_F(ApiProcessTest, Sigusr1WritesTheStacksOfEveryThread) {
  // TMPDIR set, then empty (the dump goes to /tmp).
  for (const std::string& tmpdir : {dir_, std::string()}) {
    // Started here and not through StartServing, because the child needs TMPDIR in its
    // environment.
    testsupport::ServingProcess s = testsupport::StartOnFreePort(
        [&](int p) {
          std::string cfg = WriteConfig("api.yaml", ConfigYaml(p, "Host: 127.0.0.1\n"));
          return std::make_unique<ChildProcess>(
              Harness(), std::vector<std::string>{"-f", cfg}, "",
              std::vector<std::pair<std::string, std::string>>{{"TMPDIR", tmpdir}});
        },
        "Starting server at");
    ChildProcess& p = *s.process;
    const std::string dir = tmpdir.empty() ? "/tmp" : tmpdir;
    // Known up to "-threads-"; the digits that follow are chosen by the child and must be read
    // from its output.
    const std::string prefix = "Got dump signal, writing the stacks of all threads to " + dir +
                               "/action_api_harness-" + std::to_string(p.pid()) + "-threads-";
    p.Signal(SIGUSR1);
    ASSERT_TRUE(p.WaitForStdout(prefix, 10s)) << p.Stdout();
    const std::string out = p.Stdout();
    // Takes the path out of the log line in three steps. `from` is the position of "-threads-", at
    // the end of the prefix. Searching backwards from there for the directory gives the start of
    // the path. The path then runs to the next tab, newline, blank or quote.
    const size_t from = out.find(prefix) + prefix.size() - std::string("-threads-").size();
    const size_t name_start = out.rfind(dir + "/", from);
    const std::string file =
        out.substr(name_start, out.find_first_of("\t\n \"", from) - name_start);
    EXPECT_TRUE(std::regex_match(file, std::regex(".*-threads-[0-9]{10}\\.dump"))) << file;
    std::string text;
    // The path is announced before the dump is complete, so the file is read again until the mark
    // of the dumping thread appears.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          text = testsupport::ReadFile(file);
          return text.find("(writing this dump)") != std::string::npos;
        },
        5s))
        << file;
    EXPECT_NE(text.find("#0 "), std::string::npos) << text;
    EXPECT_EQ(text.find("no answer"), std::string::npos) << text;
    // Still serving.
    auto r = testsupport::Fetch(s.port, testsupport::BuildRequest("GET", "/from/you"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.WaitExit(5s));
    // In the second round the file lies in /tmp, outside dir_, where TearDown does not reach it.
    std::filesystem::remove(file);
  }
}

TEST_F(ApiProcessTest, AStartThatFindsAPortTakenIsTriedAgainOnOthers) {
  struct Row {
    std::string name;
    int ports;
    size_t taken;  // which of them is taken before the first child binds it
  };
  // The service ends when its own port is taken; the metrics agent only logs
  // it and the service goes on.
  const std::vector<Row> rows = {{"service port", 1, 0}, {"metrics agent port", 2, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Taken by this process, which listens on it until the row ends.
    int holder = -1;
    auto take = [&holder](int port) {
      // Close-on-exec keeps the children from inheriting this socket. An inherited one would make
      // the child appear to listen on the taken port and defeat the ListensOn checks.
      holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port));
      return holder >= 0 && bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
             listen(holder, 1) == 0;
    };
    std::vector<std::vector<int>> attempts;
    bool taken = false;
    testsupport::ServingProcess s = testsupport::StartOnFreePorts(
        row.ports,
        [&](const std::vector<int>& ports) {
          // Only the first attempt meets a taken port. The test for an empty list must come before
          // push_back, which ends that state.
          if (attempts.empty()) taken = take(ports[row.taken]);
          attempts.push_back(ports);
          std::string extra = "Host: 127.0.0.1\n";
          if (ports.size() > 1) {
            extra += "Prometheus:\n  Host: 127.0.0.1\n  Port: " + std::to_string(ports[1]) + "\n";
          }
          std::string cfg = WriteConfig("api.yaml", ConfigYaml(ports[0], extra));
          return std::make_unique<ChildProcess>(Harness(), std::vector<std::string>{"-f", cfg});
        },
        "Starting server at");
    // Checked out here because the callback returns a process and so cannot use ASSERT.
    ASSERT_TRUE(taken);
    // The first child announced itself and failed to bind (the port
    // listening, but not in the child, does not count); the second serves on
    // other ports.
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(s.ports, attempts[1]);
    // The port found taken must not be offered again in the second attempt, in either position.
    EXPECT_EQ(std::count(attempts[1].begin(), attempts[1].end(), attempts[0][row.taken]), 0);
    ASSERT_FALSE(s.process->exited()) << s.process->Stderr();
    for (int port : s.ports) EXPECT_TRUE(testsupport::ListensOn(s.process->pid(), port)) << port;
    EXPECT_FALSE(testsupport::ListensOn(s.process->pid(), attempts[0][row.taken]));
    // The returned process is the second child, so its standard error holds nothing of the first
    // one's failure.
    EXPECT_EQ(s.process->Stderr().find("address already in use"), std::string::npos);
    auto r = testsupport::Fetch(s.port, testsupport::BuildRequest("GET", "/from/you"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    close(holder);
  }
}

TEST_F(ApiProcessTest, SigtermLetsTheActiveRequestFinishAndRefusesNewConnections) {
  int port = 0;
  auto p = StartServing(port);
  testsupport::HttpConnection active(port);
  ASSERT_TRUE(active.Send(testsupport::BuildRequest("GET", "/test/sleep?ms=2000")));
  ASSERT_TRUE(p->WaitForStderr("sleep started", 10s));

  p->Signal(SIGTERM);
  // Each poll opens a connection of its own and drops it at once. The limit is shorter than the 2
  // second sleep, so the refusal is seen while the active request still runs.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !testsupport::HttpConnection(port).connected(); },
                                     1500ms))
      << "new connections are still accepted while draining";

  auto r = active.Read(10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "slept");
  // Timed from the answer, not from the signal: once the last request is done the process must end
  // promptly and not wait for the forced kill.
  auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(p->WaitExit(5s));
  EXPECT_EQ(p->exit_code(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - answered, 1500ms);
  EXPECT_EQ(p->Stdout().find("Still alive"), std::string::npos);
}

TEST_F(ApiProcessTest, SigtermWithARequestThatNeverEndsForceKillsAfterFiveAndAHalfSeconds) {
  int port = 0;
  // Timeout 0 keeps the service's own request timeout from ending the sleep; ms=-1 makes it
  // endless.
  auto p = StartServing(port, "Timeout: 0\n");
  testsupport::HttpConnection active(port);
  ASSERT_TRUE(active.Send(testsupport::BuildRequest("GET", "/test/sleep?ms=-1")));
  ASSERT_TRUE(p->WaitForStderr("sleep started", 10s));

  auto start = std::chrono::steady_clock::now();
  p->Signal(SIGTERM);
  ASSERT_TRUE(p->WaitExit(20s));
  auto took = std::chrono::steady_clock::now() - start;
  // The process dies of the signal itself and does not exit with a code, so term_signal is checked
  // here where the other tests look at exit_code.
  EXPECT_EQ(p->term_signal(), SIGTERM);
  // The lower bound leaves 100 ms of slack under the 5.5 seconds; the upper one is wide to allow
  // for slow machines.
  EXPECT_GE(took, 5400ms);
  EXPECT_LT(took, 15s);
  EXPECT_NE(p->Stdout().find("Still alive after 5.5s, going to force kill the process..."),
            std::string::npos)
      << p->Stdout();
}

TEST_F(ApiProcessTest, ListenerFailuresWriteTheStartLineThenTheErrorAndEndWithStatusTwo) {
  int busy_port = 0;
  // A serving process holds the busy port for the whole test and is asked at the end whether it
  // still answers.
  auto holder = StartServing(busy_port);
  int free_port = testsupport::FreePort();
  struct Row {
    std::string name;
    std::string extra;
    int64_t port;
    std::string host;   // as the start line and the error show it
    std::string error;  // the whole error text
  };
  // In the first row only the key is configured, so the certificate's name is empty and the
  // message reads "open :" with nothing between. Ports are int64_t here too, so that the start
  // line and the error can show the number as written.
  const std::vector<Row> rows = {
      {"key file without certificate", "KeyFile: " + dir_ + "/missing.key\n", free_port, "0.0.0.0",
       "open : no such file or directory"},
      {"certificate file missing",
       "CertFile: " + dir_ + "/missing.crt\nKeyFile: " + dir_ + "/missing.key\n", free_port,
       "0.0.0.0", "open " + dir_ + "/missing.crt: no such file or directory"},
      {"address in use", "Host: 127.0.0.1\n", busy_port, "127.0.0.1",
       "listen tcp 127.0.0.1:" + std::to_string(busy_port) + ": bind: address already in use"},
      // Cut to 32 bits this would be port 18099: a port nobody configured.
      {"port beyond 32 bits", "", 4294985395, "0.0.0.0",
       "listen tcp 0.0.0.0:4294985395: address 4294985395: invalid port"},
      {"port just beyond the range", "Host: 127.0.0.1\n", 65536, "127.0.0.1",
       "listen tcp 127.0.0.1:65536: address 65536: invalid port"},
      {"negative port", "", -1, "0.0.0.0", "listen tcp 0.0.0.0:-1: address -1: invalid port"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string cfg = WriteConfig("fail.yaml", ConfigYaml(row.port, row.extra));
    ChildProcess p(Api(), {"-f", cfg});
    ASSERT_TRUE(p.WaitExit(10s));
    // Failing to listen ends with 2, while configuration and log failures end with 1.
    EXPECT_EQ(p.exit_code(), 2);
    // The start line comes first and only once, with the port as configured.
    std::string line = "Starting server at " + row.host + ":" + std::to_string(row.port) + "...\n";
    EXPECT_EQ(p.Stdout(), line);
    // Then the error record of the log, then the plain error line.
    std::string err = p.Stderr();
    size_t level = err.find("\"level\":\"error\"");
    ASSERT_NE(level, std::string::npos) << err;
    // Cuts out the line around the level field: from behind the previous newline, or from the
    // start of the text if there is none, up to the next newline.
    size_t record = err.rfind('\n', level) == std::string::npos ? 0 : err.rfind('\n', level) + 1;
    size_t record_end = err.find('\n', level);
    EXPECT_NE(err.substr(record, record_end - record).find(row.error), std::string::npos) << err;
    // The record contains the same error text, so the search starts behind it to find the plain
    // line.
    size_t plain = err.find(row.error + "\n", record_end);
    ASSERT_NE(plain, std::string::npos) << err;
    // If no newline comes before, rfind returns npos and adding 1 wraps to 0, the start of the
    // text.
    std::string plain_line = err.substr(err.rfind('\n', plain) + 1);
    EXPECT_TRUE(std::regex_search(plain_line, kDatedLine)) << err;
  }
  // The busy port's holder is unaffected.
  auto r = testsupport::Fetch(busy_port, testsupport::BuildRequest("GET", "/from/you"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

}  // namespace
