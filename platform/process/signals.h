// The signal watcher: takes SIGTERM, SIGUSR1 and SIGUSR2 on threads of its
// own (sigwaitinfo), so no handler ever runs inside an arbitrary thread.
//
// StartSignalWatcher() must be the first call of main(), before any other
// thread exists: it blocks the three signals in the calling thread, and every
// thread started later inherits that mask, so only the watcher receives them.
//
// Signals are handled one at a time in arrival order; while one is handled at
// most one more waits, later ones are dropped.
//   SIGUSR1, SIGUSR2: the handler set with SetUsr1Handler / SetUsr2Handler
//                     (none by default: nothing happens).
//   SIGTERM: graceful stop. From then on the three signals have their default
//            effect and end the process at once; "Got signal SIGTERM, shutting
//            down..." is logged, the drain hooks start, one second later the
//            shutdown hooks start, and 5.5 seconds after the signal the
//            process logs that it is still alive and sends itself SIGTERM.
//
// Nothing here keeps the process alive: the watcher's threads are detached
// and its state is never destroyed, so main() returning ends the process.
#pragma once

#include <functional>

#include "platform/core/error.h"

namespace platform::process {

// Starts the watcher once; later calls do nothing. Fails only when the
// signal mask cannot be set or a thread cannot be started.
Error StartSignalWatcher();

// Replaces the handler of SIGUSR1 / SIGUSR2 (an empty function removes it).
// Handlers run on the watcher's thread, one at a time; an exception escaping
// one is caught and logged.
void SetUsr1Handler(std::function<void()> handler);
void SetUsr2Handler(std::function<void()> handler);

}  // namespace platform::process
