/*
 * Turns a list of waitables into one poll call and its answers into Woken values at the same
 * indexes. The clock for waits and deadlines is here too, with milliseconds derived from
 * microseconds.
 */
#include "posix/poller.h"

#include <errno.h>
#include <poll.h>
#include <string.h>

#include <algorithm>

#include <time.h>

namespace {

// The most a wait watches: the link, the keyboard, the halt signal and the
// console.
constexpr size_t MOST_WATCHED = 8;

short events_of(Waitable::Kind kind) {
  return kind == Waitable::Kind::writable ? POLLOUT : kind == Waitable::Kind::readable ? POLLIN : 0;
}

// A hang-up outranks readiness: POLLIN together with POLLHUP gives hung_up, although bytes may
// still wait to be read.
Woken woken_of(short revents) {
  if (revents & (POLLHUP | POLLERR | POLLNVAL)) return Woken::hung_up;
  return revents ? Woken::ready : Woken::no;
}

}  // namespace

Waitable fd_waitable(int fd, Waitable::Kind kind) {
  if (fd < 0) return {};
  return {kind, fd};
}

Result<size_t> PosixPoller::wait(std::span<const Waitable> watched, std::span<Woken> found, int timeout_ms) {
  if (watched.size() > MOST_WATCHED || found.size() < watched.size()) return fail("too much to watch at once");
  pollfd fds[MOST_WATCHED];
  const size_t count = watched.size();
  for (size_t i = 0; i < count; ++i) {
    const short events = events_of(watched[i].kind);
    // poll skips a negative descriptor: an unwatched entry is never found.
    fds[i] = {events ? static_cast<int>(watched[i].token) : -1, events, 0};
  }
  const int n = poll(fds, count, timeout_ms);
  // On failure found is left as the caller passed it.
  if (n < 0) return fail(errno == EINTR ? "interrupted" : strerror(errno));
  for (size_t i = 0; i < count; ++i) found[i] = woken_of(fds[i].revents);
  // Counts hung-up entries as well as ready ones; 0 means the timeout passed.
  return static_cast<size_t>(n);
}

int64_t monotonic_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Widened before multiplying, so a 32-bit time_t cannot overflow: 2 s and 345678 ns give
  // 2000345.
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

int64_t PosixPoller::now_ms() { return monotonic_us() / 1000; }
