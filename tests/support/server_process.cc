#include "tests/support/server_process.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace testsupport {

namespace {

// Inodes of the sockets listening on `port` in the network namespace of
// `pid`, from the kernel's socket tables.
std::set<std::string> ListeningInodes(pid_t pid, int port) {
  std::set<std::string> inodes;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

}  // namespace

bool ListensOn(pid_t pid, int port) {
  std::set<std::string> inodes = ListeningInodes(pid, port);
  if (inodes.empty()) return false;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    char target[128];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string link(target, static_cast<size_t>(n));
    // "socket:[12345]"
    if (link.rfind("socket:[", 0) == 0 && inodes.count(link.substr(8, link.size() - 9))) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

ServingProcess StartOnFreePort(const std::function<std::unique_ptr<ChildProcess>(int port)>& start,
                               const std::string& announcement, std::chrono::milliseconds timeout) {
  ServingProcess s;
  for (int attempt = 0; attempt < 5; ++attempt) {
    s.port = FreePort();
    s.process = start(s.port);
    s.announced_before_listening = false;
    ChildProcess& p = *s.process;
    // A child that fails to listen announces itself too, and then ends.
    bool announced = p.WaitForStdout(announcement, timeout);
    if (announced && !ListensOn(p.pid(), s.port)) {
      WaitUntil(
          [&] { return ListensOn(p.pid(), s.port) || p.WaitExit(std::chrono::milliseconds(0)); },
          timeout);
      s.announced_before_listening = !p.exited();
    }
    if (!p.WaitExit(std::chrono::milliseconds(0)) ||
        p.Stderr().find("address already in use") == std::string::npos) {
      return s;
    }
  }
  return s;
}

}  // namespace testsupport
