// posix_openpt, grantpt, unlockpt and ptsname belong to POSIX's X/Open
// System Interfaces, which a strict POSIX.1-2008 build does not declare
// without this; it must come before any header.
#ifndef _XOPEN_SOURCE
#define _XOPEN_SOURCE 700
#endif

#include "posix/pty_link.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "posix/poller.h"
#include "posix/terminal.h"

namespace {

// The link as the break removes it, prepared when it is made: no string is
// made in a signal handler.
char made_link[PATH_MAX];
char made_target[64];
volatile sig_atomic_t link_made = 0;

// Async-signal-safe, which strcmp is not required to be.
bool same_text(const char* a, const char* b) {
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

LinkIo moved(ssize_t count) { return LinkIo::moved(static_cast<size_t>(count)); }
LinkIo failed(int error) {
  return LinkIo(fail(error == EIO ? "the emulator closed its end" : strerror(error)));
}

// Why what is at `path` (lstat `st`) must stay, or "" for a link that a
// killed server left: the user's own symbolic link to a pseudo-terminal
// that is gone, or that is `own` now.
std::string leftover_refusal(const std::string& path, const struct stat& st, const std::string& own) {
  const std::string exists = path + " already exists; the link is made only where nothing is";
  if (!S_ISLNK(st.st_mode) || st.st_uid != geteuid()) return exists;
  char target[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  if (n < 0) return exists;
  target[n] = '\0';
  const std::string to(target);
  if (to.rfind("/dev/pts/", 0) != 0) return exists;
  if (to == own) return {};
  struct stat pts {};
  if (stat(target, &pts) != 0 && errno == ENOENT) return {};
  return path + " already exists, a link to " + to + ", which another program's pseudo-terminal holds";
}

// The symbolic link `path` to `slave`, where nothing is (or what a killed
// server left was), prepared for its removal.
Result<void> make_link(const std::string& path, const std::string& slave) {
  if (path.size() >= sizeof made_link || slave.size() >= sizeof made_target) return fail(path + ": too long");
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    const std::string refusal = leftover_refusal(path, st, slave);
    if (!refusal.empty()) return fail(refusal);
    unlink(path.c_str());
  } else if (errno != ENOENT) {
    return fail(path + ": " + strerror(errno));
  }
  if (symlink(slave.c_str(), path.c_str()) != 0) return fail(path + ": " + strerror(errno));
  memcpy(made_link, path.c_str(), path.size() + 1);
  memcpy(made_target, slave.c_str(), slave.size() + 1);
  link_made = 1;
  return done();
}

// A new master, non-blocking and closed on exec, raw; its slave's name.
Result<int> new_master(std::string& slave) {
  const int fd = posix_openpt(O_RDWR | O_NOCTTY);
  if (fd < 0) return fail(strerror(errno));
  std::string why;
  const char* name = nullptr;
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 ||
      grantpt(fd) != 0 || unlockpt(fd) != 0 || (name = ptsname(fd)) == nullptr) {
    why = strerror(errno);
  } else if (make_own_pty_raw(fd, why)) {
    slave = name;
    return fd;
  }
  ::close(fd);
  return fail(why);
}

}  // namespace

void give_back_pty_link() {
  if (!link_made) return;
  link_made = 0;
  char target[sizeof made_target];
  const ssize_t n = readlink(made_link, target, sizeof target - 1);
  if (n < 0) return;
  target[n] = '\0';
  if (same_text(target, made_target)) unlink(made_link);
}

Result<std::unique_ptr<LinkDevice>> PtyLinkDevice::open(const LinkForm& form) {
  std::string slave;
  Result<int> master = new_master(slave);
  if (!master) return fail(form.name + ": " + master.why());
  if (!form.path.empty()) {
    Result<void> made = make_link(form.path, slave);
    if (!made) {
      ::close(*master);
      return fail(form.name + ": " + made.why());
    }
  }
  return std::unique_ptr<LinkDevice>(new PtyLinkDevice(*master, slave, form.path));
}

PtyLinkDevice::PtyLinkDevice(int master, std::string slave, std::string link)
    : master_(master), slave_(std::move(slave)), link_(std::move(link)) {}

PtyLinkDevice::~PtyLinkDevice() {
  ::close(master_);
  if (!link_.empty()) give_back_pty_link();
}

// Open again when the slave no longer hangs up, or when bytes wait that an
// emulator sent before it closed its end between two looks (a client that
// opens the device for one request): they are served, and then the hang-up.
Reopen PtyLinkDevice::reopen() {
  pollfd master{master_, POLLIN, 0};
  if (poll(&master, 1, 0) < 0 || (master.revents & (POLLHUP | POLLIN)) == POLLHUP) return Reopen(ReopenOutcome::absent);
  open_ = true;
  return Reopen(ReopenOutcome::opened);
}

LinkIo PtyLinkDevice::read(uint8_t* dst, size_t n) {
  for (;;) {
    const ssize_t r = ::read(master_, dst, n);
    if (r > 0) return moved(r);
    if (r == 0) return LinkIo(fail("end of file"));
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return {};
    return failed(errno);
  }
}

LinkIo PtyLinkDevice::write(const uint8_t* src, size_t n) {
  for (;;) {
    const ssize_t w = ::write(master_, src, n);
    if (w > 0) return moved(w);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) return {};
    return w == 0 ? LinkIo(fail("nothing written")) : failed(errno);
  }
}

Armed PtyLinkDevice::arm(LinkDirection direction) {
  if (!open_) return {};
  return {false, fd_waitable(master_, direction == LinkDirection::input ? Waitable::Kind::readable
                                                                         : Waitable::Kind::writable)};
}

void PtyLinkDevice::discard_output() { discard_terminal_output(master_); }

LineSettings PtyLinkDevice::line_settings() { return line_settings_of(master_); }

std::string PtyLinkDevice::describe() {
  return "pseudo-terminal " + slave_ + (link_.empty() ? "" : ", linked at " + link_);
}

std::string PtyLinkDevice::describe_start() {
  return describe() + ": give " + (link_.empty() ? "this" : link_) + " to the emulator";
}
