#include "posix/link.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ports/link_port_facts.h"
#include "posix/link_path.h"
#include "posix/poller.h"
#include "posix/serial_driver.h"
#include "posix/terminal.h"

namespace {

// The terminal is for one program alone (TIOCEXCL), but none of the user's
// has it open: a server killed with SIGKILL cannot give the mode back, and
// the terminal keeps it while its other end stays open.
constexpr const char* LEFT_EXCLUSIVE =
    "it is set for one program alone, but no program of yours has it open: a server that was killed may have "
    "left it so; restarting the program at the other end (socat, the emulator) clears it";

// Why an open of `path` was refused with EBUSY (TIOCEXCL: busy to everyone
// but root).
const char* busy_reason(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return LINK_IN_USE;
  return open_by_own_process(st.st_rdev) ? LINK_IN_USE : LEFT_EXCLUSIVE;
}

// Why the device `st` at the end of the link's path after a drop may not be
// the link, or empty when it may; told by stat alone, before it is opened.
// Only the same user's own terminal qualifies: a reused /dev/pts/N now
// holding a terminal window's shell, or something another user planted at a
// symbolic link, must never get the handheld's disk.
std::string reopen_refusal(const struct stat& st, const PosixLinkDevice::Identity& first) {
  if (!S_ISCHR(st.st_mode)) return "not a terminal";
  // Never the system console, whoever owns it: the start-up refuses it too.
  std::string console = console_refusal(system_port_of(st.st_rdev));
  if (!console.empty()) return console;
  // The walk that found it refused an owner other than the user or root.
  if (st.st_uid != first.owner) return "owned by another user";
  switch (terminal_driver(st.st_rdev)) {
    case TerminalDriver::terminal:
      break;
    case TerminalDriver::alias:
      return "an alias of another terminal";
    case TerminalDriver::master:
      return "the master side of a pseudo-terminal";
    case TerminalDriver::none:
      return "not a terminal";
    case TerminalDriver::unknown:
      return "cannot tell whether it is a terminal (no /proc/tty/drivers)";
  }
  const char* unknown = nullptr;
  if (is_controlling_terminal(st.st_rdev, unknown)) return "another program's terminal (it controls a session)";
  if (unknown) return std::string("cannot tell whose terminal it is (") + unknown + ")";
  return {};
}

// Why the device at the end of the very symbolic links that the lost device
// was reached through is not taken back, or empty when it may be: only the
// device that was lost is (a re-plugged adapter keeps its number), never a
// pseudo-terminal under a number given again, which is another program's.
// Links made anew (socat or the emulator started again) lead where they
// lead; the other checks still apply.
std::string unchanged_link_refusal(const WalkedPath& walked, const PosixLinkDevice::Seen& seen) {
  if (walked.links.empty() || walked.links != seen.links) return {};
  const dev_t device = walked.device.st_rdev;
  if (device != seen.device)
    return "its symbolic link is unchanged but leads to another device than the one lost; it is taken once the "
           "link is made anew";
  if (is_pty_slave(device) && stamp_of(walked.device) != seen.node)
    return walked.path + " is a new pseudo-terminal under the lost one's number, and the symbolic link to it is "
                         "unchanged; it is taken once the link is made anew";
  return {};
}

// Why the device at the link's name may not be opened at start-up, or null
// when it may: nothing but a terminal device is opened. A FIFO reads back
// the server's own replies, a socket cannot be opened by path, and opening
// another device may do something of its own.
const char* start_refusal(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return nullptr;  // the open says why
  if (!S_ISCHR(st.st_mode) || terminal_driver(st.st_rdev) == TerminalDriver::none) return "not a terminal";
  return nullptr;
}

// Why the terminal just opened as `fd` may not be the link, or null when it
// may. `checked`: on a reopen, the device as stat saw it before the open.
const char* device_refusal(int fd, const struct stat* checked) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || isatty(fd) != 1) return "not a terminal";
  if (checked && (st.st_dev != checked->st_dev || st.st_ino != checked->st_ino || st.st_rdev != checked->st_rdev))
    return "it changed while it was checked";
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return LINK_IN_USE;
  return nullptr;
}

