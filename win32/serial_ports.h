// The Windows host's part of the serial port listing (ports/windows_ports.h):
// the registry's list of serial ports and what the device installer tells
// of each, read without opening any port.
#pragma once

#include <vector>

#include "host/result.h"
#include "host/serial_ports.h"

/// Every value of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, with the friendly
/// name, service and first hardware id that SetupAPI gives the present
/// device of the Ports class that has the same port name. No key is no
/// port (Windows makes it for the first port); a failure when it cannot be
/// read.
Result<std::vector<RegisteredPort>> registered_serial_ports();
