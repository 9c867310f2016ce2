// Starts a server program as a child process on ports that are free.
//
// A program that prints the port it was configured with cannot be told to
// listen on port 0, and a port found free a moment earlier may be taken by
// another test before the program binds it. So the start is tried again on
// fresh ports when binding one of them fails with "address already in use".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

struct ServingProcess {
  // Listening on every port unless it has ended (process->exited(); its
  // output says why), failed otherwise, or the time ran out.
  std::unique_ptr<ChildProcess> process;
  std::vector<int> ports;
  int port = 0;  // the first of them
  // The announcement was on standard output before the first port listened.
  bool announced_before_listening = false;
};

// Starts the program through `start(ports)`, which writes a configuration
// with `count` ports, each free a moment ago, and starts the child; then
// waits until the child has written `announcement` to its standard output
// and itself listens on every port. When binding one of the ports fails
// with "address already in use" (the child ends, or logs it and goes on),
// the child is stopped and started again on fresh ports, up to five times
// in all. `timeout` bounds each wait.
ServingProcess StartOnFreePorts(
    int count,
    const std::function<std::unique_ptr<ChildProcess>(const std::vector<int>& ports)>& start,
    const std::string& announcement, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The same with one port.
ServingProcess StartOnFreePort(const std::function<std::unique_ptr<ChildProcess>(int port)>& start,
                               const std::string& announcement,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// True when process `pid` holds a TCP socket listening on `port` (any address).
bool ListensOn(pid_t pid, int port);

// True when a connection to `port` on this machine is established: one that
// a server listening on it accepted (IPv4, or IPv6-mapped).
bool HasConnectionTo(int port);

// How many TCP sockets process `pid` holds whose peer is port `port` on this
// machine (connections it made to a server there, in any state).
int ConnectionsTo(pid_t pid, int port);

// How many files process `pid` has open; -1 when that cannot be read.
int OpenFileCount(pid_t pid);

}  // namespace testsupport
