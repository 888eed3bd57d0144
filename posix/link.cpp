#include "posix/link.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif
#include <unistd.h>

#include "posix/console.h"
#include "posix/signals.h"
#include "posix/terminal.h"
#include "serve/link_session.h"

namespace {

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
const char* reopen_refusal(const struct stat& st, const PosixLinkDevice::Identity& first) {
  if (st.st_uid != first.owner) return "owned by another user";
  if (is_terminal_alias(st.st_rdev)) return "an alias of another terminal";
  bool unknown = false;
  if (is_controlling_terminal(st.st_rdev, unknown)) return "another program's terminal (it controls a session)";
  if (unknown) return "cannot tell whose terminal it is (no /proc)";
  return nullptr;
}

// Why the terminal just opened as `fd` may not be the link, or null when it
// may. `first` is null at start-up and the first device's identity on a
// reopen.
const char* device_refusal(int fd, const PosixLinkDevice::Identity* first) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || isatty(fd) != 1) return "not a terminal";
  if (first) {
    if (const char* refusal = reopen_refusal(st, *first)) return refusal;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return "in use by another program";
  return nullptr;
}

// Opens, checks, locks and prepares the link device; -1 with a reason when
// unusable, `open_error` set when the open itself failed. `first` is null at
// start-up and the first device's identity on a reopen.
int open_device(const std::string& path, const PosixLinkDevice::Identity* first, std::string& why,
                int& open_error) {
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
  const char* refusal = device_refusal(fd, first);
  if (refusal) why = refusal;
  if (refusal || !take_link_terminal(fd, first == nullptr, why)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Milliseconds left until `deadline_us`, rounded up, at least 0.
int ms_until(int64_t deadline_us) {
  int64_t left = deadline_us - monotonic_us();
  return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
}

// The shorter of two poll timeouts (-1: none).
int sooner(int a_ms, int b_ms) { return b_ms >= 0 && (a_ms < 0 || b_ms < a_ms) ? b_ms : a_ms; }

LinkIo moved(size_t count) { return {LinkFlow::moved, count, {}}; }
LinkIo waiting() { return {}; }
LinkIo failed(const char* why) { return {LinkFlow::failed, 0, why}; }

}  // namespace

std::unique_ptr<LinkPort> open_link_session(const std::string& path, PosixKeyboard& keyboard,
                                          PolledConsole& console, std::string& error) {
  std::unique_ptr<LinkDevice> device = PosixLinkDevice::open(path, keyboard, console, error);
  if (!device) return nullptr;
  return std::make_unique<LinkSession>(path, std::move(device), keyboard, console);
}

std::unique_ptr<PosixLinkDevice> PosixLinkDevice::open(const std::string& path, PosixKeyboard& keyboard,
                                                       PolledConsole& console, std::string& error) {
  std::string why;
  int open_error = 0;
  int fd = open_device(path, nullptr, why, open_error);
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) != 0) {
    why = strerror(errno);
    restore_terminal(fd);
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    error = path + ": " + why;
    return nullptr;
  }
  Identity first{};
  first.owner = st.st_uid;
  struct stat named {};
  first.pty_by_number = is_pty_slave(st.st_rdev) && lstat(path.c_str(), &named) == 0 && !S_ISLNK(named.st_mode);
  return std::unique_ptr<PosixLinkDevice>(new PosixLinkDevice(path, fd, first, keyboard, console));
}

PosixLinkDevice::PosixLinkDevice(std::string path, int fd, const Identity& first, PosixKeyboard& keyboard,
                                 PolledConsole& console)
    : path_(std::move(path)),
      fd_(fd),
      first_(first),
      keyboard_(keyboard),
      console_(console),
      line_(terminal_line_format(fd)) {}

PosixLinkDevice::~PosixLinkDevice() { close(); }

