// scripts/run.sh itself, with the programs of this build tree, a temporary
// state folder and free ports (its overrides for tests): it brings the
// system up, serves, keeps the data across runs, stops everything it started
// on SIGTERM, and refuses a port that is taken.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

// Set by the build as a macro: the root of the source tree. Only the script comes from here; the
// programs it runs come from the build tree that StartScript passes on.
const std::string kSource = ACTION_SOURCE_DIR;
// Must match the text that run.sh prints once all is up. If the wording there changes, the tests
// wait out their full 180 seconds and fail.
const std::string kReady = "Ctrl-C stops everything.";

struct Ports {
  int api = 0, rpc = 0, db = 0, etcd = 0, etcd_peer = 0;
};

// The numbers are distinct but not reserved: the set turns down a number already given out in this
// call, so after 40001 a second 40001 makes the loop ask again. Nothing here holds the ports until
// the script's programs bind them.
Ports FreePorts() {
  std::set<int> seen;
  auto next = [&] {
    int p;
    do p = testsupport::FreePort();
    while (!seen.insert(p).second);
    return p;
  };
  // A braced list is evaluated left to right, so the values fill the members in the order Ports
  // declares them.
  return {next(), next(), next(), next(), next()};
}

// True when nothing holds `port` on 127.0.0.1 this moment.
bool PortFree(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // bind alone answers the question, without listen. SO_REUSEADDR is not set, so on Linux a port
  // with old connections in TIME_WAIT counts as taken too.
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The caller owns the process and the state folder; passing the same folder again is what lets a
// later run find earlier data. `args` follow the script's path on the command line. Bash is
// started by name, so the script needs no execute permission here.
std::unique_ptr<ChildProcess> StartScript(const std::string& state, const Ports& ports,
                                          const std::vector<std::string>& args = {}) {
  // Null when the variable is unset. The fallback below matters, because building a std::string
  // from a null pointer is undefined.
  const char* build = std::getenv("ACTION_BUILD_DIR");
  std::vector<std::string> argv{kSource + "/scripts/run.sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<ChildProcess>(
      "/bin/bash", argv, "",
      std::vector<std::pair<std::string, std::string>>{
          {"ACTION_RUN_STATE", state},
          {"ACTION_RUN_BUILD_DIR", build ? build : ""},
          {"ACTION_RUN_API_PORT", std::to_string(ports.api)},
          {"ACTION_RUN_RPC_PORT", std::to_string(ports.rpc)},
          {"ACTION_RUN_DB_PORT", std::to_string(ports.db)},
          {"ACTION_RUN_ETCD_PORT", std::to_string(ports.etcd)},
          {"ACTION_RUN_ETCD_PEER_PORT", std::to_string(ports.etcd_peer)}});
}

// Every process below `root`, from the kernel's process table.
std::set<pid_t> Descendants(pid_t root) {
  // One pass over /proc maps each parent to its children, then a walk from `root` collects what
  // hangs below it. It is a snapshot: a process started or ended during the scan may be missed,
  // and one whose parent has died hangs under another process and is not found.
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      // Names that are not numbers, such as "self" or "meminfo", give 0 and are skipped.
      pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
      std::string stat;
      std::getline(in, stat);
      // pid (comm) state ppid ...; comm may hold blanks and parentheses.
      size_t close = stat.rfind(')');
      // Also the way out for a process that ended after readdir named it: the file does not open,
      // the line stays empty and holds no parenthesis.
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      // From "812 (a (b) c) S 640 ..." the scan starts behind the last parenthesis and reads state
      // S and parent 640.
      if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2) {
        children[ppid].push_back(pid);
      }
    }
    closedir(d);
  }
  std::set<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p]) {
      // Only a pid seen for the first time is queued. With 10 the parent of 11 and 12, and 11 the
      // parent of 13, root 10 gives {11, 12, 13}; the root itself is not in the result.
      if (out.insert(c).second) todo.push_back(c);
    }
  }
  return out;
}

// Two ways to be gone: no stat line to read, or state Z, a process that has ended but has not been
// reaped. The second counts because an orphan is reaped by whatever process adopts it, maybe late.
// In "812 (etcd) Z 1" the state letter stands two places after the last parenthesis.
bool Gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Sends SIGTERM and waits, so that a failed test leaves nothing running.
struct Stopper {
  // Not owned. The tests declare the Stopper after the unique_ptr, so its destructor runs first,
  // while the process object is still alive.
  ChildProcess* p;
  ~Stopper() {
    if (p && !p->exited()) {
      p->Signal(SIGTERM);
      p->WaitExit(30s);
    }
  }
};

