/*
 * Pins down how a typed argument becomes a list of paths: the directory part is cut off, names are
 * matched against the rest, and the matches are sorted and counted against the limit. Most tests
 * run a table of inputs and expected results. Expansion reads its names from an in-memory listing,
 * so no real directory matters. Tests whose results depend on byte pairs set a code page first,
 * and some of the same bytes are expected to give other results under another one.
 */
#include "dos/dos_names.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "files/host_names.h"
#include "scoped_codesets.h"

namespace {

TEST(DosDirSize, UpToTheLastSeparator) {
  const ScopedCodesets japanese("CP932");
  const struct {
    const char* path;
    // In bytes, not characters: D, a two-byte character and a backslash make 4.
    size_t size;
  } cases[] = {
      {"FOO.TXT", 0},
      {"A:FOO.TXT", 2},
      {"C:\\DOC\\*.TXT", 7},
      {"a/b\\c", 4},
      {"sub/", 4},
      {"\\", 1},
      // The second byte of a double-byte character is no backslash.
      {"\x83\x5C*.TXT", 0},
      {"D\x83\x5C\\*", 4},
      {"x\x83/y", 3},  // '/' cannot be a second byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.path)));
    EXPECT_EQ(dos_dir_size(c.path), c.size);
  }
}

struct MatchCase {
  // Both pointers are borrowed. The 200-letter name below is a temporary that lives until the end
  // of the whole expect_matches statement, so the table must not be stored for later use.
  const char* pattern;
  const char* name;
  bool matches;
};

void expect_matches(const std::vector<MatchCase>& cases) {
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.pattern) + " ~ " + c.name));
    EXPECT_EQ(dos_name_matches(c.pattern, c.name), c.matches);
  }
}

TEST(DosNameMatches, StarQuestionMarkAndTheDot) {
  // README is matched as "README.", which is why "*." accepts it and "*.TXT" does not. "a.tar.gz"
  // has two dots and "*.*" provides for one. The last row can never find its b, so a matcher that
  // tried every split among the stars would take extremely long to say no.
  expect_matches({
      {"*.*", "README", true},
      {"*.*", "A.TXT", true},
      {"*.*", ".PROFILE", true},
      {"*", "README", true},
      {"*", "A.TXT", false},
      {"*.", "README", true},
      {"*.", "A.TXT", false},
      {"README", "README", true},
      {"README.", "README", true},
      {"README", "README.TXT", false},
      {"F*.TXT", "FOO.TXT", true},
      {"F*.TXT", "F.TXT", true},
      {"F*.TXT", "AFOO.TXT", false},
      {"F*.TXT", "FOO.TXTX", false},
      {"F*.TXT", "F.B.TXT", false},  // a star never spans a dot
      {"*.*", "a.tar.gz", false},
      {"*.TXT", "README", false},
      {"?", "A", true},
      {"?", "AB", false},
      {"???.C", "AB.C", false},
      {"???.C", "ABC.C", true},
      {"A?C", "A.C", false},
      {"*AB*.C", "XAYABZ.C", true},
      {"*a*a*a*a*a*a*a*a*b", std::string(200, 'a').c_str(), false},
  });
}

TEST(DosNameMatches, CaseOfLettersOnly) {
  // 0xE4 and 0xC4 differ by 0x20, just as a and A do, and so do the backquote (0x60) and @ (0x40).
  // Folding case by clearing that bit without a check for letters would make these pairs match.
  expect_matches({
      {"readme.txt", "README.TXT", true},
      {"F*.Txt", "foo.tXT", true},
      {"\xE4.TXT", "\xC4.TXT", false},  // no folding beyond A to Z
      {"@", "`", false},
      {"[a-c]", "B", true},
      {"[A-C]x", "bX", true},
  });
}

