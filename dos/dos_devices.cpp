/*
 * Recognises device names by comparing letters without regard to case and checking the digits of a
 * port number. Both public functions use the same prefix-plus-number test: the reserved-name check
 * allows it one digit, the port path up to three.
 */
#include "dos/dos_devices.h"

#include <array>

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// "COMn" or "LPTn" for n in 1..9 when `digits_allowed` is 1, as the devices
// that every name may not take; a port number of any size for com_port_path.
bool numbered(std::string_view name, std::string_view prefix, size_t max_digits) {
  if (name.size() <= prefix.size() || name.size() > prefix.size() + max_digits) return false;
  if (!same_letters(name.substr(0, prefix.size()), prefix)) return false;
  std::string_view digits = name.substr(prefix.size());
  // The length test above ensures that digits[0] exists. A leading 0 is refused, so neither COM0
  // nor COM01 counts.
  if (digits[0] < '1' || digits[0] > '9') return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool is_reserved_device_name(std::string_view name) {
  // Without a dot, find gives npos and the whole name is kept. "COM1 .TXT" becomes "COM1 " here
  // and "COM1" after the loop.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  for (std::string_view device : plain) {
    if (same_letters(base, device)) return true;
  }
  return numbered(base, "COM", 1) || numbered(base, "LPT", 1);
}

std::string com_port_path(std::string_view name) {
  constexpr std::string_view device_prefix = "\\\\.\\";
  if (!numbered(name, "COM", 3)) return std::string(name);
  std::string path(device_prefix);
  for (char c : name) path += upper(c);
  return path;
}