// Returns the body alone; the HTTP status is not looked at. A missing answer becomes a readable
// text, so a comparison fails with a clear message. The GET routes take their JSON in the body
// too.
std::string Ask(int port, const std::string& method, const std::string& target,
                const std::string& body) {
  auto r = testsupport::Fetch(
      port,
      testsupport::BuildRequest(method, target, {{"Content-Type", "application/json"}}, body));
  return r ? r->body : "(no answer)";
}

// The second run looks for this id under this ip, so the two must stay in step with that request.
const std::string kAction =
    "{\"id\":\"run-1\",\"subjectId\":\"u\",\"subjectName\":\"n\",\"subjectDescription\":\"\","
    "\"subjectType\":\"user\",\"subjectAction\":\"login\",\"objectId\":\"o\",\"objectName\":\"\","
    "\"objectDescription\":\"\",\"ip\":\"10.9.9.9\",\"requestUrl\":\"/\",\"executeDate\":\"d\","
    "\"data\":\"\"}";

TEST(RunScriptTest, ServesKeepsItsDataAndStopsEverythingOnSigterm) {
  // Made once, outside the loop: both runs share the folder, while each gets fresh ports.
  const std::string state = testsupport::MakeTempDir("run-state");
  std::string first_password;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const Ports ports = FreePorts();
    auto script = StartScript(state, ports);
    Stopper stopper{script.get()};
    // Both checks wait 0ms and WaitUntil repeats them, so a script that dies early ends the wait
    // at once. The next assertion tells the two outcomes apart.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return script->WaitForStdout(kReady, 0ms) || script->WaitExit(0ms); }, 180s));
    ASSERT_FALSE(script->exited()) << script->Stdout() << "\n--- stderr:\n" << script->Stderr();
    EXPECT_NE(script->Stdout().find("listens on http://127.0.0.1:" + std::to_string(ports.api)),
              std::string::npos);
    EXPECT_EQ(Ask(ports.api, "GET", "/from/me", ""),
              "{\"success\":true,\"code\":200,\"msg\":\"OK\",\"data\":null}");
    if (run == 0) {
      EXPECT_EQ(Ask(ports.api, "POST", "/add-actions", kAction),
                "{\"success\":true,\"code\":200,\"msg\":\"OK\",\"data\":{}}");
    } else {
      // The second run found the first run's data.
      EXPECT_NE(Ask(ports.api, "GET", "/get-actions-by-ip", "{\"ip\":\"10.9.9.9\"}")
                    .find("\"id\":\"run-1\""),
                std::string::npos);
    }

    // Must be taken while the system runs: once the script has ended, its children can no longer
    // be found through its pid.
    const std::set<pid_t> started = Descendants(script->pid());
    // MariaDB (under its launcher), action-rpc and action-api at least.
    EXPECT_GE(started.size(), 4u);

    // The database password: made on the first start, kept for the next, for
    // our eyes only, and in no command line and no output.
    const std::string password_file = state + "/db-password";
    const std::string password = testsupport::ReadFile(password_file);
    // Fatal, because the searches below need a real text: find with an empty string matches at
    // position 0, and a very short one could match by chance.
    ASSERT_GE(password.size(), 8u);
    if (run == 0) first_password = password;
    EXPECT_EQ(password, first_password) << "kept across runs";
    for (const std::string& f :
         {password_file, state + "/etc/action-api.yaml", state + "/etc/action-rpc.yaml"}) {
      struct stat st {};
      ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
      // The mask drops the file type bits and leaves the permissions: read and write for the
      // owner, nothing for others.
      EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    for (pid_t p : started) {
      // The kernel parts the arguments with NUL bytes; std::string::find does not stop at them.
      std::string cmdline = testsupport::ReadFile("/proc/" + std::to_string(p) + "/cmdline");
      EXPECT_EQ(cmdline.find(password), std::string::npos) << "pid " << p;
    }
    EXPECT_EQ((script->Stdout() + script->Stderr()).find(password), std::string::npos);
    script->Signal(SIGTERM);
    ASSERT_TRUE(script->WaitExit(30s)) << "run.sh did not stop";
    EXPECT_EQ(script->exit_code(), 0) << script->Stderr();
    EXPECT_TRUE(script->WaitForStdout("stopped", 0ms));
    for (pid_t p : started) {
      EXPECT_TRUE(testsupport::WaitUntil([&] { return Gone(p); }, 10s)) << "pid " << p << " left";
    }
  }
  // With an error_code, remove_all reports a failed removal there instead of throwing, so cleanup
  // cannot fail the test. A fatal assertion returns earlier and leaves the folder in place.
  std::error_code ignored;
  std::filesystem::remove_all(state, ignored);
}

