// The link device (a serial port or pseudo-terminal named by HEDRA_AUX) and
// the keyboard (standard input), served by poll.
//
// Principles of operation:
// - The link is put into raw 8-bit mode with CLOCAL set; speed, character
//   size, parity, stop bits and flow control are left as the system has them.
//   It is locked against other programs (flock, and TIOCEXCL on a terminal).
// - While idle the server blocks in one poll on the link, the keyboard and
//   the halt-signal pipe; the readiness that poll reports is kept so that the
//   next question needs no further system call.
// - A request whose bytes stop for more than STALL_MS lets the keyboard in, so
//   that Ctrl-D (or SIGTERM) can still halt with write-back.
// - A hang-up, EIO or end of file loses the link: the server says so, keeps
//   the disk, and tries to open the device again every RETRY_MS.
#pragma once

#include <memory>
#include <string>

#include "link/posix_console.h"
#include "link/link_port.h"

constexpr int STALL_MS = 1000;
constexpr int RETRY_MS = 1000;

class PosixKeyboard : public Keyboard {
 public:
  explicit PosixKeyboard(int fd) : fd_(fd) {}
  ~PosixKeyboard() override;
  /// Turns off ICANON and ECHO when the keyboard is a terminal.
  void start();
  bool halt_key_poll() override;

  /// The descriptor to poll, or -1 once the keyboard reached end of file.
  int poll_fd() const { return fd_; }
  /// Records what the latest poll said of the keyboard.
  void set_ready(bool ready) { ready_ = ready; }
  /// False when halt_key_poll would read nothing: no key seen waiting.
  bool may_have_key() const { return fd_ >= 0 && ready_; }

 private:
  int fd_;
  bool ready_ = true;  // unknown until the first poll: try a read
  bool is_terminal_ = false;
};

class PosixLink : public LinkPort {
 public:
  /// Opens and prepares the device at `path`; null with a reason in `error`
  /// ("<path>: <why>") when it cannot be used.
  static std::unique_ptr<PosixLink> open(const std::string& path, PosixKeyboard& keyboard,
                                         PosixConsole& console, std::string& error);
  ~PosixLink() override;

  bool link_ready() override;
  void wait_for_input(int timeout_ms = -1) override;
  LinkRead link_read(uint8_t* dst, size_t n) override;
  void link_write(const uint8_t* src, size_t n) override;

 private:
  PosixLink(std::string path, int fd, PosixKeyboard& keyboard, PosixConsole& console);
  // Polls link, keyboard and halt pipe; true when something was ready.
  bool poll_all(int timeout_ms, bool with_keyboard);
  void lose(const char* why);
  void try_reopen();
  void release();

  std::string path_;
  int fd_;
  PosixKeyboard& keyboard_;
  PosixConsole& console_;
  bool link_readable_ = false;  // the latest poll saw a waiting link byte
};
