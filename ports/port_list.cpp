#include "ports/port_list.h"

#include <algorithm>

#include "host/console.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number that the digits from `at` on make, and where they end.
size_t number_end(const std::string& text, size_t at) {
  while (at < text.size() && is_digit(text[at])) ++at;
  return at;
}

// Two runs of digits by their value: the shorter one without leading zeros
// is the smaller; -1, 0 or 1.
int compare_numbers(std::string a, std::string b) {
  a.erase(0, a.find_first_not_of('0'));
  b.erase(0, b.find_first_not_of('0'));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

// What is known of the port after its device: maker, product and USB ids,
// then the driver and the latency in brackets.
std::string description(const SerialPort& port) {
  std::string words;
  for (const std::string* part : {&port.maker, &port.product, &port.usb_id})
    if (!part->empty()) words += (words.empty() ? "" : " ") + escaped(*part);
  std::string inside = escaped(port.driver);
  if (port.latency_ms >= 0)
    inside += (inside.empty() ? "" : ", ") + std::string("latency ") + std::to_string(port.latency_ms) + " ms";
  if (!inside.empty()) words += (words.empty() ? "(" : " (") + inside + ")";
  return words;
}

std::string port_line(const SerialPort& port, size_t width) {
  const std::string device = escaped(port.device);
  std::string line = "  " + device + std::string(width - device.size() + 2, ' ');
  line += description(port);
  if (!port.by_id.empty()) line += "  " + escaped(port.by_id);
  if (port.console) line += "  the system console";
  return line + "\n";
}

}  // namespace

bool natural_less(const std::string& a, const std::string& b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      const size_t a_end = number_end(a, i);
      const size_t b_end = number_end(b, j);
      const int order = compare_numbers(a.substr(i, a_end - i), b.substr(j, b_end - j));
      if (order != 0) return order < 0;
      i = a_end;
      j = b_end;
    } else if (a[i] != b[j]) {
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    } else {
      ++i;
      ++j;
    }
  }
  return a.size() - i < b.size() - j || (a.size() - i == b.size() - j && a < b);
}

std::string port_list_text(const Result<std::vector<SerialPort>>& ports) {
  if (!ports) return "hedra-server: the serial ports present cannot be listed: " + escaped(ports.why()) + "\n";
  if (ports->empty()) return "hedra-server: no serial port present\n";
  size_t width = 0;
  for (const SerialPort& port : *ports) width = std::max(width, escaped(port.device).size());
  std::string text = "hedra-server: serial ports present (HEDRA_AUX names the link):\n";
  for (const SerialPort& port : *ports) text += port_line(port, width);
  return text;
}
