#include "posix/link.h"
#include "serve/link_messages.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif
#include <unistd.h>

#include "posix/console.h"
#include "posix/signals.h"
#include "posix/terminal.h"

namespace {

// Flags that not every system has; where one is missing there is nothing of
// it to turn off or to keep.
#ifndef IUCLC
#define IUCLC 0
#endif
#ifndef IMAXBEL
#define IMAXBEL 0
#endif

// Raw, 8-bit clean: no translation or special character in either
// direction. Speed, CSIZE, parity, stop bits and CRTSCTS stay untouched.
termios raw_mode(termios t) {
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
                 IUCLC | IMAXBEL);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

// The line as the user set it up for the handheld: speed, character size,
// parity, stop bits and hardware flow control. A re-plugged adapter comes
// back with the kernel's defaults; it gets these again. Every control flag
// but the device's own ones is the line's, so that flags POSIX does not name
// (CRTSCTS, CMSPAR) come along on every system.
void take_line_settings(termios& t, const termios& line) {
  constexpr tcflag_t own = CLOCAL | CREAD | HUPCL;
  t.c_cflag = (t.c_cflag & own) | (line.c_cflag & ~own);
  constexpr tcflag_t iflags = INPCK | IGNPAR;
  t.c_iflag = (t.c_iflag & ~iflags) | (line.c_iflag & iflags);
  cfsetispeed(&t, cfgetispeed(&line));
  cfsetospeed(&t, cfgetospeed(&line));
}

// True when `device` is some process's controlling terminal. The kernel tells
// a terminal's session (TIOCGSID, TIOCGPGRP) only to that session itself, so
// the controlling terminal of every process is read from /proc/<pid>/stat
// (tty_nr, the seventh field). `unknown` when /proc cannot be read.
#ifdef __linux__
bool is_controlling_terminal(dev_t device, bool& unknown) {
  DIR* proc = opendir("/proc");
  unknown = proc == nullptr;
  if (!proc) return false;
  bool found = false;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char path[sizeof "/proc//stat" + sizeof e->d_name];
    snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // pid (comm) state ppid pgrp session tty_nr ...; comm may hold anything.
    const char* p = strrchr(buf, ')');
    int pgrp = 0, session = 0, ppid = 0;
    long tty_nr = 0;
    char state = 0;
    if (!p || sscanf(p + 1, " %c %d %d %d %ld", &state, &ppid, &pgrp, &session, &tty_nr) != 5) continue;
    unsigned tty_major = static_cast<unsigned>(tty_nr >> 8) & 0xfff;
    unsigned tty_minor = (static_cast<unsigned>(tty_nr) & 0xff) | ((static_cast<unsigned>(tty_nr) >> 12) & 0xfff00);
    if (tty_nr != 0 && tty_major == major(device) && tty_minor == minor(device)) {
      found = true;
      break;
    }
  }
  closedir(proc);
  return found;
}

// Unix98 pseudo-terminal slaves, /dev/pts/N.
bool is_pty_slave(dev_t device) { return major(device) >= 136 && major(device) <= 143; }

// /dev/tty, /dev/console, /dev/ptmx and /dev/tty0 stand for other terminals.
bool is_terminal_alias(dev_t device) { return major(device) == 5 || (major(device) == 4 && minor(device) == 0); }
#else
// Without Linux's /proc nobody's controlling terminal can be told, so a
// reopen is refused (the server keeps retrying; Ctrl-D still writes back),
// and device numbers mean nothing known.
bool is_controlling_terminal(dev_t, bool& unknown) {
  unknown = true;
  return false;
}
bool is_pty_slave(dev_t) { return false; }
bool is_terminal_alias(dev_t) { return false; }
#endif

// Why a device found at the link path after a drop may not be the link, or
// null when it may. Only the same user's own terminal qualifies: a reused
// /dev/pts/N now holding a terminal window's shell, or something another
// user planted at a symbolic link, must never get the handheld's disk.
const char* reopen_refusal(const struct stat& st, const PosixLink::Identity& first) {
  if (st.st_uid != first.owner) return "owned by another user";
  if (is_terminal_alias(st.st_rdev)) return "an alias of another terminal";
  bool unknown = false;
  if (is_controlling_terminal(st.st_rdev, unknown)) return "another program's terminal (it controls a session)";
  if (unknown) return "cannot tell whose terminal it is (no /proc)";
  return nullptr;
}

