/*
 * Pins down how paths split into directory, name and extension, and how a wildcard search rewrites
 * current_path. The splitting tests only compare return values; the search tests assign the shared
 * current_path before find_first_path, so they don't depend on what an earlier test left there.
 */
#include "hostfs/host_names.h"

#include <gtest/gtest.h>

#include "fake_dir_search.h"
#include "hostfs/import.h"

namespace {

struct NameCase {
  const char* path;
  const char* dir;
  const char* name;
  const char* ext;
};

TEST(HostNames, PathsTakenApart) {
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
    SCOPED_TRACE(c.path);
    EXPECT_EQ(dir_prefix(c.path), c.dir);
    EXPECT_EQ(short_name(c.path), c.name);
    EXPECT_EQ(short_ext(c.path), c.ext);
  }
}

TEST(HostNames, LongPathsAreNotCut) {
  // The 301-character prefix must come back whole, since only the name and extension fields have a
  // fixed width.
  std::string dir = std::string(300, 'd') + "/";
  EXPECT_EQ(dir_prefix(dir + "file.txt"), dir);
  EXPECT_EQ(short_name(dir + "file.txt"), "file    ");
}

TEST(CurrentPath, RewrittenAsTypedDirectoryPlusFoundName) {
  FakeDirSearch search;
  search.add("Doc/sub/B.TXT");
  search.add("Doc/sub/a.txt");
  search.add("Doc/sub/README.TXT");
  search.add("Doc/other/C.TXT");
  // The match is case-sensitive, so a.txt is passed over, and C.TXT lies in another directory;
  // that leaves two hits.
  current_path = "Doc/sub/*.TXT";
  ASSERT_TRUE(find_first_path(search));
  EXPECT_EQ(current_path, "Doc/sub/B.TXT");
  ASSERT_TRUE(find_next_path(search));
  EXPECT_EQ(current_path, "Doc/sub/README.TXT");
  // A search that has run out returns false and leaves the last found path in place.
  EXPECT_FALSE(find_next_path(search));
  EXPECT_EQ(current_path, "Doc/sub/README.TXT");
}

TEST(CurrentPath, UnchangedWhenNothingMatches) {
  FakeDirSearch search;
  search.add("x.txt");
  current_path = "nothing/*.c";
  EXPECT_FALSE(find_first_path(search));
  EXPECT_EQ(current_path, "nothing/*.c");
}

}  // namespace
