// The serial ports of Windows, from its registry's list of them
// (host/serial_ports.h, RegisteredPort) as the Windows host reads it.
#pragma once

#include <string>
#include <vector>

#include "host/serial_ports.h"

/// Each registered port as the list shows it: its name (what HEDRA_AUX
/// takes), the friendly name without the " (COMn)" that repeats the name,
/// the vendor:product of its hardware id ("USB\VID_0403&PID_6001" gives
/// 0403:6001), and its driver's service, or the kernel's device name when
/// the installer tells none; in natural_less order of the names.
std::vector<SerialPort> windows_serial_ports(const std::vector<RegisteredPort>& registered);

/// The port of `ports` that the link's name `name` is: its COM name in any
/// case, also written as a device path ("\\.\COM3"); nothing (`device`
/// empty) when none is.
SerialPort windows_port_named(const std::vector<SerialPort>& ports, const std::string& name);