// Opens, checks, locks and prepares the link device; -1 with a reason when
// unusable, `open_error` set when the open itself failed. `first` is null at
// start-up and the first device's identity on a reopen. `original` receives
// the device's own settings.
int open_device(const std::string& path, const PosixLink::Identity* first, termios& original,
                std::string& why, int& open_error) {
  open_error = 0;
  struct stat st {};
  // Nothing but a device is opened: a FIFO reads back the server's own
  // replies, a socket cannot be opened by path.
  if (stat(path.c_str(), &st) == 0 && !S_ISCHR(st.st_mode)) {
    why = "not a terminal";
    return -1;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    open_error = errno;
    why = strerror(errno);
    return -1;
  }
  const char* refusal = nullptr;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || isatty(fd) != 1) {
    refusal = "not a terminal";
  } else if (first) {
    refusal = reopen_refusal(st, *first);
  }
  if (!refusal && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) refusal = "in use by another program";
  if (!refusal && tcgetattr(fd, &original) != 0) refusal = strerror(errno);
  if (refusal) {
    why = refusal;
    close(fd);
    return -1;
  }
  termios wanted = original;
  if (first) take_line_settings(wanted, first->line);
  termios raw = raw_mode(wanted);
  tcsetattr(fd, TCSANOW, &raw);
  remember_terminal(fd, original, true);
#ifdef TIOCEXCL
  ioctl(fd, TIOCEXCL);
#endif
  return fd;
}

// Milliseconds left until `deadline_us`, rounded up, at least 0.
int ms_until(int64_t deadline_us) {
  int64_t left = deadline_us - monotonic_us();
  return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
}

}  // namespace

// ---- keyboard ----

PosixKeyboard::~PosixKeyboard() {
  if (is_terminal_) restore_terminal(fd_);
}

void PosixKeyboard::start() {
  if (fd_ < 0 || isatty(fd_) != 1) return;
  terminal_fd_ = fd_;
  take_or_leave_terminal();
}

void PosixKeyboard::take_or_leave_terminal() {
  pid_t foreground = tcgetpgrp(terminal_fd_);
  if (foreground >= 0 && foreground != getpgrp()) {
    // In the background the shell owns the terminal and has set it as it
    // likes. SIGTERM, SIGHUP and the handheld's halt still end the server.
    if (is_terminal_) forget_terminal(terminal_fd_);
    is_terminal_ = false;
    fd_ = -1;
    return;
  }
  termios current{};
  if (tcgetattr(terminal_fd_, &current) != 0) return;
  if (!is_terminal_) remember_terminal(terminal_fd_, current);
  is_terminal_ = true;
  termios quiet = current;
  quiet.c_lflag &= ~(ICANON | ECHO);
  quiet.c_iflag &= ~(IXON | IXOFF);  // Ctrl-S must not stop the console
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  tcsetattr(terminal_fd_, TCSANOW, &quiet);
  fd_ = terminal_fd_;
  ready_ = true;
}

bool PosixKeyboard::halt_key_poll() {
  if (halt_signal_received()) return true;
  if (continue_signal_taken() && terminal_fd_ >= 0) take_or_leave_terminal();
  if (fd_ < 0 || !ready_) return false;
  ready_ = false;
  pollfd in{fd_, POLLIN, 0};
  if (poll(&in, 1, 0) <= 0) return false;
  uint8_t key = 0;
  ssize_t n = read(fd_, &key, 1);
  if (n == 1) return key == HALT_KEY;
  if (n < 0 && errno == EIO && terminal_fd_ >= 0) {
    // Sent to the background before SIGCONT was seen: leave the terminal.
    pid_t foreground = tcgetpgrp(terminal_fd_);
    if (foreground >= 0 && foreground != getpgrp()) {
      take_or_leave_terminal();
      return false;
    }
  }
  if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    // End of input: the keyboard is no longer polled.
    if (is_terminal_) restore_terminal(fd_);
    is_terminal_ = false;
    fd_ = terminal_fd_ = -1;
  }
  return false;
}

// ---- link ----

std::unique_ptr<PosixLink> PosixLink::open(const std::string& path, PosixKeyboard& keyboard,
                                           PolledConsole& console, std::string& error) {
  std::string why;
  int open_error = 0;
  Identity first{};
  int fd = open_device(path, nullptr, first.line, why, open_error);
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) != 0) {
    why = strerror(errno);
    restore_terminal(fd);
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    error = path + ": " + why;
    return nullptr;
  }
  first.owner = st.st_uid;
  struct stat named {};
  first.pty_by_number = is_pty_slave(st.st_rdev) && lstat(path.c_str(), &named) == 0 && !S_ISLNK(named.st_mode);
  return std::unique_ptr<PosixLink>(new PosixLink(path, fd, first, keyboard, console));
}

PosixLink::PosixLink(std::string path, int fd, const Identity& first, PosixKeyboard& keyboard,
                     PolledConsole& console)
    : path_(std::move(path)), fd_(fd), first_(first), keyboard_(keyboard), console_(console) {}

PosixLink::~PosixLink() { release(); }

void PosixLink::release() {
  if (fd_ < 0) return;
  // Given back even when the line no longer answers, so that the next
  // device's settings are remembered in their own right.
  restore_terminal(fd_);
  close(fd_);
  fd_ = -1;
  link_readable_ = false;
}

