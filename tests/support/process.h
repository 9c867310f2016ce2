// Runs a built program as a child process for process-level tests: its
// standard output and error go to files in a private temporary directory, so
// nothing blocks on a full pipe. The destructor kills a child still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A fresh directory under TMPDIR (or /tmp); removed by the caller if wanted.
std::string MakeTempDir(const std::string& prefix = "action-test");
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
// The path of a built program, relative to the build tree (ACTION_BUILD_DIR).
std::string BuildPath(const std::string& relative);
// A TCP port on 127.0.0.1 that was free a moment ago. Another test may take
// it at any time: to start a server on it, use StartOnFreePort.
int FreePort();

// User plus system CPU time process `pid` has used so far, in seconds, from
// /proc/PID/stat; with a `tid`, that thread's alone (/proc/PID/task/TID/stat).
// 0 when it cannot be read (the process or thread is gone).
double CpuSeconds(pid_t pid, pid_t tid = 0);

// Polls `done` every 10 ms until it is true or `timeout` passes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::string& cwd = "",
               const std::vector<std::pair<std::string, std::string>>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits until the child ends; false when it is still running after `timeout`.
  bool WaitExit(std::chrono::milliseconds timeout);
  bool exited() const { return status_.has_value(); }
  // Exit status, or -1 when the child ended by a signal (or has not ended).
  int exit_code() const;
  // The signal that ended the child, or 0.
  int term_signal() const;

  std::string Stdout() const;
  std::string Stderr() const;
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const;
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::string dir_;
  std::optional<int> status_;
};

}  // namespace testsupport
