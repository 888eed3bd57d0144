#include "host/console.h"

#include <string>

namespace {

bool acts_on_terminal(unsigned char c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

}  // namespace

std::string escaped(std::string_view text) {
  static const char digits[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (acts_on_terminal(c)) {
      shown += "\\x";
      shown += digits[c >> 4];
      shown += digits[c & 0x0F];
    } else {
      shown += ch;
    }
  }
  return shown;
}

void ErrorConsole::print(std::string_view text) {
  std::string line = prefix_;
  line += text;
  out_.print(line);
}