bool PosixLink::wait_for(short events, int timeout_ms, bool with_keyboard) {
  const int64_t deadline = timeout_ms > 0 ? monotonic_us() + int64_t{timeout_ms} * 1000 : 0;
  for (;;) {
    int left = timeout_ms > 0 ? ms_until(deadline) : timeout_ms;
    int status_ms = timeout_ms != 0 ? console_.show_status() : -1;
    int wait_ms = status_ms >= 0 && (left < 0 || status_ms < left) ? status_ms : left;
    pollfd fds[4] = {
        {fd_, events, 0},
        {with_keyboard ? keyboard_.poll_fd() : -1, POLLIN, 0},
        {with_keyboard ? halt_signal_fd() : -1, POLLIN, 0},
        {console_.poll_fd(), POLLOUT, 0},
    };
    int n = poll(fds, 4, wait_ms);
    if (n < 0) {
      if (events & POLLIN) link_readable_ = false;
      return false;
    }
    if (fds[3].revents) console_.on_writable();
    // A hang-up counts as readable: the read that follows tells what it is.
    bool link = fds[0].revents != 0;
    if (events & POLLIN) link_readable_ = link;
    if (with_keyboard) keyboard_.set_ready(fds[1].revents != 0);
    if (link || fds[1].revents || fds[2].revents) return true;
    if (timeout_ms == 0 || (n == 0 && wait_ms == left)) return false;
  }
}

bool PosixLink::link_ready() {
  if (fd_ >= 0 && link_readable_) return true;
  // Right after a request nothing but the link can act: the keyboard has no
  // key seen waiting and no halt signal came. The loop then goes straight to
  // wait_for_input, whose poll asks the link first and returns at once when a
  // byte is waiting, so this zero-time poll would only repeat it.
  if (fd_ >= 0 && !keyboard_.may_have_key() && !halt_signal_received()) return false;
  wait_for(POLLIN, 0, true);
  return link_readable_;
}

void PosixLink::wait_for_input(int timeout_ms) {
  if (fd_ >= 0) {
    wait_for(POLLIN, timeout_ms, true);
    return;
  }
  if (!wait_for(POLLIN, RETRY_MS, true)) try_reopen();
}

LinkRead PosixLink::link_read(uint8_t* dst, size_t n) {
  if (fd_ < 0) return LinkRead::lost;
  Stall stall;
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd_, dst + got, n - got);
    link_readable_ = false;
    if (r > 0) {
      got += static_cast<size_t>(r);
      stall = {};
      continue;
    }
    if (r == 0) {
      lose("end of file");
      return LinkRead::lost;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      lose(strerror(errno));
      return LinkRead::lost;
    }
    // Nothing waiting: wait for the rest.
    if (wait_for_progress(POLLIN, stall)) return LinkRead::halted;
  }
  return LinkRead::complete;
}

bool PosixLink::wait_for_progress(short events, Stall& stall) {
  if (stall.stalled) {
    if (keyboard_.halt_key_poll()) return true;
    wait_for(events, -1, true);
    return false;
  }
  if (stall.at == 0) stall.at = monotonic_us() + int64_t{STALL_MS} * 1000;
  int left = ms_until(stall.at);
  if (left == 0) {
    stall.stalled = true;
    keyboard_.set_ready(true);
    return false;
  }
  wait_for(events, left, false);
  return false;
}

LinkWrite PosixLink::link_write(const uint8_t* src, size_t n) {
  Stall stall;
  while (n > 0 && fd_ >= 0) {
    ssize_t w = write(fd_, src, n);
    if (w > 0) {
      src += w;
      n -= static_cast<size_t>(w);
      stall = {};
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    // A failed line shows itself to the next read.
    if (w == 0 || errno != EAGAIN) return LinkWrite::sent;
    // The line takes nothing (output held by flow control, a peer that does
    // not read): as for a stalled request, the operator may halt after
    // STALL_MS, and the rest of the reply is then thrown away.
    if (wait_for_progress(POLLOUT, stall)) {
      tcflush(fd_, TCOFLUSH);
      return LinkWrite::halted;
    }
  }
  return LinkWrite::sent;
}

void PosixLink::lose(const char* why) {
  release();
  console_.print(link_lost_line(path_, why));
}

void PosixLink::try_reopen() {
  std::string why;
  int open_error = 0;
  termios original{};
  struct stat st {};
  int fd = -1;
  if (first_.pty_by_number && stat(path_.c_str(), &st) == 0) {
    why = "a new pseudo-terminal under the old one's number";
  } else if (first_.pty_by_number) {
    open_error = ENOENT;
  } else {
    fd = open_device(path_, &first_, original, why, open_error);
  }
  if (fd >= 0) {
    fd_ = fd;
    refused_.clear();
    console_.print(link_back_line(path_));
    return;
  }
  if (open_error == ENOENT) {
    refused_.clear();  // nothing there yet: the usual wait
    return;
  }
  if (why == refused_) return;  // said once, not every second
  refused_ = why;
  console_.print(link_refused_line(path_, why));
}
