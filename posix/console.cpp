#include "posix/console.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace {

// SIGPIPE is ignored anyway; where send has no flag for it, none is needed.
#ifdef MSG_NOSIGNAL
constexpr int NO_SIGPIPE = MSG_NOSIGNAL;
#else
constexpr int NO_SIGPIPE = 0;
#endif

// What a terminal that poll calls writable is sure to take without blocking.
constexpr size_t GUARDED_CHUNK = 256;

bool is_status_indicator(std::string_view text) { return text.size() == 2 && text[0] == '\r'; }

}  // namespace

int64_t monotonic_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

bool write_fully(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd out{fd, POLLOUT, 0};
      if (poll(&out, 1, -1) < 0 && errno != EINTR) return false;
      if (out.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

PosixConsole::PosixConsole(int fd)
    : fd_(fd), out_fd_(fd), mode_(Mode::plain), terminal_(isatty(fd) == 1) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    mode_ = Mode::socket;
    return;
  }
  // Files and other devices never keep a write waiting for long.
  if (!terminal_ && !S_ISFIFO(st.st_mode)) return;
  mode_ = Mode::unopened;
}

void PosixConsole::open_own_descriptor() {
#ifdef __linux__
  // Elsewhere /dev/fd/N may hand back the same open file description.
  char own_path[32];
  snprintf(own_path, sizeof own_path, "/proc/self/fd/%d", fd_);
  int own = ::open(own_path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
#else
  int own = -1;
#endif
  if (own >= 0) {
    out_fd_ = own;
    mode_ = Mode::private_fd;
  } else {
    mode_ = Mode::guarded;
  }
}

PosixConsole::~PosixConsole() {
  if (out_fd_ != fd_) close(out_fd_);
}

long PosixConsole::write_some(const char* data, size_t size) {
  switch (mode_) {
    case Mode::unopened:
      open_own_descriptor();
      return write_some(data, size);
    case Mode::plain:
      return write(fd_, data, size);
    case Mode::private_fd:
      return write(out_fd_, data, size);
    case Mode::socket:
      return send(fd_, data, size, MSG_DONTWAIT | NO_SIGPIPE);
    case Mode::guarded: {
      pollfd out{fd_, POLLOUT, 0};
      if (poll(&out, 1, 0) != 1) {
        errno = EAGAIN;
        return -1;
      }
      return write(fd_, data, std::min(size, GUARDED_CHUNK));
    }
  }
  return -1;
}

void PosixConsole::write_held(size_t size) {
  size_t done = 0;
  blocked_ = false;
  const bool ends_in_indicator = tail_indicator_ && size == held_.size();
  while (done < size) {
    long n = write_some(held_.data() + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      blocked_ = true;
      break;
    } else if (n == 0 || errno != EINTR) {
      // The console is gone (a closed pipe, a hung-up terminal): the server
      // goes on without it.
      dead_ = true;
      held_.clear();
      tail_indicator_ = false;
      return;
    }
  }
  if (done == 0) return;
  shown_ = done == size && ends_in_indicator ? held_.back() : 0;
  held_.erase(0, done);
  if (held_.size() < 2) tail_indicator_ = false;
  if (terminal_) last_write_us_ = monotonic_us();
}

bool PosixConsole::indicator_due(int64_t now_us) const { return now_us - last_write_us_ >= FRAME_US; }

void PosixConsole::print(std::string_view text) {
  if (dead_) return;
  bool indicator = is_status_indicator(text);
  if (indicator && tail_indicator_ && (terminal_ || blocked_)) {
    held_.replace(held_.size() - 2, 2, text);
  } else if (blocked_ && held_.size() + text.size() > BACKLOG_LIMIT) {
    return;
  } else {
    held_.append(text);
    tail_indicator_ = indicator;
  }
  if (blocked_) return;  // the server's poll says when the console takes more
  if (terminal_) {
    // An indicator waits for the server's next wait; only a long run of
    // requests that never waits looks at the clock, now and then.
    if (!indicator || (++unshown_indicators_ % CLOCK_EVERY == 0 && indicator_due(monotonic_us()))) {
      write_held(held_.size());
    }
    return;
  }
  if (held_.size() >= BLOCK_SIZE) write_held(held_.size() - held_.size() % BLOCK_SIZE);
}

int PosixConsole::show_status() {
  unshown_indicators_ = 0;
  if (!terminal_ || held_.empty() || blocked_ || dead_) return -1;
  if (held_.size() == 2 && tail_indicator_ && held_[1] == shown_) {
    // The screen already shows it: requests served back to back end where
    // they began, and the server may sleep with no timer.
    held_.clear();
    tail_indicator_ = false;
    return -1;
  }
  int64_t wait_us = last_write_us_ + FRAME_US - monotonic_us();
  if (wait_us <= 0) {
    write_held(held_.size());
    return -1;
  }
  return static_cast<int>((wait_us + 999) / 1000);
}

int PosixConsole::poll_fd() const { return blocked_ && !dead_ ? out_fd_ : -1; }

void PosixConsole::on_writable() {
  if (terminal_) {
    write_held(held_.size());
  } else {
    write_held(held_.size() - held_.size() % BLOCK_SIZE);
  }
}

void PosixConsole::flush() {
  while (!held_.empty() && !dead_) {
    write_held(held_.size());
    if (!blocked_) break;
    pollfd out{out_fd_, POLLOUT, 0};
    if (poll(&out, 1, -1) < 0 && errno != EINTR) break;
  }
  held_.clear();
  tail_indicator_ = false;
  blocked_ = false;
}

void PosixConsole::print_final(std::string_view text) {
  flush();
  if (!dead_) write_fully(out_fd_, text.data(), text.size());
}