TEST(DosNameMatches, Sets) {
  // In "[Z-a]" the range runs from 0x5A to 0x61, so the underscore, 0x5F, lies inside it. An empty
  // set matches no character, while a bracket that is never closed stands for itself.
  expect_matches({
      {"[abc].x", "b.x", true},
      {"[a-c]", "D", false},
      {"[0-9][0-9].LOG", "07.LOG", true},
      {"[0-9][0-9].LOG", "7.LOG", false},
      {"[-a]", "-", true},
      {"[a-]", "-", true},
      {"[a-]", "b", false},
      {"[!a]", "!", true},  // no negation
      {"[!a]", "b", false},
      {"[Z-a]", "_", true},  // ranges in byte order
      {"[]", "x", false},
      {"[", "[", true},  // no ']': an ordinary character
      {"[ab", "[ab", true},
      {"x[.]y", "x.y", true},
  });
}

TEST(DosNameMatches, DoubleByteCharactersWhole) {
  const ScopedCodesets japanese("CP932");
  expect_matches({
      // Second bytes 0x61 and 0x41 are no letters.
      {"\x83\x61", "\x83\x41", false},
      {"\x83\x61", "\x83\x61", true},
      {"?.TXT", "\x83\x5C.TXT", true},
      {"??.TXT", "\x83\x5C.TXT", false},
      {"*\x83\x5C", "AB\x83\x5C", true},
      {"[\x82\x4F-\x82\x58]", "\x82\x52", true},
      {"[\x82\x4F-\x82\x58]", "\x82\x59", false},
      {"[\x83\x5D]", "\x83\x5D", true},  // that second byte does not end the set
      {"[\x83\x5D]", "\x5D", false},
  });
}

// Under a single-byte code page such as 1252 no byte leads another: é
// (0xE9) followed by a letter is two characters, and a backslash after
// 0x83 is a separator.
TEST(DosNameMatches, ByteByByteUnderASingleByteCodePage) {
  const ScopedCodesets western("CP1252");
  expect_matches({
      {"\xE9*.txt", "\xE9" "a.txt", true},
      {"?a.TXT", "\xE9" "a.txt", true},
      {"\x83\x61", "\x83\x41", true},  // the letter a after 0x83 is a letter
      {"??.TXT", "\x83\x5C.TXT", true},
  });
  // The same bytes give 0 under CP932 in DosDirSize above, where 0x5C belongs to the character
  // before it.
  EXPECT_EQ(dos_dir_size("\x83\x5C*.TXT"), 2u);
}

// A listing from a table of directories; records what it was asked for.
class FakeListing : public DirListing {
 public:
  std::map<std::string, std::vector<std::string>> dirs;
  std::vector<std::string> asked;

  // Keys are compared byte for byte, so "C:\DOC\" misses the entry "C:\Doc\". An unknown directory
  // gives an empty list, as DirListing asks for one that cannot be listed, and the request is
  // recorded either way.
  std::vector<std::string> list_directory(const std::string& dir) override {
    asked.push_back(dir);
    auto found = dirs.find(dir);
    return found == dirs.end() ? std::vector<std::string>{} : found->second;
  }
};

class ExpandArgument : public ::testing::Test {
 protected:
  void SetUp() override {
    // Deliberately unsorted, with the dot entries mixed in: the expected lists below are in
    // unsigned byte order, so Z (0x5A) comes before b (0x62) and 0x83 comes last, and neither "*"
    // nor "*.*" may return "." or "..".
    listing.dirs[""] = {"B.TXT", ".", "readme", "A.TXT", "..", "sub", "b.txt", "Z.TXT",
                        "\x83\x41.TXT"};
    listing.dirs["C:\\Doc\\"] = {"x.txt", "README.TXT", "NOTES"};
    listing.dirs["A:"] = {"ONE.COM", "TWO"};
  }
  FakeListing listing;
};

