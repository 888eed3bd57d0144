#include "dos/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scoped_codesets.h"

namespace {

using namespace std::string_literals;

// A marked argument is written with a leading '+' in the tables below.
std::vector<std::string> shown(const SplitResult& result) {
  std::vector<std::string> out;
  for (const Argument& a : result.arguments) out.push_back((a.expand ? "+" : "") + a.text);
  return out;
}

struct SplitCase {
  std::string line;
  std::vector<std::string> arguments;
};

TEST(SplitCommandLine, SeparatorsQuotesAndEscapes) {
  const SplitCase cases[] = {
      {"", {}},
      {" \t  \t", {}},
      {"a b", {"a", "b"}},
      {" \t a \t\t bc  ", {"a", "bc"}},
      {"\"A B\"", {"A B"}},
      {"X\"Y\"Z", {"XYZ"}},
      {"'a\tb'`c d`", {"a\tbc d"}},
      {"\"\"", {""}},
      {"a '' ``", {"a", "", ""}},
      {"\"it's `x`\" 'say \"hi\"'", {"it's `x`", "say \"hi\""}},
      {"'^n'", {"^n"}},
      {"\"^n\" `^t` ^n", {"\n", "\t", "\n"}},
      {"^N^T^^", {"NT^"}},
      {"^ a^\"b^'^`", {" a\"b'`"}},
      {"\"a^\"b\"", {"a\"b"}},
      {"<in >out |x", {"<in", ">out", "|x"}},
      // A zero byte or a line feed ends the text.
      {"a b\nc d", {"a", "b"}},
      {"a\0b"s, {"a"}},
      {"a\r", {"a\r"}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.line);
    SplitResult result = split_command_line(c.line);
    EXPECT_EQ(result.failure, "");
    EXPECT_EQ(shown(result), c.arguments);
  }
}

TEST(SplitCommandLine, ExpansionMark) {
  const SplitCase cases[] = {
      {"*.TXT A?C [ab] plain", {"+*.TXT", "+A?C", "+[ab]", "plain"}},
      {"\"*.TXT\" '?' ^* ^? ^[x]", {"*.TXT", "?", "*", "?", "[x]"}},
      {"*\"\" *'' x\"y\"*", {"+*", "+*", "+xy*"}},
      // A backquoted part clears the mark; a wildcard after it sets it again.
      {"*`x` `x`* *`x`? *``", {"*x", "+x*", "+*x?", "*"}},
      {"`*`", {"*"}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.line);
    SplitResult result = split_command_line(c.line);
    EXPECT_EQ(result.failure, "");
    EXPECT_EQ(shown(result), c.arguments);
  }
}

TEST(SplitCommandLine, DoubleByteCharactersAreNeverSpecial) {
  const ScopedCodesets japanese("CP932");
  const SplitCase cases[] = {
      // Second bytes that would otherwise be a backslash, caret, backquote,
      // '[' or '|'.
      {"\x83\x5C.TXT", {"\x83\x5C.TXT"}},
      {"\x81\x5Ex y", {"\x81\x5Ex", "y"}},
      {"\"\x81\x5E\"", {"\x81\x5E"}},
      {"`\x90\x60` \x81\x5B \x81\x7C", {"\x90\x60", "\x81\x5B", "\x81\x7C"}},
      {"^\x81\x5E", {"\x81\x5E"}},
      {"\xE0\x40\xFC\xFC", {"\xE0\x40\xFC\xFC"}},
      // Not a second byte: the first byte stands alone, the next acts.
      {"\x83 x", {"\x83", "x"}},
      {"\x81*", {"+\x81*"}},
      {"\x81\x7F\"a b\"", {"\x81\x7F" "a b"}},
      {"a\x81", {"a\x81"}},
      // 0xA0 to 0xDF are single-byte characters.
      {"\xA0\x5E" "a", {"\xA0" "a"}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    SplitResult result = split_command_line(c.line);
    EXPECT_EQ(result.failure, "");
    EXPECT_EQ(shown(result), c.arguments);
  }
}

// Under any other code page every byte is a character of its own: after é
// (0xE9) a caret escapes and a backquote quotes.
TEST(SplitCommandLine, ByteByByteUnderASingleByteCodePage) {
  const ScopedCodesets western("CP1252");
  const SplitCase cases[] = {
      {"\xE9^^", {"\xE9^"}},
      {"\x81\x5E" "a", {"\x81" "a"}},
      {"\x90\x60x y\x60", {"\x90x y"}},
      {"\x83\x5C.TXT", {"\x83\x5C.TXT"}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    SplitResult result = split_command_line(c.line);
    EXPECT_EQ(result.failure, "");
    EXPECT_EQ(shown(result), c.arguments);
  }
}

TEST(SplitCommandLine, Failures) {
  const struct {
    std::string line;
    const char* failure;
  } cases[] = {
      {"a^", "Illegal escape"},
      {"\"a^", "Illegal escape"},
      {"`^", "Illegal escape"},
      {"a^\nb", "Illegal escape"},
      {"a^\0b"s, "Illegal escape"},
      {"\"abc", "Unmached quote"},
      {"a `b\"'", "Unmached quote"},
      {"'a^", "Unmached quote"},  // the caret is ordinary inside single quotes
      {"\"a\nb\"", "Unmached quote"},
      {"\x81\"", "Unmached quote"},  // '"' cannot be a second byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    SplitResult result = split_command_line(c.line);
    EXPECT_EQ(result.failure, c.failure);
    EXPECT_TRUE(result.arguments.empty());
  }
}

TEST(SplitCommandLine, AtMost998Arguments) {
  std::string line;
  for (size_t i = 0; i < MAX_ARGUMENTS; ++i) line += "a ";
  SplitResult result = split_command_line(line);
  EXPECT_EQ(result.failure, "");
  EXPECT_EQ(result.arguments.size(), 998u);
  EXPECT_EQ(split_command_line(line + "  ").arguments.size(), 998u);
  EXPECT_EQ(split_command_line(line + "b").failure, "out of memory");
  EXPECT_EQ(split_command_line(line + "\"\"").failure, "out of memory");
}

}  // namespace
