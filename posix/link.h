// The link device (a serial port or pseudo-terminal named by HEDRA_AUX) on
// POSIX; the rules of stalls, losses and reopening are LinkSession's
// (serve/link_session.h), and its waits, together with the keyboard
// (standard input), LinkWaiter's (serve/link_waiter.h) on posix/poller.h.
//
// Principles of operation:
// - The link is a terminal device; a FIFO (which reads back the server's own
//   replies), a socket or a file is refused.
// - It is put into raw 8-bit mode with CLOCAL set (posix/terminal.h); speed,
//   character size, parity, stop bits and flow control are left as the
//   system has them. It is locked against other programs (flock and
//   TIOCEXCL) and given back its own settings, unlocked, on every way out.
// - While idle the server blocks in one poll on the link's descriptor, the
//   keyboard and the halt-signal pipe (and the console while it holds output
//   it could not write); the readiness that poll reports is kept by the
//   waiter, so that the next question needs no further system call.
// - The device opened at start-up defines the link: a reopen takes only a
//   terminal owned by the same user that is no process's controlling
//   terminal and not the system console (see reopen_refusal; the start-up
//   refuses the console before opening too), and gives it the first
//   device's line settings. A pseudo-terminal named by its number is never
//   reopened: once its other end has closed, that number can only come back
//   as another terminal. Through symbolic links (socat's and emulators'
//   fixed names), a reopen takes the device back only when it is the one
//   lost (the same number, and for a pseudo-terminal the same /dev/pts
//   entry) at the end of the same links, or when a link was made anew
//   (another inode or a newer status change: socat or the emulator started
//   again); a dangling link whose pseudo-terminal number another session's
//   terminal got is refused.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "host/link_device.h"
#include "host/link_port.h"
#include "posix/keyboard.h"
#include "posix/link_path.h"
#include "posix/polled_console.h"

class PosixLinkDevice final : public LinkDevice {
 public:
  /// Opens and prepares the device at `path`; the reason of a failure is
  /// "<path>: <why>".
  static Result<std::unique_ptr<LinkDevice>> open(const std::string& path);
  ~PosixLinkDevice() override;

  Reopen reopen() override;
  LinkIo peek() override;
  LinkIo read(uint8_t* dst, size_t n) override;
  LinkIo write(const uint8_t* src, size_t n) override;
  /// The descriptor, for input or for output; no system call.
  Armed arm(LinkDirection direction) override;
  void discard_output() override;
  void close() override;
  LineFormat line_format() override { return line_; }
  LineSettings line_settings() override;
  Result<LineErrors> line_errors() override;

  /// What defines the link besides its line settings (posix/terminal.h keeps
  /// those): the first device's owner, and whether it was a pseudo-terminal
  /// named by its own /dev/pts/N.
  struct Identity {
    uid_t owner;
    bool pty_by_number;
  };

  /// What the name led to at the latest open.
  struct Seen {
    std::vector<NodeStamp> links;  // the symbolic links followed, none for a device's own name
    dev_t device = 0;              // the device's number
    NodeStamp node;                // its entry in /dev
  };

 private:
  PosixLinkDevice(std::string path, int fd, const Identity& first);

  std::string path_;
  int fd_;
  Identity first_;
  Seen seen_;
  LineFormat line_;  // as the first open found it
};