TEST_F(ExpandArgument, SortedMatchesWithTheDirectoryAsTyped) {
  const struct {
    const char* argument;
    std::vector<std::string> paths;
  } cases[] = {
      {"*.TXT", {"A.TXT", "B.TXT", "Z.TXT", "b.txt", "\x83\x41.TXT"}},
      {"*", {"readme", "sub"}},
      {"*.*",
       {"A.TXT", "B.TXT", "Z.TXT", "b.txt", "readme", "sub", "\x83\x41.TXT"}},
      {"C:\\Doc\\*.TXT", {"C:\\Doc\\README.TXT", "C:\\Doc\\x.txt"}},
      {"A:*.*", {"A:ONE.COM", "A:TWO"}},
      // Nothing matched: the argument as typed.
      {"*.ZIP", {"*.ZIP"}},
      {"D*\\X.TXT", {"D*\\X.TXT"}},
      {"C:\\DOC\\*.TXT", {"C:\\DOC\\*.TXT"}},
      {"..", {".."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(expand_argument(c.argument, listing), c.paths);
  }
  // The indexes follow the rows of the table and rely on one listing request per argument, so a
  // row inserted above shifts them. Row 6 shows that a wildcard in the directory part is passed on
  // as typed, not expanded.
  EXPECT_EQ(listing.asked[3], "C:\\Doc\\");
  EXPECT_EQ(listing.asked[6], "D*\\");
}

TEST_F(ExpandArgument, OnlyMarkedArgumentsAreExpanded) {
  // The unmarked "*.TXT" stays although the listing has matches for it, and the marked "*.ZIP"
  // comes back as typed because nothing matches. Expansions take the place of their argument, so
  // the order is kept.
  ExpandResult result = expand_arguments(
      {{"*.TXT", false}, {"A:*.*", true}, {"x", false}, {"*.ZIP", true}}, listing);
  EXPECT_EQ(result.failure, "");
  EXPECT_EQ(result.arguments,
            (std::vector<std::string>{"*.TXT", "A:ONE.COM", "A:TWO", "x", "*.ZIP"}));
}

TEST_F(ExpandArgument, AtMost998ArgumentsAfterExpansion) {
  // A reference into the listing, so the later push_back changes what the second expansion sees:
  // 997 names and "last" make exactly 998, and one more name makes 999 and fails with no partial
  // list.
  std::vector<std::string>& many = listing.dirs["many\\"];
  for (int i = 0; i < 997; ++i) many.push_back("F" + std::to_string(i));
  std::vector<Argument> arguments = {{"many\\*", true}, {"last", false}};
  EXPECT_EQ(expand_arguments(arguments, listing).arguments.size(), 998u);
  many.push_back("F997");
  ExpandResult result = expand_arguments(arguments, listing);
  EXPECT_EQ(result.failure, "out of memory");
  EXPECT_TRUE(result.arguments.empty());
}

// The same rules as the directory search and the import see them.
TEST(DosPathRules, SplitAndMatchAsTheDosFunctions) {
  const ScopedCodesets japanese("CP932");
  const PathRules& rules = dos_path_rules();
  EXPECT_EQ(rules.dir_size("A:FOO.TXT"), 2u);
  EXPECT_EQ(rules.dir_size("C:\\DOC\\READ.ME"), 7u);
  EXPECT_EQ(rules.dir_size("x/a\\b.c"), 4u);
  EXPECT_EQ(rules.dir_size("\x81\\.TXT"), 0u);  // a double-byte character, not a separator
  EXPECT_TRUE(rules.matches("*.TXT", "read.txt"));
  EXPECT_TRUE(rules.matches("*", "README"));
  EXPECT_FALSE(rules.matches("*", "READ.ME"));
  EXPECT_TRUE(rules.has_wildcards("[ab].c"));
  EXPECT_TRUE(rules.has_wildcards("C:\\DOC\\*.*"));
  EXPECT_FALSE(rules.has_wildcards("C:\\DOC\\READ.ME"));
  // These helpers get the path syntax only through the rules passed in, and import_file builds its
  // directory entry from the last two. READ is filled with four spaces to 8 bytes, and the drive
  // "A:" counts as directory part.
  EXPECT_EQ(dir_prefix("C:\\DOC\\READ.ME", rules), "C:\\DOC\\");
  EXPECT_EQ(short_name("C:\\DOC\\READ.ME", rules), "READ    ");
  EXPECT_EQ(short_ext("A:FOO.TXT", rules), "TXT");
}

}  // namespace
