#include "host/text_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scoped_codesets.h"

namespace {

// The sizes of the characters of `text`, as names are examined.
std::vector<size_t> pairs(const TextEncoding& encoding, std::string_view text) {
  std::vector<size_t> sizes;
  for (size_t i = 0; i < text.size(); i += sizes.back()) sizes.push_back(encoding.pair_size_at(text, i));
  return sizes;
}

TEST(TextEncoding, CodesetsByTheirNames) {
  struct Case {
    const char* codeset;
    bool double_byte;
  } cases[] = {
      {"CP932", true},   {"SHIFT_JIS", true}, {"sjis", true},   {"Windows-31J", true}, {"CP936", true},
      {"GBK", true},     {"GB18030", true},   {"CP949", true},  {"CP950", true},       {"BIG5-HKSCS", true},
      {"CP1252", false}, {"UTF-8", false},    {"CP65001", false}, {"EUC-JP", false},   {"ANSI_X3.4-1968", false},
      {"", false},       {"CP93", false},     {"XCP932", false},
  };
  for (const Case& c : cases) EXPECT_EQ(TextEncoding::named(c.codeset).double_byte(), c.double_byte) << c.codeset;
}

// Each double-byte code page's own lead and trail bytes: an ASCII second
// byte ('\', a letter) belongs to its character; elsewhere it is itself.
TEST(TextEncoding, PairsOfEachDoubleByteCodePage) {
  struct Case {
    const char* codeset;
    std::string text;
    std::vector<size_t> sizes;
  } cases[] = {
      {"CP932", "\x83\\.TXT", {2, 1, 1, 1, 1}},   // the katakana so: '\' is its second byte
      {"CP932", "\x83" "a\xe0\x40", {2, 2}},      // di, and a lead byte from 0xE0
      {"CP932", "\xa0\\\xfd" "a", {1, 1, 1, 1}},  // 0xA0 and 0xFD lead nothing
      {"CP932", "\x83\x7f\x83", {1, 1, 1}},       // 0x7F follows nothing; a lead byte at the end
      {"CP936", "\xfe\\\x81\xfe", {2, 2}},
      {"CP949", "\x81\\\x81" "a\x81@", {1, 1, 2, 1, 1}},  // Hangul: letters follow, '\' and '@' do not
      {"CP950", "\xa4\\\xa4\x80", {2, 1, 1}},             // Big5: no second byte from 0x80 to 0xA0
      {"CP1252", "\xe9" "a\x83\\", {1, 1, 1, 1}},
      {"UTF-8", "\xcf\x80\xe3\x83\x82", {1, 1, 1, 1, 1}},  // no ASCII byte within: nothing to group
  };
  for (const Case& c : cases)
    EXPECT_EQ(pairs(TextEncoding::named(c.codeset), c.text), c.sizes) << c.codeset << " " << c.text;
}

TEST(TextEncoding, WholeCharactersOfUtf8) {
  const TextEncoding utf8 = TextEncoding::named("UTF-8");
  struct Case {
    std::string text;
    size_t size;
  } cases[] = {
      {"a", 1},        {"\xcf\x80", 2},         {"\xe3\x83\x82", 3}, {"\xf0\x9f\x98\x80", 4},
      {"\xf4\x8f\xbf\xbf", 4},                 // U+10FFFF
      {"\xc1\xbf", 1}, {"\xe0\x9f\xbf", 1},     {"\xf0\x8f\xbf\xbf", 1},  // overlong
      {"\xed\xa0\x80", 1},                      // a surrogate
      {"\xf4\x90\x80\x80", 1}, {"\xf5\x80\x80\x80", 1},  // above U+10FFFF
      {"\xe3\x83", 1}, {"\x80", 1},             {"\xe3" "a\x82", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8.char_size_at(c.text, 0), c.size) << c.text;
  EXPECT_EQ(TextEncoding::named("CP932").char_size_at("\x83\\", 0), 2u);
  EXPECT_EQ(TextEncoding().char_size_at("\xcf\x80", 0), 1u);
}

TEST(TextEncoding, FindFirstOfPassesOverSecondBytes) {
  const TextEncoding sjis = TextEncoding::named("CP932");
  EXPECT_EQ(sjis.find_first_of("\x83\\.TXT", ":\\/"), std::string_view::npos);
  EXPECT_EQ(sjis.find_first_of("\x83\\\\B", ":\\/"), 2u);
  EXPECT_EQ(sjis.find_first_of("A/B", ":\\/"), 1u);
  EXPECT_EQ(TextEncoding().find_first_of("\x83\\.TXT", ":\\/"), 1u);
}

TEST(TextEncoding, HostCodesetsAreTakenUntilChanged) {
  EXPECT_FALSE(name_encoding().double_byte());
  {
    ScopedCodesets host("CP932", "CP1252");
    EXPECT_TRUE(name_encoding().double_byte());
    EXPECT_FALSE(console_encoding().double_byte());
  }
  EXPECT_FALSE(name_encoding().double_byte());
}

}  // namespace
