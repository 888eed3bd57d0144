/*
 * Runs escaped() over a table of inputs, including bytes at the edges of the escaped ranges.
 */
#include "host/console.h"

#include <gtest/gtest.h>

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

}  // namespace
