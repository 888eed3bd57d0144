// The link device (a serial port or pseudo-terminal named by HEDRA_AUX) and
// the keyboard (standard input), served by poll.
//
// Principles of operation:
// - The link is a terminal device; a FIFO (which reads back the server's own
//   replies), a socket or a file is refused.
// - It is put into raw 8-bit mode with CLOCAL set; speed, character size,
//   parity, stop bits and flow control are left as the system has them. It
//   is locked against other programs (flock and TIOCEXCL) and given back its
//   own settings, unlocked, on every way out.
// - While idle the server blocks in one poll on the link, the keyboard and
//   the halt-signal pipe (and the console while it holds output it could not
//   write); the readiness that poll reports is kept so that the next question
//   needs no further system call.
// - A request whose bytes stop for more than STALL_MS, or a reply that the
//   line takes nothing of for that long, lets the keyboard and the halt
//   signals in, so that Ctrl-D (or SIGTERM) can still halt with write-back.
// - A hang-up, EIO or end of file loses the link: the server says so, keeps
//   the disk, and tries to open the path again every RETRY_MS. The device
//   opened at start-up defines the link: a reopen takes only a terminal
//   owned by the same user that is no process's controlling terminal (see
//   reopen_refusal), and gives it the first device's line settings. A
//   pseudo-terminal named by its number is never reopened: once its other
//   end has closed, that number can only come back as another terminal.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <memory>
#include <string>

#include "host/link_port.h"
#include "posix/polled_console.h"

constexpr int STALL_MS = 1000;
constexpr int RETRY_MS = 1000;

class PosixKeyboard : public Keyboard {
 public:
  explicit PosixKeyboard(int fd) : fd_(fd) {}
  ~PosixKeyboard() override;
  /// Turns off ICANON, ECHO, IXON and IXOFF when the keyboard is a terminal.
  /// A server outside its terminal's foreground process group leaves the
  /// terminal alone and never reads it (SIGTTOU, SIGTTIN would stop it);
  /// after SIGCONT (fg, bg) this is decided again.
  void start();
  bool halt_key_poll() override;

  /// The descriptor to poll, or -1 once the keyboard reached end of file.
  int poll_fd() const { return fd_; }
  /// Records what the latest poll said of the keyboard.
  void set_ready(bool ready) { ready_ = ready; }
  /// False when halt_key_poll would read nothing: no key seen waiting.
  bool may_have_key() const { return fd_ >= 0 && ready_; }

 private:
  // Takes the terminal when the server is in its foreground process group,
  // and leaves it to the shell otherwise.
  void take_or_leave_terminal();

  int fd_;
  int terminal_fd_ = -1;  // the keyboard when it is a terminal
  bool ready_ = true;     // unknown until the first poll: try a read
  bool is_terminal_ = false;
};

class PosixLink : public LinkPort {
 public:
  /// Opens and prepares the device at `path`; null with a reason in `error`
  /// ("<path>: <why>") when it cannot be used.
  static std::unique_ptr<PosixLink> open(const std::string& path, PosixKeyboard& keyboard,
                                         PolledConsole& console, std::string& error);
  ~PosixLink() override;

  bool link_ready() override;
  void wait_for_input(int timeout_ms = -1) override;
  LinkRead link_read(uint8_t* dst, size_t n) override;
  LinkWrite link_write(const uint8_t* src, size_t n) override;

  /// What defines the link: the first device's owner and line settings, and
  /// whether it was a pseudo-terminal named by its own /dev/pts/N.
  struct Identity {
    uid_t owner;
    termios line;
    bool pty_by_number;
  };

 private:
  PosixLink(std::string path, int fd, const Identity& first, PosixKeyboard& keyboard,
            PolledConsole& console);
  // One wait for `events` on the link, and with_keyboard for the keyboard and
  // the halt pipe, up to timeout_ms (-1: none). Meanwhile the console gets
  // its held output and due indicators. True when one of them is ready;
  // false on a timeout or an interruption.
  bool wait_for(short events, int timeout_ms, bool with_keyboard);
  // Where a request or a reply stands while the line makes no progress.
  struct Stall {
    bool stalled = false;  // STALL_MS went by without progress
    int64_t at = 0;        // when it counts as stalled; 0: not waiting yet
  };
  // Waits for the line to give or take more (`events`). Only a real stall,
  // STALL_MS without progress, lets the keyboard and the halt signals in; a
  // signal that merely interrupts the wait does not. True when the operator
  // halted meanwhile.
  bool wait_for_progress(short events, Stall& stall);
  void lose(const char* why);
  void try_reopen();
  void release();

  std::string path_;
  int fd_;
  Identity first_;
  PosixKeyboard& keyboard_;
  PolledConsole& console_;
  bool link_readable_ = false;  // the latest poll saw a waiting link byte
  std::string refused_;         // why the latest reopen was refused, as shown
};
