/*
 * Keeps the original settings of up to two terminals so they can be put back. A slot is free while
 * its fd is -1; restore_terminal frees it, restore_all_terminals leaves it taken.
 */
#include "link/posix_terminal.h"

#include <signal.h>

namespace {

// Two terminals at most: the link and the keyboard.
struct Saved {
  volatile sig_atomic_t fd = -1;
  termios settings{};
};
Saved saved[2];

}  // namespace

void remember_terminal(int fd, const termios& original) {
  for (Saved& s : saved) {
    if (s.fd == -1) {
      s.settings = original;
      // Stored after the settings, because it marks the slot as filled.
      s.fd = fd;
      return;
    }
  }
}

void restore_terminal(int fd) {
  for (Saved& s : saved) {
    if (s.fd == fd) {
      tcsetattr(fd, TCSANOW, &s.settings);
      s.fd = -1;
    }
  }
}

void restore_all_terminals() {
  for (Saved& s : saved) {
    if (s.fd != -1) tcsetattr(s.fd, TCSANOW, &s.settings);
  }
}
