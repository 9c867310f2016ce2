/*
 * Helpers that start a program under test and watch it from outside, by polling. ChildProcess
 * forks, points the child's output at two files in a directory of its own, and the WaitForStdout
 * and WaitForStderr methods reread those files until a text appears. WaitExit reaps the child and
 * stores the raw wait status in status_. The exit code, the ending signal and the destructor's
 * choice to kill all rest on that field, so an end counts only once WaitExit has seen it.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

std::string MakeTempDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the six X's in place, so it needs a writable, null-terminated copy; the final
  // name is read back from it.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  return buf.data();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as empty, so polling a child's output before the child has
// created the file simply finds no text yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string BuildPath(const std::string& relative) {
  const char* dir = std::getenv("ACTION_BUILD_DIR");
  if (!dir || !*dir) throw std::runtime_error("ACTION_BUILD_DIR is not set");
  return std::string(dir) + "/" + relative;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname below reads back its choice.
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

double CpuSeconds(pid_t pid, pid_t tid) {
  std::string path = "/proc/" + std::to_string(pid);
  if (tid != 0) path += "/task/" + std::to_string(tid);
  std::ifstream in(path + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: fields are counted
  // after its last ")". utime and stime are fields 14 and 15.
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  unsigned long long utime = 0, stime = 0;
  // The eleven starred conversions skip fields 3 to 13 and are not counted, so success is exactly
  // 2.
  if (std::sscanf(text.c_str() + paren + 1,
                  " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) {
    return 0;
  }
  // The times are in clock ticks: 150 + 50 ticks at 100 per second give 2.0.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Tested before the deadline, so a timeout of 0 still checks once.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& cwd,
                           const std::vector<std::pair<std::string, std::string>>& env) {
  dir_ = MakeTempDir("child");
  std::string out = dir_ + "/stdout";
  std::string err = dir_ + "/stderr";
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    // Nothing else of the test process goes along: an inherited listening
    // socket would look like the child's own.
    close_range(3, ~0U, 0);
    // The output files are already open, so a relative temporary path is unaffected, but a
    // relative `program` resolves against `cwd`. _exit skips the exit handlers and stdio buffers
    // copied from the parent.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    // Start with no signal blocked or ignored, whatever the test runner did.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  // Once reaped, the pid may belong to another process, so it is killed only while status_ is
  // empty.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void ChildProcess::Signal(int sig) const { kill(pid_, sig); }

bool ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once; later calls answer from the stored status.
  if (status_) return true;
  return WaitUntil(
      [&] {
        int st = 0;
        // WNOHANG makes waitpid return 0 while the child runs, which leaves status_ empty and the
        // polling going.
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) status_ = st;
        return status_.has_value();
      },
      timeout);
}

int ChildProcess::exit_code() const {
  if (!status_ || !WIFEXITED(*status_)) return -1;
  return WEXITSTATUS(*status_);
}

int ChildProcess::term_signal() const {
  if (!status_ || !WIFSIGNALED(*status_)) return 0;
  return WTERMSIG(*status_);
}

std::string ChildProcess::Stdout() const { return ReadFile(dir_ + "/stdout"); }
std::string ChildProcess::Stderr() const { return ReadFile(dir_ + "/stderr"); }

bool ChildProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Stdout().find(text) != std::string::npos; }, timeout);
}

bool ChildProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Stderr().find(text) != std::string::npos; }, timeout);
}

}  // namespace testsupport
