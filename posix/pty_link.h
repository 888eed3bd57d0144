// The server's own pseudo-terminal as the link (pty, pty:PATH;
// host/link_form.h), for an emulator whose serial port opens a device: the
// server holds the master side, the emulator opens the slave side, which
// the link line names, or PATH, a symbolic link the server makes to it.
//
// Principles of operation:
// - Made with posix_openpt, grantpt, unlockpt and ptsname; raw, 8 bits, no
//   parity, no echo. The terminal is the server's own: nothing is given
//   back but the symbolic link.
// - PATH is made only where nothing is. Anything at PATH ends the start-up,
//   but for what a server that was killed (SIGKILL) before it could remove
//   its link left: the user's own symbolic link to a /dev/pts/N that is now
//   nobody's (gone) or this server's own. The link is removed at every end
//   (the halt, SIGTERM, SIGHUP, the break and an end for lack of memory,
//   through give_back_pty_link), if it still points to this terminal.
// - The master is polled as any link while the emulator has the slave open;
//   before it first opens it, the master is an idle line, so the device is
//   open from the start. Once the emulator has closed its end, the master
//   reports a hang-up at every poll: the device is closed then and watches
//   nothing, and the session's reopen every RETRY_MS looks (one poll, no
//   wait) whether the slave is open again, or bytes wait that it sent before
//   it closed its end again between two looks, so that a closed emulator
//   costs one wake-up a second and no spin.
#pragma once

#include <memory>
#include <string>

#include "host/link_device.h"
#include "host/link_form.h"
#include "host/result.h"

class PtyLinkDevice final : public LinkDevice {
 public:
  /// Makes the pseudo-terminal, and the link at form.path when one is
  /// named. A failure's reason is "<name>: <why>".
  static Result<std::unique_ptr<LinkDevice>> open(const LinkForm& form);
  /// Closes the master and removes the link.
  ~PtyLinkDevice() override;

  /// Open again once the slave no longer hangs up, or bytes wait: one poll,
  /// no wait.
  Reopen reopen() override;
  LinkIo peek() override { return {}; }
  LinkIo read(uint8_t* dst, size_t n) override;
  LinkIo write(const uint8_t* src, size_t n) override;
  /// The master while open; nothing while the emulator's end is closed.
  Armed arm(LinkDirection direction) override;
  void discard_output() override;
  /// The emulator closed its end: the master is kept for its next open.
  void close() override { open_ = false; }
  LineFormat line_format() override { return {}; }  // no line: the indicator keeps a frame
  LineSettings line_settings() override;
  std::string describe() override;
  std::string describe_start() override;

 private:
  PtyLinkDevice(int master, std::string slave, std::string link);

  int master_;
  std::string slave_;  // /dev/pts/N
  std::string link_;   // the symbolic link made to it, or ""
  bool open_ = true;
};

/// Removes the symbolic link made to the server's pseudo-terminal, if it
/// still points to it. Async-signal-safe.
void give_back_pty_link();
