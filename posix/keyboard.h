// Standard input as the keyboard. The link's waits (serve/link_waiter.h)
// poll it together with the link, so that the service loop asks it only when
// a key was seen waiting.
//
// Input that is no terminal (a pipe, a file, /dev/zero) is read in blocks,
// any Ctrl-D in a block halting; after a block the keyboard rests for
// REST_MS before it is polled again, so that input that never ends costs
// about what a terminal's keys do.
#pragma once

#include <cstdint>

#include "host/poller.h"

class PosixKeyboard : public WaitableKeyboard {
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

  /// Standard input, unwatched once it reached end of file or while it
  /// rests.
  Waitable key_waitable() override;
  /// The halt-signal pipe of posix/signals.h.
  Waitable halt_waitable() override;
  int rest_ms() override;
  void seen(bool waiting) override { ready_ = waiting; }
  void let_in() override { ready_ = true; }
  bool may_act() const override;

  static constexpr int REST_MS = 50;
  static constexpr size_t BLOCK_SIZE = 16384;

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
