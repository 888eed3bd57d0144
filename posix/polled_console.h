// What the POSIX link's waits need of the console: the indicators that are
// due, and the descriptor to watch while output waits for a console that
// took less than it was given. PosixConsole is the one on standard output;
// tests may give the link any other.
#pragma once

#include "host/console.h"
#include "host/poller.h"
#include "posix/poller.h"

class PolledConsole : public StatusConsole, public ConsoleWaits {
 public:
  /// The descriptor to poll for POLLOUT while output waits for the console,
  /// or -1.
  virtual int poll_fd() const = 0;
  /// poll_fd(), watched for room to write.
  Waitable held_output() const final { return fd_waitable(poll_fd(), Waitable::Kind::writable); }
};
