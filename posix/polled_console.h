// What the POSIX link needs of the console while it waits in poll: the
// indicators that are due, and the descriptor to watch while output waits
// for a console that took less than it was given. PosixConsole is the one
// on standard output; tests may give the link any other.
#pragma once

#include "host/console.h"

class PolledConsole : public StatusConsole {
 public:
  /// The descriptor to poll for POLLOUT while output waits for the console,
  /// or -1.
  virtual int poll_fd() const = 0;
  /// The console polled writable: writes what it takes.
  virtual void on_writable() = 0;
};
