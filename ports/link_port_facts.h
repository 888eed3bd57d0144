// What the server says of the serial port that its link is, from what the
// system's list of ports tells of it (host/serial_ports.h): why the system
// console is never taken as the link, on every host and at every open, and
// which adapter the link line names.
#pragma once

#include <string>

#include "host/serial_ports.h"

/// Why `port` may not be the link, as the reason after "Not taking NAME as
/// the link: ", or "" when it may: a terminal that the kernel writes its
/// console to would put the console in raw mode and take its messages for
/// requests. Names what the kernel's command line says of it:
///   it is the system console (console=ttyS0 on the kernel's command line;
///   its messages would reach the handheld)
std::string console_refusal(const SerialPort& port);

/// What the link line says of a USB adapter after the link's name, or ""
/// for another port: its maker, product and vendor:product, and the latency
/// timer where the system tells it, escaped:
///   FTDI FT232R USB UART 0403:6001, latency 1 ms
std::string adapter_words(const SerialPort& port);

/// The warning for an adapter whose latency timer stays above 1 ms once the
/// link is open (the driver refused the low-latency mode: no permission), or
/// "": what it costs each request and how to lower it.
std::string latency_warning(const SerialPort& port);
