// Standard input as the keyboard. The link device (posix/link.h) polls it
// together with the link, so that the service loop asks it only when a key
// was seen waiting.
//
// Input that is no terminal (a pipe, a file, /dev/zero) is read in blocks,
// any Ctrl-D in a block halting; after a block the keyboard rests for
// REST_MS before it is polled again, so that input that never ends costs
// about what a terminal's keys do.
#pragma once

#include <cstdint>

#include "host/link_port.h"

class PosixKeyboard : public Keyboard {
 public:
  explicit PosixKeyboard(int fd) : fd_(fd) {}
  ~PosixKeyboard() override;
  /// Turns off ICANON, ECHO, IXON and IXOFF when the keyboard is a terminal.
  /// A server outside its terminal's foreground process group leaves the
  /// terminal alone and never reads it (SIGTTOU, SIGTTIN would stop it);
  /// after SIGCONT (fg, bg) this is decided again.
  void start() override;
  bool halt_key_poll() override;
  bool halt_signalled() const override;

  /// The descriptor to poll, or -1 once the keyboard reached end of file or
  /// while it rests.
  int poll_fd() const { return rest_until_us_ == 0 ? fd_ : -1; }
  /// The milliseconds until a resting keyboard is polled again (the poll's
  /// timeout must not be longer), or -1 when it does not rest. Ends the rest
  /// once it is over.
  int rest_ms();

  static constexpr int REST_MS = 50;
  static constexpr size_t BLOCK_SIZE = 16384;
  /// Records what the latest poll said of the keyboard.
  void set_ready(bool ready) { ready_ = ready; }
  /// False when halt_key_poll would read nothing: no key seen waiting.
  bool may_have_key() const { return fd_ >= 0 && ready_; }

 private:
  // Takes the terminal when the server is in its foreground process group,
  // and leaves it to the shell otherwise.
  void take_or_leave_terminal();
  // The keyboard is no longer read: its terminal is given back.
  void finish();
  // A block of input that is no terminal: true when it holds the halt key.
  bool read_block();

  int fd_;
  int terminal_fd_ = -1;  // the keyboard when it is a terminal
  bool ready_ = true;     // unknown until the first poll: try a read
  bool is_terminal_ = false;
  int64_t rest_until_us_ = 0;  // 0: not resting
};
