/*
 * Turns registered port entries into sorted SerialPort records and finds one of them by name. The
 * USB ids are parsed out of the hardware id, and the port's name is cut from the friendly name.
 * Neither function asks the system anything: both work on the list they are given.
 */
#include "ports/windows_ports.h"

#include <algorithm>
#include <string>

#include "ports/port_list.h"

namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string lower_case(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), lower);
  return text;
}

// The four hex digits after `key` ("vid_") in the lower-cased `id`, or "".
std::string id_after(const std::string& id, const std::string& key) {
  const size_t at = id.find(key);
  // substr would return a shorter run at the end of the text, and "vid_04" would pass as an id.
  if (at == std::string::npos || at + key.size() + 4 > id.size()) return "";
  const std::string digits = id.substr(at + key.size(), 4);
  return digits.find_first_not_of("0123456789abcdef") == std::string::npos ? digits : "";
}

// vendor:product of a hardware id such as "USB\VID_0403&PID_6001&REV_0600"
// or "FTDIBUS\COMPORT&VID_0403&PID_6001"; "" when it names none.
std::string usb_id_of(const std::string& hardware_id) {
  const std::string id = lower_case(hardware_id);
  const std::string vendor = id_after(id, "vid_");
  const std::string product = id_after(id, "pid_");
  return vendor.empty() || product.empty() ? "" : vendor + ":" + product;
}

// "USB Serial Port (COM3)" for COM3 is "USB Serial Port".
std::string without_port_name(const std::string& friendly, const std::string& port) {
  const std::string suffix = " (" + port + ")";
  // The size test keeps the subtraction from wrapping, and a name that is nothing but the suffix
  // stays whole.
  if (friendly.size() > suffix.size() &&
      lower_case(friendly.substr(friendly.size() - suffix.size())) == lower_case(suffix))
    return friendly.substr(0, friendly.size() - suffix.size());
  return friendly;
}

}  // namespace

std::vector<SerialPort> windows_serial_ports(const std::vector<RegisteredPort>& registered) {
  std::vector<SerialPort> ports;
  for (const RegisteredPort& entry : registered) {
    SerialPort port;
    port.device = entry.port;
    port.product = without_port_name(entry.friendly, entry.port);
    port.usb_id = usb_id_of(entry.hardware_id);
    // The kernel name stands in when no service is registered.
    port.driver = entry.service.empty() ? entry.kernel_name : entry.service;
    ports.push_back(std::move(port));
  }
  std::sort(ports.begin(), ports.end(),
            [](const SerialPort& a, const SerialPort& b) { return natural_less(a.device, b.device); });
  return ports;
}

SerialPort windows_port_named(const std::vector<SerialPort>& ports, const std::string& name) {
  std::string wanted = lower_case(name);
  // "\\.\COM10" and "com10" both find COM10.
  if (wanted.rfind("\\\\.\\", 0) == 0) wanted.erase(0, 4);
  for (const SerialPort& port : ports)
    if (lower_case(port.device) == wanted) return port;
  // The empty device of this port tells that no name matched.
  return {};
}
