#include "posix/terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Two terminals at most: the link and the keyboard.
struct Saved {
  volatile sig_atomic_t fd = -1;
  volatile sig_atomic_t exclusive = 0;
  termios settings{};
};
Saved saved[2];

void give_back(const Saved& s) {
#ifdef TIOCNXCL
  if (s.exclusive) ioctl(s.fd, TIOCNXCL);
#endif
  // A server sent to the background meanwhile leaves its controlling
  // terminal to the shell, which has set it already (and SIGTTOU would stop
  // the server here).
  pid_t foreground = tcgetpgrp(s.fd);
  if (foreground >= 0 && foreground != getpgrp()) return;
  tcsetattr(s.fd, TCSANOW, &s.settings);
}

}  // namespace

void remember_terminal(int fd, const termios& original, bool exclusive) {
  for (Saved& s : saved) {
    if (s.fd == -1) {
      s.settings = original;
      s.exclusive = exclusive;
      s.fd = fd;
      return;
    }
  }
}

void restore_terminal(int fd) {
  for (Saved& s : saved) {
    if (s.fd == fd) {
      give_back(s);
      s.fd = -1;
    }
  }
}

void forget_terminal(int fd) {
  for (Saved& s : saved) {
    if (s.fd == fd) s.fd = -1;
  }
}

void restore_all_terminals() {
  for (Saved& s : saved) {
    if (s.fd != -1) give_back(s);
  }
}
