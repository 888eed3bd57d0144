#include "link/posix_link.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "link/posix_console.h"
#include "link/posix_signals.h"
#include "link/posix_terminal.h"

namespace {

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

// Opens, locks and prepares the link device; -1 with a reason when unusable.
int open_device(const std::string& path, std::string& why) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = strerror(errno);
    return -1;
  }
  struct stat st {};
  fstat(fd, &st);
  bool terminal = isatty(fd) == 1;
  if (!terminal && !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) {
    why = "not a terminal, pipe or socket";
    close(fd);
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    why = "in use by another program";
    close(fd);
    return -1;
  }
  if (terminal) {
    termios original{};
    if (tcgetattr(fd, &original) != 0) {
      why = strerror(errno);
      close(fd);
      return -1;
    }
    termios raw = raw_mode(original);
    tcsetattr(fd, TCSANOW, &raw);
    remember_terminal(fd, original);
    ioctl(fd, TIOCEXCL);
  }
  return fd;
}

}  // namespace

// ---- keyboard ----

PosixKeyboard::~PosixKeyboard() {
  if (is_terminal_) restore_terminal(fd_);
}

void PosixKeyboard::start() {
  termios original{};
  if (fd_ < 0 || isatty(fd_) != 1 || tcgetattr(fd_, &original) != 0) return;
  termios quiet = original;
  quiet.c_lflag &= ~(ICANON | ECHO);
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  remember_terminal(fd_, original);
  is_terminal_ = true;
  tcsetattr(fd_, TCSANOW, &quiet);
}

bool PosixKeyboard::halt_key_poll() {
  if (halt_signal_received()) return true;
  if (fd_ < 0 || !ready_) return false;
  ready_ = false;
  pollfd in{fd_, POLLIN, 0};
  if (poll(&in, 1, 0) <= 0) return false;
  uint8_t key = 0;
  ssize_t n = read(fd_, &key, 1);
  if (n == 1) return key == HALT_KEY;
  if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    // End of input: the keyboard is no longer polled.
    if (is_terminal_) restore_terminal(fd_);
    is_terminal_ = false;
    fd_ = -1;
  }
  return false;
}

// ---- link ----

std::unique_ptr<PosixLink> PosixLink::open(const std::string& path, PosixKeyboard& keyboard,
                                           PosixConsole& console, std::string& error) {
  std::string why;
  int fd = open_device(path, why);
  if (fd < 0) {
    error = path + ": " + why;
    return nullptr;
  }
  return std::unique_ptr<PosixLink>(new PosixLink(path, fd, keyboard, console));
}

PosixLink::PosixLink(std::string path, int fd, PosixKeyboard& keyboard, PosixConsole& console)
    : path_(std::move(path)), fd_(fd), keyboard_(keyboard), console_(console) {}

PosixLink::~PosixLink() { release(); }

void PosixLink::release() {
  if (fd_ < 0) return;
  if (isatty(fd_) == 1) {
    ioctl(fd_, TIOCNXCL);
    restore_terminal(fd_);
  }
  close(fd_);
  fd_ = -1;
  link_readable_ = false;
}

bool PosixLink::poll_all(int timeout_ms, bool with_keyboard) {
  pollfd fds[3] = {
      {fd_, POLLIN, 0},
      {with_keyboard ? keyboard_.poll_fd() : -1, POLLIN, 0},
      {with_keyboard ? halt_signal_fd() : -1, POLLIN, 0},
  };
  if (timeout_ms != 0) console_.show_status();
  int n = poll(fds, 3, timeout_ms);
  if (n <= 0) {
    link_readable_ = false;
    return false;
  }
  // A hang-up counts as readable: the read that follows tells what it is.
  link_readable_ = fds[0].revents != 0;
  if (with_keyboard) keyboard_.set_ready(fds[1].revents != 0);
  return true;
}

bool PosixLink::link_ready() {
  if (fd_ >= 0 && link_readable_) return true;
  // Right after a request nothing but the link can act: the keyboard has no
  // key seen waiting and no halt signal came. The loop then goes straight to
  // wait_for_input, whose poll asks the link first and returns at once when a
  // byte is waiting, so this zero-time poll would only repeat it.
  if (fd_ >= 0 && !keyboard_.may_have_key() && !halt_signal_received()) return false;
  poll_all(0, true);
  return link_readable_;
}

void PosixLink::wait_for_input(int timeout_ms) {
  if (fd_ >= 0) {
    poll_all(timeout_ms, true);
    return;
  }
  if (!poll_all(RETRY_MS, true)) try_reopen();
}

LinkRead PosixLink::link_read(uint8_t* dst, size_t n) {
  if (fd_ < 0) return LinkRead::lost;
  bool stalled = false;
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd_, dst + got, n - got);
    link_readable_ = false;
    if (r > 0) {
      got += static_cast<size_t>(r);
      stalled = false;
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
    // Nothing waiting: wait for the rest, letting the keyboard in once the
    // request has stalled.
    if (!poll_all(stalled ? -1 : STALL_MS, stalled)) {
      stalled = true;
      keyboard_.set_ready(true);
    }
    if (stalled && !link_readable_ && keyboard_.halt_key_poll()) return LinkRead::halted;
  }
  return LinkRead::complete;
}

void PosixLink::link_write(const uint8_t* src, size_t n) {
  if (fd_ >= 0) write_fully(fd_, src, n);
}

void PosixLink::lose(const char* why) {
  release();
  console_.print("\nLink lost (" + path_ + ": " + why +
                 "). The disk is kept; Ctrl-D writes back. Retrying every second...\n");
}

void PosixLink::try_reopen() {
  std::string why;
  int fd = open_device(path_, why);
  if (fd < 0) return;
  fd_ = fd;
  console_.print("\nLink is back (" + path_ + ").\n");
}