TEST(RunScriptTest, RefusesAPortThatIsTaken) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel picks a port; getsockname reads it back below.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Ports ports = FreePorts();
  // Only this port is replaced, so the message must name it and its own override.
  ports.rpc = ntohs(addr.sin_port);

  const std::string state = testsupport::MakeTempDir("run-state");
  auto script = StartScript(state, ports);
  Stopper stopper{script.get()};
  ASSERT_TRUE(script->WaitExit(30s));
  // Held until the script has ended; closed earlier, the port could look free to it.
  close(fd);
  EXPECT_NE(script->exit_code(), 0);
  EXPECT_NE(script->Stderr().find("port " + std::to_string(ports.rpc) + " on 127.0.0.1 is taken"),
            std::string::npos)
      << script->Stderr();
  // The way out is named: the overrides, not an edit of tracked files.
  EXPECT_NE(script->Stderr().find("ACTION_RUN_RPC_PORT="), std::string::npos) << script->Stderr();
  // Nothing was started: not even the database's data folder.
  EXPECT_FALSE(std::filesystem::exists(state + "/mariadb"));
  std::error_code ignored;
  std::filesystem::remove_all(state, ignored);
}

TEST(RunScriptTest, InstancesRegisterInEtcdAndOneMayBeStoppedByHand) {
  const std::string state = testsupport::MakeTempDir("run-state");
  Ports ports = FreePorts();
  // Two instances on consecutive ports: the second must be free too.
  while (!PortFree(ports.rpc + 1)) ports.rpc = testsupport::FreePort();
  auto script = StartScript(state, ports, {"--instances", "2"});
  Stopper stopper{script.get()};
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return script->WaitForStdout(kReady, 0ms) || script->WaitExit(0ms); }, 180s));
  ASSERT_FALSE(script->exited()) << script->Stdout() << "\n--- stderr:\n" << script->Stderr();
  const std::string out = script->Stdout();
  EXPECT_NE(out.find("etcd listens on 127.0.0.1:" + std::to_string(ports.etcd)), std::string::npos);
  std::vector<int> pids;
  for (int i = 0; i < 2; ++i) {
    const std::string line =
        "  " + std::to_string(i + 1) + "  127.0.0.1:" + std::to_string(ports.rpc + i) + "  pid ";
    size_t at = out.find(line);
    ASSERT_NE(at, std::string::npos) << out;
    pids.push_back(std::atoi(out.c_str() + at + line.size()));
  }
  EXPECT_TRUE(std::filesystem::exists(state + "/etcd/data"));
  // The state folder is new and nothing is added, so a working chain gives exactly this empty
  // listing.
  const std::string none =
      "{\"success\":true,\"code\":200,\"msg\":\"OK\",\"data\":{\"actions\":[],\"total\":0}}";
  EXPECT_EQ(Ask(ports.api, "GET", "/get-actions-by-ip", "{\"ip\":\"10.9.9.1\"}"), none);

  // One instance stopped by hand: the run goes on, the API uses the other.
  ASSERT_EQ(kill(pids[0], SIGTERM), 0);
  ASSERT_TRUE(script->WaitForStdout("an action-rpc instance ended; 1 still serve", 20s))
      << script->Stdout() << script->Stderr();
  // Repeated, since a single answer could come from the remaining instance by luck.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Ask(ports.api, "GET", "/get-actions-by-ip", "{\"ip\":\"10.9.9.1\"}"), none) << i;
  }
  EXPECT_FALSE(script->exited());

  // Taken after the first instance ended, so it holds what the script still has to stop.
  const std::set<pid_t> started = Descendants(script->pid());
  script->Signal(SIGTERM);
  ASSERT_TRUE(script->WaitExit(30s)) << "run.sh did not stop";
  EXPECT_EQ(script->exit_code(), 0) << script->Stderr();
  for (pid_t p : started) {
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Gone(p); }, 10s)) << "pid " << p << " left";
  }
  std::error_code ignored;
  std::filesystem::remove_all(state, ignored);
}

TEST(RunScriptTest, InstancesOutsideOneToEightAreRefused) {
  const Ports ports = FreePorts();
  // The nearest numbers outside the range on both sides, a word, and an empty argument. Each gets
  // its own state folder, so the check for a data folder is not blurred by an earlier case.
  for (const std::string n : {"0", "9", "two", ""}) {
    const std::string state = testsupport::MakeTempDir("run-state");
    auto script = StartScript(state, ports, {"--instances", n});
    Stopper stopper{script.get()};
    ASSERT_TRUE(script->WaitExit(30s)) << n;
    EXPECT_NE(script->exit_code(), 0) << n;
    EXPECT_NE(script->Stderr().find("--instances takes a number from 1 to 8"), std::string::npos)
        << n << ": " << script->Stderr();
    EXPECT_FALSE(std::filesystem::exists(state + "/mariadb")) << n;
    std::error_code ignored;
    std::filesystem::remove_all(state, ignored);
  }
}

}  // namespace
