// Starts a server program as a child process on a port that is free.
//
// A program that prints the port it was configured with cannot be told to
// listen on port 0, and a port found free a moment earlier may be taken by
// another test before the program binds it. So the start is tried again with
// a fresh port when the program ends with "address already in use".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "tests/support/process.h"

namespace testsupport {

struct ServingProcess {
  // Listening on `port` unless it has ended (process->exited(); its output
  // says why) or the time ran out.
  std::unique_ptr<ChildProcess> process;
  int port = 0;
  // The announcement was on standard output before the port listened.
  bool announced_before_listening = false;
};

// Starts the program through `start(port)`, which writes the configuration
// for `port` and starts the child, then waits until the child has written
// `announcement` to its standard output and listens on the port. A child
// that ends with "address already in use" is started again on a fresh port,
// up to five times in all. `timeout` bounds each start.
ServingProcess StartOnFreePort(const std::function<std::unique_ptr<ChildProcess>(int port)>& start,
                               const std::string& announcement,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// True when process `pid` holds a TCP socket listening on `port` (any address).
bool ListensOn(pid_t pid, int port);

}  // namespace testsupport
