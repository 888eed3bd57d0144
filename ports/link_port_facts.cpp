/*
 * Puts what is known of one port into words for the user: a refusal, a description or a warning.
 * An empty string means there is nothing to say.
 */
#include "ports/link_port_facts.h"

#include "host/console.h"

// The reason is escaped where it is shown, as every reason is.
std::string console_refusal(const SerialPort& port) {
  if (!port.console) return {};
  std::string said = "its messages would reach the handheld";
  // "console=ttyS0" goes before the messages clause; without a setting that clause stands alone.
  if (!port.console_setting.empty()) said = port.console_setting + " on the kernel's command line; " + said;
  return "it is the system console (" + said + ")";
}

std::string adapter_words(const SerialPort& port) {
  // A port without USB ids gets no words, even when its product is known.
  if (port.usb_id.empty()) return {};
  std::string words;
  for (const std::string* part : {&port.maker, &port.product, &port.usb_id})
    if (!part->empty()) words += (words.empty() ? "" : " ") + escaped(*part);
  if (port.latency_ms >= 0) words += ", latency " + std::to_string(port.latency_ms) + " ms";
  return words;
}

// The timer is the FTDI driver's sysfs attribute: only Linux's list tells it.
std::string latency_warning(const SerialPort& port) {
  // An unknown timer (-1) ends here too.
  if (port.latency_ms <= 1) return {};
  const std::string ms = std::to_string(port.latency_ms);
  // Without a slash, npos + 1 wraps to 0 and the whole name stays.
  const std::string tty = escaped(port.device.substr(port.device.rfind('/') + 1));
  return "the adapter's latency timer stays at " + ms + " ms (the driver refused the low-latency mode): up to " +
         ms + " ms a request; as root, echo 1 > /sys/bus/usb-serial/devices/" + tty +
         "/latency_timer lowers it until the adapter is plugged in again, a udev rule for good (see the README)";
}
