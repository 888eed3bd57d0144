// A serial driver's own settings, beyond the terminal's. Drivers that hold
// received bytes back until their buffer fills or a timer runs out (the
// latency timer of the common FTDI USB adapters, 16 ms by default) have a
// low-latency mode that passes each byte on at once: a 3-byte request would
// otherwise wait in the adapter for up to the whole timer. The link asks
// every terminal it opens for that mode (TIOCGSERIAL), sets it where the
// driver answers (TIOCSSERIAL), and turns it off again when it lets the
// device go, unless another program has changed the driver's settings
// meanwhile: the mode is then that program's to keep. A pseudo-terminal
// refuses the question: nothing more is done. The driver's error counts are
// read here too. Nothing here is called per request.
#pragma once

#include "host/link_device.h"
#include "host/result.h"

#ifdef __linux__
#include <linux/serial.h>
using SerialInfo = serial_struct;
constexpr int LOW_LATENCY_FLAG = ASYNC_LOW_LATENCY;
#else
struct SerialInfo {
  int flags;
};
constexpr int LOW_LATENCY_FLAG = 0;
#endif

class SerialDriver {
 public:
  virtual ~SerialDriver() = default;
  /// The driver's settings of the terminal `fd` (TIOCGSERIAL). False when it
  /// has none (a pseudo-terminal) or the device is gone. Async-signal-safe.
  virtual bool get(int fd, SerialInfo& info) = 0;
  /// Changes them (TIOCSSERIAL). False when refused. Async-signal-safe.
  virtual bool set(int fd, const SerialInfo& info) = 0;
};

/// The kernel's drivers (on systems without TIOCGSERIAL, none answers).
SerialDriver& kernel_serial_driver();

/// Turns the low-latency mode of `fd` on where its driver has one that is
/// off, and remembers the driver's flags as the server leaves them (for two
/// terminals at once at most). True when it was turned on:
/// give_back_low_latency then turns it off.
bool take_low_latency(SerialDriver& driver, int fd);

/// Turns the low-latency mode of `fd` off again, leaving every other setting
/// as it is now, but only while the driver's flags are still those the
/// server left: another program that set them during the session (turned
/// the mode off, or on again with settings of its own) keeps what it set.
/// Async-signal-safe.
void give_back_low_latency(SerialDriver& driver, int fd);

/// The driver's counts of framing, parity and overrun errors on the
/// terminal `fd` (TIOCGICOUNT; an overrun of its own buffer counts as an
/// overrun), one system call; a failure where it counts none (a
/// pseudo-terminal) or the system has no such question.
Result<LineErrors> driver_error_counts(int fd);
