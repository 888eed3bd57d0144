#include "host/console.h"

#include <gtest/gtest.h>

#include "scoped_codesets.h"

namespace {

// Only the bytes that a terminal would act on are escaped.
TEST(Console, EscapedShowsControlBytesAsHex) {
  // Splitting "\x1b" "c." stops the hex escape from swallowing the c; the length 3 keeps the NUL
  // inside "A\0B".
  struct Case {
    std::string in;
    std::string shown;
  } cases[] = {
      {"REPORT.TXT", "REPORT.TXT"},
      {"\x1b]0;owned\x07.TXT", "\\x1b]0;owned\\x07.TXT"},
      {"\x1b" "c.", "\\x1bc."},
      {"A\rdone\n.", "A\\x0ddone\\x0a."},
      {std::string("\x05" "ILE.", 5), "\\x05ILE."},
      {"\x7f\x80\x9b\x9f.", "\\x7f\\x80\\x9b\\x9f."},
      {"\xa0\xe9\xff.\\", "\xa0\xe9\xff.\\"},
      {std::string("A\0B", 3), "A\\x00B"},
  };
  for (const Case& c : cases) EXPECT_EQ(escaped(c.in), c.shown) << c.shown;
}

// Bytes 0x80 to 0x9F inside a valid character of the console's encoding are
// part of a letter, not controls; anywhere else they are escaped as before.
TEST(Console, EscapedKeepsTheCharactersOfTheConsolesEncoding) {
  struct Case {
    const char* codeset;
    std::string in;
    std::string shown;
  } cases[] = {
      {"UTF-8", "\xcf\x80.txt", "\xcf\x80.txt"},                                   // pi
      {"utf8", "\xe3\x83\x82\xf0\x9f\x98\x80.", "\xe3\x83\x82\xf0\x9f\x98\x80."},  // a katakana, an emoji
      {"UTF-8", "\xc2\x9b" "2J.", "\\xc2\\x9b" "2J."},                           // U+009B: CSI in UTF-8
      {"UTF-8", "\x9b\xcf.\xe3\x83", "\\x9b\xcf.\xe3\\x83"},  // no sequence: a lone byte, one cut short
      {"UTF-8", "\xc0\x80\xed\xa0\x80", "\xc0\\x80\xed\xa0\\x80"},  // overlong, surrogate: not UTF-8
      {"UTF-8", "\x1b" "c.", "\\x1b" "c."},
      {"CP932", "\x95\\.TXT", "\x95\\.TXT"},                   // a kanji whose second byte is '\'
      {"SHIFT_JIS", "\x83\x80\xe0\x9f.", "\x83\x80\xe0\x9f."},  // second bytes 0x80 and 0x9F
      {"CP932", "\x83\x1b" "c\x80.", "\\x83\\x1b" "c\\x80."},  // no second byte: each byte alone
      {"CP1252", "\x95\\.TXT", "\\x95\\.TXT"},
      {"ANSI_X3.4-1968", "\xcf\x80.txt", "\xcf\\x80.txt"},  // the C locale, as before
  };
  for (const Case& c : cases) {
    ScopedCodesets host(c.codeset);
    EXPECT_EQ(escaped(c.in), c.shown) << c.codeset << " " << c.shown;
  }
}

}  // namespace
