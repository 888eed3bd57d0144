/*
 * Checks how find_first_path and find_next_path rewrite the shared current_path, against a fake
 * directory search that each test fills.
 */
#include "files/host_names.h"

#include <gtest/gtest.h>

#include "fake_dir_search.h"
#include "files/import.h"

namespace {

TEST(CurrentPath, RewrittenAsTypedDirectoryPlusFoundName) {
  FakeDirSearch search;
  search.add("Doc/sub/B.TXT");
  search.add("Doc/sub/a.txt");
  search.add("Doc/sub/README.TXT");
  search.add("Doc/other/C.TXT");
  current_path = "Doc/sub/*.TXT";
  ASSERT_TRUE(find_first_path(search));
  EXPECT_EQ(current_path, "Doc/sub/B.TXT");
  ASSERT_TRUE(find_next_path(search));
  EXPECT_EQ(current_path, "Doc/sub/README.TXT");
  // A search that runs out leaves the last path found; a.txt was passed over for its case.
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
