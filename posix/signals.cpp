#include "posix/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "posix/terminal.h"

namespace {

void (*break_cleanup)() = nullptr;
volatile sig_atomic_t halt_flag = 0;
volatile sig_atomic_t continue_flag = 0;
int halt_pipe[2] = {-1, -1};

void on_break_signal(int) {
  give_back_settings();
  if (break_cleanup) break_cleanup();
  _exit(1);
}

void on_halt_signal(int signal) {
  int saved_errno = errno;
  if (signal == SIGCONT) {
    continue_flag = 1;
  } else {
    halt_flag = 1;
  }
  if (halt_pipe[1] >= 0) {
    char byte = 1;
    ssize_t ignored = write(halt_pipe[1], &byte, 1);
    (void)ignored;
  }
  errno = saved_errno;
}

// pipe2 is not everywhere: the flags are set one by one, before any handler
// that writes to the pipe is installed.
bool open_halt_pipe() {
  if (pipe(halt_pipe) != 0) return false;
  for (int fd : halt_pipe) {
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      close(halt_pipe[0]);
      close(halt_pipe[1]);
      return false;
    }
  }
  return true;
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

void install_break_handlers(void (*on_break)()) {
  break_cleanup = on_break;
  if (halt_pipe[0] < 0 && !open_halt_pipe()) halt_pipe[0] = halt_pipe[1] = -1;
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

bool halt_requested() { return halt_flag != 0; }

int halt_waitable() { return halt_pipe[0]; }

bool continue_signal_taken() {
  if (!continue_flag) return false;
  continue_flag = 0;
  char bytes[64];
  while (halt_pipe[0] >= 0 && read(halt_pipe[0], bytes, sizeof bytes) > 0) {
  }
  return true;
}
