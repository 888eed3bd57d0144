#include "posix/console.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "posix/terminal.h"

namespace {

// SIGPIPE is ignored anyway; where send has no flag for it, none is needed.
#ifdef MSG_NOSIGNAL
constexpr int NO_SIGPIPE = MSG_NOSIGNAL;
#else
constexpr int NO_SIGPIPE = 0;
#endif

// What a terminal that poll calls writable is sure to take without blocking.
constexpr size_t GUARDED_CHUNK = 256;

// For the break handler: standard error is the console's terminal, and the
// line the console wrote last has no end yet (an indicator stands there).
volatile sig_atomic_t stderr_on_this_terminal = 0;
volatile sig_atomic_t line_unfinished = 0;

bool same_terminal(int a, int b) {
  struct stat sa {}, sb {};
  return isatty(a) == 1 && isatty(b) == 1 && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

}  // namespace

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

bool same_destination(int a, int b) {
  struct stat sa {}, sb {};
  if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
  if (isatty(a) == 1 && isatty(b) == 1) return sa.st_rdev == sb.st_rdev;
  const bool stream = S_ISFIFO(sa.st_mode) || S_ISSOCK(sa.st_mode);
  return stream && sa.st_mode == sb.st_mode && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

PosixConsole::PosixConsole(int fd, Kind kind)
    : fd_(fd),
      out_fd_(fd),
      kind_(kind),
      mode_(Mode::plain),
      terminal_(isatty(fd) == 1),
      pacer_(monotonic_console_clock(), terminal_ && kind == Kind::status) {
  if (terminal_ && fd == STDOUT_FILENO && kind == Kind::status)
    stderr_on_this_terminal = same_terminal(fd, STDERR_FILENO);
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

// The private descriptor takes descriptor 2's place (dup2 drops its
// close-on-exec), so that every write to standard error, the break's too,
// is one that cannot block.
void PosixConsole::reopen_in_place() {
  open_own_descriptor();
  if (mode_ != Mode::private_fd) return;
  const bool moved = dup2(out_fd_, fd_) == fd_;
  close(out_fd_);
  out_fd_ = fd_;
  mode_ = moved ? Mode::plain : Mode::guarded;
}

void PosixConsole::prepare_lines() {
  if (kind_ == Kind::lines && mode_ == Mode::unopened) reopen_in_place();
}

PosixConsole::~PosixConsole() {
  flush();
  if (out_fd_ != fd_) close(out_fd_);
}

long PosixConsole::write_some(const char* data, size_t size) {
  switch (mode_) {
    case Mode::plain:
      return write(fd_, data, size);
    case Mode::private_fd:
      return write(out_fd_, data, size);
    case Mode::socket:
      return send(fd_, data, size, MSG_DONTWAIT | NO_SIGPIPE);
    case Mode::unopened:  // until the service begins: the import may need the descriptor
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

bool PosixConsole::held_for_foreground() {
  held_for_foreground_ = terminal_ && terminal_holds_background_output(fd_);
  if (held_for_foreground_) blocked_ = true;
  return held_for_foreground_;
}

void PosixConsole::write_held(size_t size) {
  blocked_ = false;
  if (held_for_foreground()) return;
  while (size > 0) {
    const std::string_view piece = held_.front(size);
    held_.writing(piece.size());
    const long n = write_some(piece.data(), piece.size());
    if (n > 0) {
      if (stderr_on_this_terminal && kind_ == Kind::status) line_unfinished = piece[n - 1] != '\n';
      held_.written(static_cast<size_t>(n));
      size -= static_cast<size_t>(n);
      continue;
    }
    held_.written(0);
    if (n < 0 && (errno == EAGAIN || (errno == EINTR && held_for_foreground()))) {
      blocked_ = true;
      break;
    }
    if (n == 0 || errno != EINTR) {
      // The console is gone (a closed pipe, a hung-up terminal): the server
      // goes on without it.
      dead_ = true;
      held_.clear();
      tail_indicator_ = false;
      return;
    }
  }
  if (held_.size() < 2) tail_indicator_ = false;
}

bool PosixConsole::make_room(size_t size) {
  const size_t limit = blocked_ ? BACKLOG_LIMIT : held_.CAPACITY;
  if (held_.size() + size > limit && !blocked_) write_held(held_.size());
  return held_.size() + size <= (blocked_ ? BACKLOG_LIMIT : held_.CAPACITY);
}

void PosixConsole::hold(std::string_view text, bool indicator) {
  if (indicator && tail_indicator_ && (terminal_ || blocked_)) {
    held_.set_back(text[1]);
  } else if (make_room(text.size())) {
    held_.append(text);
    tail_indicator_ = indicator;
  }
}

void PosixConsole::hold_lines(std::string_view text) {
  if (dead_) return;
  make_room(text.size());
  const size_t limit = blocked_ ? BACKLOG_LIMIT : held_.CAPACITY;
  const size_t room = held_.size() < limit ? limit - held_.size() : 0;
  const size_t fit = lines_that_fit(text, room, &dropped_lines_);
  held_.append(text.substr(0, fit));
  tail_indicator_ = false;
}

void PosixConsole::hold_indicator(char shown) {
  const char text[2] = {'\r', shown};
  hold(std::string_view(text, 2), true);
}

void PosixConsole::write_out() {
  if (blocked_) return;  // the server's poll says when the console takes more
  if (terminal_ || kind_ == Kind::lines) {
    write_held(held_.size());
  } else if (held_.size() >= BLOCK_SIZE) {
    write_held(held_.size() - held_.size() % BLOCK_SIZE);
  }
}

void PosixConsole::print(std::string_view text) {
  if (dead_) return;
  if (kind_ == Kind::lines) {
    prepare_lines();
    hold_lines(text);
  } else if (is_status_indicator(text)) {
    const char shown = pacer_.indicator(text[1]);
    if (!shown) return;  // held by the pacer until it is due
    hold_indicator(shown);
  } else {
    if (const char first = pacer_.line()) hold_indicator(first);
    hold(text, false);
  }
  write_out();
}

void PosixConsole::print_lines(std::string_view text) {
  hold_lines(text);
  if (!blocked_) write_held(held_.size());
}

int PosixConsole::show_status() {
  if (mode_ == Mode::unopened && kind_ == Kind::status) open_own_descriptor();  // the service has begun
  if (dead_) return -1;
  int wait_ms = -1;
  if (const char shown = pacer_.due(wait_ms)) {
    hold_indicator(shown);
    write_out();
  }
  if (held_for_foreground_) {
    // Polling a terminal says nothing of the foreground: look again now and
    // then.
    write_held(held_.size());
    if (held_for_foreground_ && (wait_ms < 0 || wait_ms > BACKGROUND_RETRY_MS)) wait_ms = BACKGROUND_RETRY_MS;
  }
  return wait_ms;
}

int PosixConsole::poll_fd() const { return blocked_ && !dead_ && !held_for_foreground_ ? out_fd_ : -1; }

void PosixConsole::on_writable() {
  blocked_ = false;
  write_out();
}

void PosixConsole::flush() {
  const int64_t deadline_us = monotonic_us() + FINAL_WAIT_US;
  flush_until(deadline_us);
  if (dropped_lines_ == 0 || dead_) return;
  char note[DROPPED_NOTE_SIZE];
  const size_t size = dropped_lines_note(dropped_lines_, note);
  dropped_lines_ = 0;
  held_.append(std::string_view(note, size));
  flush_until(deadline_us);
}

bool PosixConsole::wait_writable(int64_t deadline_us) {
  const int64_t left_us = deadline_us - monotonic_us();
  if (left_us <= 0) return false;
  int wait_ms = static_cast<int>((left_us + 999) / 1000);
  // Polling a terminal says nothing of the foreground: look again now and
  // then.
  if (held_for_foreground_) wait_ms = std::min(wait_ms, BACKGROUND_RETRY_MS);
  pollfd out{held_for_foreground_ ? -1 : out_fd_, POLLOUT, 0};
  return poll(&out, 1, wait_ms) >= 0 || errno == EINTR;
}

void PosixConsole::flush_until(int64_t deadline_us) {
  if (const char first = pacer_.line(); first && !dead_) hold_indicator(first);
  while (!held_.empty() && !dead_) {
    write_held(held_.size());
    if (!blocked_) break;
    if (!wait_writable(deadline_us)) {
      // Given up: what it did not take is dropped, and nothing more is
      // written, so that the end of the program waits no longer.
      dead_ = true;
      break;
    }
  }
  held_.clear();
  tail_indicator_ = false;
  blocked_ = false;
}

// The text goes through the emptied storage, which is the object's own, so
// that nothing is allocated.
void PosixConsole::print_final(std::string_view text) {
  const int64_t deadline_us = monotonic_us() + FINAL_WAIT_US;
  flush_until(deadline_us);
  if (dead_ || text.size() > held_.room()) return;
  held_.append(text);
  flush_until(deadline_us);
}

bool PosixConsole::write_until(std::string_view text, int64_t deadline_us) {
  while (!text.empty()) {
    const bool background = terminal_ && terminal_holds_background_output(fd_);
    const long n = background ? -1 : write_some(text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (!background && (n == 0 || (errno != EAGAIN && errno != EINTR))) return false;
    held_for_foreground_ = background;
    if (!wait_writable(deadline_us)) return false;
  }
  return true;
}

// Only reads what the interrupted program holds: it may be in the middle of
// changing it.
void PosixConsole::write_at_break(std::string_view text) {
  if (dead_) return;
  const int64_t deadline_us = monotonic_us() + FINAL_WAIT_US;
  if (!break_written_.exchange(true)) {
    std::string_view pieces[2];
    const size_t count = held_.break_pieces(pieces);
    for (size_t i = 0; i < count; ++i) {
      if (!write_until(pieces[i], deadline_us)) return;
    }
  }
  write_until(text, deadline_us);
}

void PosixConsole::begin_error_line() {
  if (!line_unfinished) return;
  line_unfinished = 0;
  ssize_t ignored = write(STDERR_FILENO, "\n", 1);
  (void)ignored;
}
