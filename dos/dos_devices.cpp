#include "dos/dos_devices.h"

#include <algorithm>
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

// "COM" or "LPT" and a superscript one, two or three, which Windows takes as
// ports too: U+00B9, U+00B2, U+00B3, as a byte of the ANSI code pages of the
// Latin alphabets (Windows-1252 and its kin) or in UTF-8. A name in another
// code page that has these bytes for other letters is refused too, which
// only costs that name.
bool superscript_numbered(std::string_view name) {
  if (name.size() < 4 || !(same_letters(name.substr(0, 3), "COM") || same_letters(name.substr(0, 3), "LPT")))
    return false;
  static constexpr std::array<std::string_view, 6> superscripts = {"\xB9",     "\xB2",     "\xB3",
                                                                   "\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
  const std::string_view digit = name.substr(3);
  return std::find(superscripts.begin(), superscripts.end(), digit) != superscripts.end();
}

}  // namespace

bool is_reserved_device_name(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  // CONIN$ and CONOUT$ open the console's input and output; CLOCK$ was the
  // clock device of DOS.
  static constexpr std::array<std::string_view, 7> plain = {"CON",    "PRN",     "AUX",   "NUL",
                                                            "CONIN$", "CONOUT$", "CLOCK$"};
  for (std::string_view device : plain) {
    if (same_letters(base, device)) return true;
  }
  return numbered(base, "COM", 1) || numbered(base, "LPT", 1) || superscript_numbered(base);
}

std::string com_port_path(std::string_view name) {
  constexpr std::string_view device_prefix = "\\\\.\\";
  if (!numbered(name, "COM", 3)) return std::string(name);
  std::string path(device_prefix);
  for (char c : name) path += upper(c);
  return path;
}
