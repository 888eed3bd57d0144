// Host paths taken apart by the POSIX rules: '/' alone separates.
#include <gtest/gtest.h>

#include "files/host_names.h"
#include "posix/path_rules.h"

namespace {

// One path and the parts expected from it: dir keeps its closing slash, name is cut or
// blank-padded to eight characters and ext to three, letter case unchanged.
struct NameCase {
  const char* path;
  const char* dir;
  const char* name;
  const char* ext;
};

// The name ends at the first dot after the last slash and the extension starts after the last dot,
// so "A.B.C" gives "A" and "C".
TEST(HostNames, PathsTakenApart) {
  const PathRules& rules = posix_path_rules();
  const NameCase cases[] = {
      {"a/b/FOO.TXT", "a/b/", "FOO     ", "TXT"},
      {"/abs/README", "/abs/", "README  ", "   "},
      {"FOO.C", "", "FOO     ", "C  "},
      {"LONGFILENAME.TEXT", "", "LONGFILE", "TEX"},
      {"A.B.C", "", "A       ", "C  "},
      {".PROFILE", "", "        ", "PRO"},
      {"NAME.", "", "NAME    ", "   "},
      {"dir.x/FOO", "dir.x/", "FOO     ", "   "},
      {"foo.txt", "", "foo     ", "txt"},
      {"dir/", "dir/", "        ", "   "},
      // ':' and '\' separate nothing on this host.
      {"A:FOO.TXT", "", "A:FOO   ", "TXT"},
      {"C:\\DOC\\READ.ME", "", "C:\\DOC\\R", "ME "},
      {"x/a\\b.c", "x/", "a\\b     ", "c  "},
  };
  for (const NameCase& c : cases) {
    // Adds the path to a failure message, since all rows share the same three checks.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(dir_prefix(c.path, rules), c.dir);
    EXPECT_EQ(short_name(c.path, rules), c.name);
    EXPECT_EQ(short_ext(c.path, rules), c.ext);
  }
}

TEST(HostNames, LongPathsAreNotCut) {
  const PathRules& rules = posix_path_rules();
  // The directory is 301 characters with its slash and must come back whole.
  std::string dir = std::string(300, 'd') + "/";
  EXPECT_EQ(dir_prefix(dir + "file.txt", rules), dir);
  EXPECT_EQ(short_name(dir + "file.txt", rules), "file    ");
}

}  // namespace
