#include "posix/serial_driver.h"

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

}  // namespace

SerialDriver& kernel_serial_driver() { return kernel_driver; }

bool take_low_latency(SerialDriver& driver, int fd) {
  SerialInfo info{};
  if (LOW_LATENCY_FLAG == 0 || !driver.get(fd, info)) return false;
  if (info.flags & LOW_LATENCY_FLAG) return false;  // on already: nothing to give back
  info.flags |= LOW_LATENCY_FLAG;
  return driver.set(fd, info);
}

void give_back_low_latency(SerialDriver& driver, int fd) {
  SerialInfo info{};
  if (!driver.get(fd, info)) return;
  info.flags &= ~LOW_LATENCY_FLAG;
  driver.set(fd, info);
}
