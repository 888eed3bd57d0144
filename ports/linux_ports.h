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

/// The tty whose character device is `major`:`minor`, found by its sysfs
/// entry (/sys/dev/char/MAJOR:MINOR leads to it), so that every name that
/// leads to the device, through whatever symbolic links, finds the same
/// tty. What is told of it is what linux_serial_ports tells; a tty that it
/// would not list (a virtual terminal, /dev/console) still has its /dev
/// name and whether the system console writes to it (/dev/console always
/// is the console). `device` is empty when sysfs has no tty of that number
/// (a pseudo-terminal) or cannot be read.
SerialPort linux_port_of_device(FileTreeReader& tree, unsigned major, unsigned minor);
