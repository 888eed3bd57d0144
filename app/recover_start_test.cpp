#include "app/recover_start.h"

#include <gtest/gtest.h>

#include "fake_platform.h"

namespace {

// The ends before any disk is written: what is said and the status.
TEST(RecoverStart, EndsBeforeWritingSayWhy) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string errors;
  } cases[] = {
      {"an unknown option", {"-b"}, 1,
       "hedra-recover: unknown option -b\nusage: hedra-recover [--list] [DISK-FILE]\n"
       "       hedra-recover --help | --version\n"},
      {"two disks", {"a.disk", "b.disk"}, 1,
       "usage: hedra-recover [--list] [DISK-FILE]\n       hedra-recover --help | --version\n"},
      {"no kept disk here", {}, 1,
       "hedra-recover: no kept disk (.hedra-*.disk) in this directory that a running server does not hold\n"},
  };
  for (const Case& c : cases) {
    FakePlatform platform;
    platform.fake_process().args = c.args;
    EXPECT_EQ(run_recover(platform, 0, nullptr), c.status) << c.name;
    EXPECT_EQ(platform.error_text(), c.errors) << c.name;
    EXPECT_EQ(platform.console_text(), "") << c.name;
  }
}

// A stale temporary file of write-back is removed only when something is to
// be written.
TEST(RecoverStart, ListingRemovesNothing) {
  FakePlatform listing;
  listing.fake_process().args = {"--list"};
  listing.files.put(".hedra-abcdef.tmp~", "half a file");
  run_recover(listing, 0, nullptr);
  EXPECT_TRUE(listing.files.has(".hedra-abcdef.tmp~"));
  FakePlatform recovering;
  recovering.files.put(".hedra-abcdef.tmp~", "half a file");
  run_recover(recovering, 0, nullptr);
  EXPECT_FALSE(recovering.files.has(".hedra-abcdef.tmp~"));
}

}  // namespace
