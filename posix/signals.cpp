#include "posix/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "posix/poller.h"
#include "posix/terminal.h"

namespace {

void (*break_cleanup)() = nullptr;
volatile sig_atomic_t halt_flag = 0;
volatile sig_atomic_t continue_flag = 0;
// Made at the first wait rather than at start: under a tight limit of open
// files the link and the kept disk come first, and poll wakes on a signal
// without it too.
volatile sig_atomic_t halt_pipe[2] = {-1, -1};
bool halt_pipe_tried = false;

// The break's sequence is the program's own (it ends the process); without
// one, the terminals are still given back.
void on_break_signal(int) {
  if (break_cleanup) break_cleanup();
  give_back_terminals();
  _exit(1);
}

void on_halt_signal(int signal) {
  int saved_errno = errno;
  if (signal == SIGCONT) {
    continue_flag = 1;
  } else {
    halt_flag = 1;
  }
  // The flag is already set, so whoever wakes on the byte finds it.
  if (halt_pipe[1] >= 0) {
    char byte = 1;
    ssize_t ignored = write(halt_pipe[1], &byte, 1);
    (void)ignored;
  }
  errno = saved_errno;
}

// pipe2 is not everywhere: the flags are set one by one, before the
// handlers see the pipe. A signal that came before it is written into it.
void open_halt_pipe() {
  int fds[2];
  if (pipe(fds) != 0) return;
  for (int fd : fds) {
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      close(fds[0]);
      close(fds[1]);
      return;
    }
  }
  halt_pipe[0] = fds[0];
  halt_pipe[1] = fds[1];
  if (halt_flag || continue_flag) {
    char byte = 1;
    ssize_t ignored = write(fds[1], &byte, 1);
    (void)ignored;
  }
}

// Nothing to do: the write that raised it fails with EINTR, and the console
// holds its output (posix/console.h).
void on_background_output(int) {}

void handle(int signal, void (*handler)(int), int flags = SA_RESTART) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  sigaction(signal, &action, nullptr);
}

}  // namespace

void install_signal_handlers(void (*on_break)()) {
  break_cleanup = on_break;
  handle(SIGINT, on_break_signal);
  handle(SIGQUIT, on_break_signal);
  handle(SIGTERM, on_halt_signal);
  handle(SIGHUP, on_halt_signal);
  handle(SIGCONT, on_halt_signal);
  handle(SIGPIPE, SIG_IGN);
  handle(SIGXFSZ, SIG_IGN);
  handle(SIGTTIN, SIG_IGN);
  // Not restarted: the kernel would raise it again and again.
  handle(SIGTTOU, on_background_output, 0);
}

bool halt_signal_arrived() { return halt_flag != 0; }

Waitable halt_signal_waitable() {
  if (!halt_pipe_tried) {
    halt_pipe_tried = true;
    open_halt_pipe();
  }
  return fd_waitable(halt_pipe[0], Waitable::Kind::readable);
}

bool continue_signal_taken() {
  if (!continue_flag) return false;
  // Cleared before draining: a SIGCONT arriving meanwhile sets it again, even if its byte is
  // swallowed.
  continue_flag = 0;
  char bytes[64];
  while (halt_pipe[0] >= 0 && read(halt_pipe[0], bytes, sizeof bytes) > 0) {
  }
  return true;
}