void PosixLinkDevice::close() {
  if (fd_ < 0) return;
  // Given back even when the line no longer answers, so that the next
  // device's settings are remembered in their own right.
  restore_terminal(fd_);
  ::close(fd_);
  fd_ = -1;
  link_readable_ = false;
}

bool PosixLinkDevice::wait_for(short events, int timeout_ms, bool with_keyboard) {
  const int64_t deadline = timeout_ms > 0 ? monotonic_us() + int64_t{timeout_ms} * 1000 : 0;
  for (;;) {
    int left = timeout_ms > 0 ? ms_until(deadline) : timeout_ms;
    // Endless standard input is read in blocks with a rest between them.
    if (with_keyboard) left = sooner(left, keyboard_.rest_ms());
    pollfd fds[4] = {
        {fd_, events, 0},
        {with_keyboard ? keyboard_.poll_fd() : -1, POLLIN, 0},
        {with_keyboard ? halt_waitable() : -1, POLLIN, 0},
        {console_.poll_fd(), POLLOUT, 0},
    };
    int n = poll(fds, 4, left);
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
    if (timeout_ms == 0) return false;
    // Only the keyboard's rest ended: the wait goes on to its own deadline.
    if (n == 0 && (timeout_ms < 0 || ms_until(deadline) > 0)) continue;
    if (n == 0) return false;
  }
}

bool PosixLinkDevice::wait(LinkDirection direction, int64_t deadline_ms, bool with_keyboard) {
  int timeout_ms = -1;
  if (deadline_ms != NO_DEADLINE) {
    const int64_t left = deadline_ms - now_ms();
    timeout_ms = left <= 0 ? 0 : static_cast<int>(left);
  }
  return wait_for(direction == LinkDirection::input ? POLLIN : POLLOUT, timeout_ms, with_keyboard);
}

LinkIo PosixLinkDevice::peek() {
  if (fd_ >= 0 && link_readable_) return moved(1);
  // Right after a request nothing but the link can act: the keyboard has no
  // key seen waiting and no halt signal came. The loop then goes straight to
  // wait_for_input, whose poll asks the link first and returns at once when a
  // byte is waiting, so this zero-time poll would only repeat it.
  if (fd_ >= 0 && !keyboard_.may_have_key() && !halt_requested()) return waiting();
  wait_for(POLLIN, 0, true);
  return link_readable_ ? moved(1) : waiting();
}

LinkIo PosixLinkDevice::read(uint8_t* dst, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, dst, n);
    link_readable_ = false;
    if (r > 0) return moved(static_cast<size_t>(r));
    if (r == 0) return failed("end of file");
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return waiting();
    return failed(strerror(errno));
  }
}

LinkIo PosixLinkDevice::write(const uint8_t* src, size_t n) {
  for (;;) {
    ssize_t w = ::write(fd_, src, n);
    if (w > 0) return moved(static_cast<size_t>(w));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) return waiting();
    return failed(w == 0 ? "nothing written" : strerror(errno));
  }
}

void PosixLinkDevice::look_at_keyboard() { keyboard_.set_ready(true); }

void PosixLinkDevice::discard_output() { discard_terminal_output(fd_); }

int64_t PosixLinkDevice::now_ms() { return monotonic_us() / 1000; }

LineSettings PosixLinkDevice::line_settings() { return line_settings_of(fd_); }

Reopen PosixLinkDevice::reopen() {
  struct stat st {};
  if (first_.pty_by_number && stat(path_.c_str(), &st) == 0) {
    return {ReopenOutcome::refused, "a new pseudo-terminal under the old one's number"};
  }
  if (first_.pty_by_number) return {ReopenOutcome::absent, {}};
  std::string why;
  int open_error = 0;
  int fd = open_device(path_, &first_, why, open_error);
  if (fd >= 0) {
    fd_ = fd;
    return {ReopenOutcome::opened, {}};
  }
  if (open_error == ENOENT) return {ReopenOutcome::absent, {}};
  return {ReopenOutcome::refused, why};
}
