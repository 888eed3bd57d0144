#include "host/console.h"

#include <gtest/gtest.h>

#include "scoped_codesets.h"

namespace {

// Only the bytes that a terminal would act on are escaped.
TEST(Console, EscapedShowsControlBytesAsHex) {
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

// Held bytes keep their order across the end of the storage; a break sees
// them less those of a write in progress; emptied, the storage starts again
// at its front.
TEST(HeldBytes, OrderAcrossTheEndAndWhatABreakSees) {
  HeldBytes<8> held;
  auto at_break = [&held] {
    std::string_view pieces[2];
    std::string seen;
    for (size_t i = 0, n = held.break_pieces(pieces); i < n; ++i) seen += pieces[i];
    return seen;
  };
  EXPECT_TRUE(held.append("abcdef"));
  EXPECT_FALSE(held.append("ghi")) << "no room: nothing appended";
  EXPECT_EQ(held.size(), 6u);
  held.writing(4);
  EXPECT_EQ(at_break(), "ef") << "the write in progress is left out";
  held.written(4);
  EXPECT_TRUE(held.append("ghij"));  // "ef" then "ghij", across the end
  EXPECT_EQ(held.front(), "efgh");
  EXPECT_EQ(at_break(), "efghij");
  held.set_back('J');
  EXPECT_EQ(held.back(), 'J');
  held.writing(4);
  held.written(4);
  EXPECT_EQ(held.front(), "iJ");
  held.written(2);
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(at_break(), "");
  EXPECT_TRUE(held.append("12345678")) << "emptied: all the room, in one piece";
  EXPECT_EQ(held.front(), "12345678");
  held.clear();
  EXPECT_EQ(at_break(), "");
}

// Lines beyond the room are dropped whole, with every line after them.
TEST(HeldBytes, LinesThatFit) {
  struct Case {
    std::string_view text;
    size_t room;
    size_t fit;
    size_t dropped;
  };
  for (const Case& c : {Case{"ab\ncd\n", 6, 6, 0}, Case{"ab\ncd\n", 5, 3, 1}, Case{"ab\ncd\nef", 3, 3, 2},
                        Case{"ab\nc\n", 2, 0, 2}, Case{"abc", 3, 3, 0}, Case{"", 0, 0, 0}}) {
    size_t dropped = 0;
    EXPECT_EQ(lines_that_fit(c.text, c.room, &dropped), c.fit) << c.text << " in " << c.room;
    EXPECT_EQ(dropped, c.dropped) << c.text << " in " << c.room;
  }
  char note[DROPPED_NOTE_SIZE];
  EXPECT_EQ(std::string(note, dropped_lines_note(1, note)),
            "hedra-server: 1 line for standard error was dropped: it took nothing for too long\n");
  EXPECT_EQ(std::string(note, dropped_lines_note(1204, note)),
            "hedra-server: 1204 lines for standard error were dropped: it took nothing for too long\n");
}

}  // namespace
