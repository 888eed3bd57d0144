#include "ports/link_port_facts.h"

// The reason is escaped where it is shown, as every reason is.
std::string console_refusal(const SerialPort& port) {
  if (!port.console) return {};
  std::string said = "its messages would reach the handheld";
  if (!port.console_setting.empty()) said = port.console_setting + " on the kernel's command line; " + said;
  return "it is the system console (" + said + ")";
}
