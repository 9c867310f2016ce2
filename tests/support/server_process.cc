#include "tests/support/server_process.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace testsupport {

namespace {

// One row of the kernel's socket tables.
struct SocketRow {
  int local_port = 0;
  int remote_port = 0;
  std::string state;  // "0A" listening, "01" established, ...
  std::string inode;
};

int PortOf(const std::string& address) {
  size_t colon = address.rfind(':');
  return colon == std::string::npos
             ? -1
             : static_cast<int>(std::strtol(address.c_str() + colon + 1, nullptr, 16));
}

// The TCP sockets (IPv4 and IPv6) of the network namespace of `pid`.
std::vector<SocketRow> SocketTable(const std::string& pid) {
  std::vector<SocketRow> rows;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + pid + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      rows.push_back({PortOf(local), PortOf(remote), state, inode});
    }
  }
  return rows;
}

// Inodes of the sockets in `state` whose local port is `port`, in the
// network namespace of `pid`.
std::set<std::string> SocketInodes(const std::string& pid, int port, const std::string& want) {
  std::set<std::string> inodes;
  for (const SocketRow& row : SocketTable(pid)) {
    if (row.state == want && row.local_port == port) inodes.insert(row.inode);
  }
  return inodes;
}

// The inodes of the sockets among the open files of `pid`.
std::set<std::string> OwnSocketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return inodes;
  while (dirent* e = readdir(d)) {
    char target[128];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string link(target, static_cast<size_t>(n));
    // "socket:[12345]"
    if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
  }
  closedir(d);
  return inodes;
}

}  // namespace

bool ListensOn(pid_t pid, int port) {
  std::set<std::string> inodes = SocketInodes(std::to_string(pid), port, "0A");
  if (inodes.empty()) return false;
  for (const std::string& inode : OwnSocketInodes(pid)) {
    if (inodes.count(inode)) return true;
  }
  return false;
}

bool HasConnectionTo(int port) { return !SocketInodes("self", port, "01").empty(); }

int ConnectionsTo(pid_t pid, int port) {
  std::set<std::string> own = OwnSocketInodes(pid);
  int n = 0;
  for (const SocketRow& row : SocketTable(std::to_string(pid))) {
    if (row.state != "0A" && row.remote_port == port && own.count(row.inode)) ++n;
  }
  return n;
}

int OpenFileCount(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

ServingProcess StartOnFreePorts(
    int count,
    const std::function<std::unique_ptr<ChildProcess>(const std::vector<int>& ports)>& start,
    const std::string& announcement, std::chrono::milliseconds timeout) {
  ServingProcess s;
  for (int attempt = 0; attempt < 5; ++attempt) {
    s.ports.clear();
    while (static_cast<int>(s.ports.size()) < count) {
      int port = FreePort();
      if (std::find(s.ports.begin(), s.ports.end(), port) == s.ports.end()) s.ports.push_back(port);
    }
    s.port = s.ports.front();
    s.announced_before_listening = false;
    s.process.reset();  // a child still running from the last attempt
    s.process = start(s.ports);
    ChildProcess& p = *s.process;
    auto ended = [&] { return p.WaitExit(std::chrono::milliseconds(0)); };
    auto listening = [&] {
      return std::all_of(s.ports.begin(), s.ports.end(),
                         [&](int port) { return ListensOn(p.pid(), port); });
    };
    // As the error names it: "listen tcp HOST:PORT: bind: address already in use".
    auto taken = [&] {
      std::string err = p.Stderr();
      return std::any_of(s.ports.begin(), s.ports.end(), [&](int port) {
        return err.find(":" + std::to_string(port) + ": bind: address already in use") !=
               std::string::npos;
      });
    };
    // A child that fails to listen announces itself too, and then ends.
    if (p.WaitForStdout(announcement, timeout)) {
      bool early = !ListensOn(p.pid(), s.port);
      WaitUntil([&] { return listening() || ended() || taken(); }, timeout);
      s.announced_before_listening = early && ListensOn(p.pid(), s.port);
    }
    if (!ended() && listening()) return s;
    if (!taken()) return s;  // some other failure: the caller sees it
  }
  return s;
}

ServingProcess StartOnFreePort(const std::function<std::unique_ptr<ChildProcess>(int port)>& start,
                               const std::string& announcement, std::chrono::milliseconds timeout) {
  return StartOnFreePorts(
      1, [&](const std::vector<int>& ports) { return start(ports.front()); }, announcement,
      timeout);
}

}  // namespace testsupport
