// The serial ports of a Linux system, read from sysfs and /dev without
// opening any device: every tty of /sys/class/tty whose device is real, with
// what its driver and, for a USB adapter, the adapter tells of it.
#pragma once

#include <vector>

#include "host/result.h"
#include "host/serial_ports.h"

/// The ports that `tree` (a system's /sys, /dev and /proc) holds, in
/// natural_less order of their names. A tty is listed when it has a device
/// with a driver bound to it and, for a port of the serial core (which has
/// a "type"), a type other than 0: the legacy ttyS1 to ttyS31 that no
/// hardware stands behind are of type 0. Virtual terminals and
/// pseudo-terminals have no device. Of each: its /dev name, the driver (for
/// the serial core's own port devices, that of the hardware under them),
/// the USB adapter's vendor:product, maker and product, an FTDI adapter's
/// latency timer, its /dev/serial/by-id name, and whether the system
/// console writes to it (its "console" attribute is Y, or /proc/consoles
/// names it). A failure only when /sys/class/tty cannot be listed.
Result<std::vector<SerialPort>> linux_serial_ports(FileTreeReader& tree);
