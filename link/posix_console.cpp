/*
 * Gathers printed text in pending_ and hands it to write_fully, which loops until the descriptor
 * has taken it all or refuses. The constructor asks once whether the descriptor is a terminal, and
 * print follows that answer in choosing when to write.
 */
#include "link/posix_console.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

bool write_fully(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      // Waits without a time limit for a full non-blocking descriptor instead of spinning. An
      // interrupted poll leaves revents at 0, so the write is tried again.
      pollfd out{fd, POLLOUT, 0};
      if (poll(&out, 1, -1) < 0 && errno != EINTR) return false;
      if (out.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

PosixConsole::PosixConsole(int fd) : fd_(fd), unbuffered_(isatty(fd) == 1) {}

PosixConsole::~PosixConsole() = default;

namespace {

bool is_status_indicator(std::string_view text) { return text.size() == 2 && text[0] == '\r'; }

}  // namespace

void PosixConsole::print(std::string_view text) {
  pending_.append(text);
  if (unbuffered_) {
    // Indicators of a client that never pauses still show, a block at a time.
    if (!is_status_indicator(text) || pending_.size() >= BLOCK_SIZE) flush();
    return;
  }
  if (pending_.size() >= BLOCK_SIZE) {
    // With 2500 bytes pending, 2048 go out and 452 stay.
    size_t whole = pending_.size() - pending_.size() % BLOCK_SIZE;
    write_fully(fd_, pending_.data(), whole);
    pending_.erase(0, whole);
  }
}

void PosixConsole::show_status() {
  if (unbuffered_) flush();
}

void PosixConsole::flush() {
  if (!pending_.empty()) write_fully(fd_, pending_.data(), pending_.size());
  pending_.clear();
}
