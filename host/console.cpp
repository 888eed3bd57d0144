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

size_t lines_that_fit(std::string_view text, size_t room, size_t* dropped) {
  size_t end = 0;
  while (end < text.size()) {
    const size_t newline = text.find('\n', end);
    const size_t next = newline == std::string_view::npos ? text.size() : newline + 1;
    if (next > room) {
      // This line and every one after it.
      for (size_t at = end; at < text.size(); ++*dropped) {
        const size_t n = text.find('\n', at);
        at = n == std::string_view::npos ? text.size() : n + 1;
      }
      break;
    }
    end = next;
  }
  return end;
}

namespace {
const char* program = "hedra-server";
}  // namespace

void name_program(const char* name) { program = name; }

// Digits by hand: snprintf is not async-signal-safe, and this runs at ends.
size_t dropped_lines_note(size_t count, char* out) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + count % 10);
    count /= 10;
  } while (count > 0);
  const std::string_view before = program;
  const std::string_view after = n == 1 && digits[0] == '1'
                                     ? " line for standard error was dropped: it took nothing for too long\n"
                                     : " lines for standard error were dropped: it took nothing for too long\n";
  size_t size = 0;
  for (char c : before) out[size++] = c;
  out[size++] = ':';
  out[size++] = ' ';
  while (n > 0) out[size++] = digits[--n];
  for (char c : after) out[size++] = c;
  return size;
}
