// The list of serial ports as the server shows it, for every host: one line
// per port, its device first (what HEDRA_AUX takes), then what the system
// tells of it, so that a user who does not know which name the adapter got
// can tell it by its maker, driver or lasting name.
#pragma once

#include <string>
#include <vector>

#include "host/result.h"
#include "host/serial_ports.h"

/// Whether `a` comes before `b` with runs of digits compared as numbers
/// (ttyS2 before ttyS10, COM2 before COM10), else byte by byte.
bool natural_less(const std::string& a, const std::string& b);

/// The text that names `ports` (or why they cannot be listed), each line
/// after "hedra-server: " or indented under the heading:
///   hedra-server: serial ports present (HEDRA_AUX names the link):
///     /dev/ttyUSB0  FTDI FT232R USB UART 0403:6001 (ftdi_sio, latency 16 ms)  /dev/serial/by-id/usb-FTDI_...
///     /dev/ttyS0    (serial8250)  the system console
/// or "hedra-server: no serial port present". What the system tells is
/// shown with bytes that would act on a terminal escaped.
std::string port_list_text(const Result<std::vector<SerialPort>>& ports);
