#include "host/console.h"

#include <string>

#include "host/text_encoding.h"

namespace {

bool acts_on_terminal(unsigned char c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

void append_escaped(std::string& shown, unsigned char c) {
  static const char digits[] = "0123456789abcdef";
  shown += "\\x";
  shown += digits[c >> 4];
  shown += digits[c & 0x0F];
}

// U+0080 to U+009F, the C1 controls, written in UTF-8: a terminal that reads
// UTF-8 acts on them as on the single bytes of the same values.
bool c1_control_in_utf8(std::string_view character) {
  return character.size() == 2 && static_cast<unsigned char>(character[0]) == 0xC2 &&
         static_cast<unsigned char>(character[1]) <= 0x9F;
}

}  // namespace

std::string escaped(std::string_view text) {
  const TextEncoding& encoding = console_encoding();
  std::string shown;
  shown.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t size = encoding.char_size_at(text, i);
    const std::string_view character = text.substr(i, size);
    if (size > 1 && !c1_control_in_utf8(character)) {
      shown += character;  // bytes 0x80 to 0x9F within a character are no controls
    } else {
      for (char ch : character) {
        const auto c = static_cast<unsigned char>(ch);
        if (size > 1 || acts_on_terminal(c)) {
          append_escaped(shown, c);
        } else {
          shown += ch;
        }
      }
    }
    i += size;
  }
  return shown;
}

void ErrorConsole::print(std::string_view text) {
  std::string line = prefix_;
  line += text;
  out_.print(line);
}
