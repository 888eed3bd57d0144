#include "posix/serial_driver.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>

namespace {

class KernelSerialDriver final : public SerialDriver {
 public:
#if defined(TIOCGSERIAL) && defined(TIOCSSERIAL)
  bool get(int fd, SerialInfo& info) override { return ioctl(fd, TIOCGSERIAL, &info) == 0; }
  bool set(int fd, const SerialInfo& info) override { return ioctl(fd, TIOCSSERIAL, &info) == 0; }
#else
  bool get(int, SerialInfo&) override { return false; }
  bool set(int, const SerialInfo&) override { return false; }
#endif
};

KernelSerialDriver kernel_driver;

// The driver's flags as the server left them on turning the low-latency
// mode on, for each terminal that has it from the server (fd -1: a free
// slot): the link and, while it is reopened, its successor.
struct LeftFlags {
  volatile sig_atomic_t fd = -1;
  volatile sig_atomic_t flags = 0;
};
LeftFlags left_flags[2];

LeftFlags* left_for(int fd) {
  for (LeftFlags& left : left_flags) {
    if (left.fd == fd) return &left;
  }
  return nullptr;
}

}  // namespace

SerialDriver& kernel_serial_driver() { return kernel_driver; }

bool take_low_latency(SerialDriver& driver, int fd) {
  SerialInfo info{};
  LeftFlags* slot = left_for(-1);
  if (LOW_LATENCY_FLAG == 0 || !slot || !driver.get(fd, info)) return false;
  if (info.flags & LOW_LATENCY_FLAG) return false;  // on already: nothing to give back
  info.flags |= LOW_LATENCY_FLAG;
  if (!driver.set(fd, info)) return false;
  slot->flags = info.flags;
  slot->fd = fd;
  return true;
}

void give_back_low_latency(SerialDriver& driver, int fd) {
  LeftFlags* left = left_for(fd);
  if (!left) return;
  const int flags = left->flags;
  left->fd = -1;
  SerialInfo info{};
  if (!driver.get(fd, info) || info.flags != flags) return;
  info.flags &= ~LOW_LATENCY_FLAG;
  driver.set(fd, info);
}

Result<LineErrors> driver_error_counts(int fd) {
#if defined(__linux__) && defined(TIOCGICOUNT)
  serial_icounter_struct counts{};
  if (ioctl(fd, TIOCGICOUNT, &counts) != 0) return fail(strerror(errno));
  LineErrors errors;
  errors.framing = static_cast<unsigned>(counts.frame);
  errors.parity = static_cast<unsigned>(counts.parity);
  errors.overrun = static_cast<uint64_t>(static_cast<unsigned>(counts.overrun)) +
                   static_cast<unsigned>(counts.buf_overrun);
  return errors;
#else
  (void)fd;
  return fail("the system counts no line errors");
#endif
}
