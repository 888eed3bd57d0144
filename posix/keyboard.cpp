#include "posix/keyboard.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "posix/console.h"
#include "posix/poller.h"
#include "posix/signals.h"
#include "posix/terminal.h"

PosixKeyboard::~PosixKeyboard() {
  if (is_terminal_) restore_terminal(fd_);
}

void PosixKeyboard::start() {
  if (fd_ < 0 || isatty(fd_) != 1) return;
  terminal_fd_ = fd_;
  take_or_leave_terminal();
}

void PosixKeyboard::take_or_leave_terminal() {
  if (terminal_in_background(terminal_fd_)) {
    // In the background the shell owns the terminal and has set it as it
    // likes. SIGTERM, SIGHUP and the handheld's halt still end the server.
    if (is_terminal_) forget_terminal(terminal_fd_);
    is_terminal_ = false;
    fd_ = -1;
    return;
  }
  if (!quiet_keyboard_terminal(terminal_fd_)) return;
  is_terminal_ = true;
  fd_ = terminal_fd_;
  ready_ = true;
}

void PosixKeyboard::finish() {
  if (is_terminal_) restore_terminal(fd_);
  is_terminal_ = false;
  fd_ = terminal_fd_ = -1;
}

bool PosixKeyboard::halt_signalled() const { return halt_signal_arrived(); }

Waitable PosixKeyboard::key_waitable() {
  return fd_waitable(rest_until_us_ == 0 ? fd_ : -1, Waitable::Kind::readable);
}

Waitable PosixKeyboard::halt_waitable() { return ::halt_signal_waitable(); }

// Nothing but a key the latest poll saw (or a stall let in), or a halt
// signal, is for halt_key_poll to act on.
bool PosixKeyboard::may_act() const { return (fd_ >= 0 && ready_) || halt_signal_arrived(); }

bool PosixKeyboard::halt_key_poll() {
  if (halt_signal_arrived()) return true;
  if (continue_signal_taken() && terminal_fd_ >= 0) take_or_leave_terminal();
  if (fd_ < 0 || !ready_) return false;
  ready_ = false;
  pollfd in{fd_, POLLIN, 0};
  if (poll(&in, 1, 0) <= 0) return false;
  if (terminal_fd_ < 0) return read_block();
  uint8_t key = 0;
  ssize_t n = read(fd_, &key, 1);
  if (n == 1) return key == HALT_KEY;
  const int error = n < 0 ? errno : 0;
  if (error == EIO && terminal_fd_ >= 0 && terminal_in_background(terminal_fd_)) {
    // Sent to the background before SIGCONT was seen: leave the terminal.
    take_or_leave_terminal();
    return false;
  }
  // End of input: the keyboard is no longer polled.
  if (n == 0 || (error != EAGAIN && error != EINTR)) finish();
  return false;
}

bool PosixKeyboard::read_block() {
  static uint8_t block[BLOCK_SIZE];
  ssize_t n = read(fd_, block, sizeof block);
  if (n > 0) {
    rest_until_us_ = monotonic_us() + REST_MS * 1000;
    return memchr(block, HALT_KEY, static_cast<size_t>(n)) != nullptr;
  }
  if (n == 0 || (errno != EAGAIN && errno != EINTR)) finish();
  return false;
}

int PosixKeyboard::rest_ms() {
  if (rest_until_us_ == 0) return -1;
  const int64_t left_us = rest_until_us_ - monotonic_us();
  if (left_us > 0) return static_cast<int>((left_us + 999) / 1000);
  rest_until_us_ = 0;
  return -1;
}