// Opens `path` (O_NOFOLLOW on a reopen: the walk resolved it), checks, locks
// and prepares it; -1 with a reason when unusable, `open_error` set when the
// open itself failed. `checked` is null at start-up, where stat alone first
// tells whether it may be opened, and the device as the reopen's checks saw
// it otherwise.
int open_device(const std::string& path, const struct stat* checked, std::string& why, int& open_error) {
  open_error = 0;
  if (const char* refusal = checked ? nullptr : start_refusal(path)) {
    why = refusal;
    return -1;
  }
  const int no_follow = checked ? O_NOFOLLOW : 0;
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | no_follow);
  if (fd < 0) {
    open_error = errno;
    why = errno == EBUSY ? busy_reason(path) : strerror(errno);
    return -1;
  }
  const char* refusal = device_refusal(fd, checked);
  if (refusal) why = refusal;
  if (refusal || !take_link_terminal(fd, checked == nullptr, why)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

LinkIo moved(size_t count) { return LinkIo::moved(count); }
LinkIo waiting() { return {}; }
LinkIo failed(const char* why) { return LinkIo(fail(why)); }

}  // namespace

Result<std::unique_ptr<LinkDevice>> PosixLinkDevice::open(const std::string& path) {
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
  if (fd < 0) return fail(path + ": " + why);
  Identity first{};
  first.owner = st.st_uid;
  struct stat named {};
  first.pty_by_number = is_pty_slave(st.st_rdev) && lstat(path.c_str(), &named) == 0 && !S_ISLNK(named.st_mode);
  std::unique_ptr<PosixLinkDevice> device(new PosixLinkDevice(path, fd, first));
  const WalkedPath walked = walk_link_path(path);  // lstat alone: what a reopen will compare
  if (walked.outcome == WalkOutcome::found) device->seen_.links = walked.links;
  device->seen_.device = st.st_rdev;
  device->seen_.node = stamp_of(st);
  return std::unique_ptr<LinkDevice>(std::move(device));
}

PosixLinkDevice::PosixLinkDevice(std::string path, int fd, const Identity& first)
    : path_(std::move(path)), fd_(fd), first_(first), line_(format_of(line_settings_of(fd))) {}

PosixLinkDevice::~PosixLinkDevice() { close(); }

void PosixLinkDevice::close() {
  if (fd_ < 0) return;
  // Given back even when the line no longer answers, so that the next
  // device's settings are remembered in their own right.
  restore_terminal(fd_);
  ::close(fd_);
  fd_ = -1;
}

Armed PosixLinkDevice::arm(LinkDirection direction) {
  const bool input = direction == LinkDirection::input;
  return {false, fd_waitable(fd_, input ? Waitable::Kind::readable : Waitable::Kind::writable)};
}

// Only poll tells whether a descriptor has input: the waiter keeps what its
// polls found.
LinkIo PosixLinkDevice::peek() { return waiting(); }

LinkIo PosixLinkDevice::read(uint8_t* dst, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, dst, n);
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

void PosixLinkDevice::discard_output() { discard_terminal_output(fd_); }

LineSettings PosixLinkDevice::line_settings() { return line_settings_of(fd_); }

Result<LineErrors> PosixLinkDevice::line_errors() { return driver_error_counts(fd_); }

Reopen PosixLinkDevice::reopen() {
  struct stat st {};
  if (first_.pty_by_number && stat(path_.c_str(), &st) == 0) {
    return Reopen(fail("a new pseudo-terminal under the old one's number"));
  }
  if (first_.pty_by_number) return Reopen(ReopenOutcome::absent);
  const WalkedPath walked = walk_link_path(path_);
  if (walked.outcome == WalkOutcome::absent) return Reopen(ReopenOutcome::absent);
  if (walked.outcome == WalkOutcome::refused) return Reopen(fail(walked.why));
  std::string refusal = reopen_refusal(walked.device, first_);
  if (refusal.empty()) refusal = unchanged_link_refusal(walked, seen_);
  if (!refusal.empty()) return Reopen(fail(refusal));
  std::string why;
  int open_error = 0;
  int fd = open_device(walked.path, &walked.device, why, open_error);
  if (fd >= 0) {
    fd_ = fd;
    seen_ = {walked.links, walked.device.st_rdev, stamp_of(walked.device)};
    return Reopen(ReopenOutcome::opened);
  }
  if (open_error == ENOENT) return Reopen(ReopenOutcome::absent);
  return Reopen(fail(why));
}
