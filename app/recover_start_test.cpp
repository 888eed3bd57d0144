#include "app/recover_start.h"

#include <gtest/gtest.h>

#include <algorithm>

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

// The help, by each of its names (the host's too, as /? is on Windows),
// tells what the program writes and how, as the server's help says it does.
TEST(RecoverStart, HelpTellsHowTheFilesComeBack) {
  std::vector<std::string> shown;
  for (const char* option : {"--help", "-h", "/?"}) {
    FakePlatform platform;
    platform.fake_facts().help.help_alias = "/?";
    platform.fake_process().args = {option};
    testing::internal::CaptureStdout();
    EXPECT_EQ(run_recover(platform, 0, nullptr), 0) << option;
    shown.push_back(testing::internal::GetCapturedStdout());
    EXPECT_EQ(platform.error_text(), "") << option;
  }
  EXPECT_EQ(shown[0], shown[1]);
  EXPECT_EQ(shown[0], shown[2]);
  const std::string& help = shown[0];
  EXPECT_EQ(help.find("usage: hedra-recover [--list] [DISK-FILE]\n       hedra-recover --help | --version\n\n"), 0u);
  for (const char* part : {"as the server's own write-back does", "renamed over that name", "--list",
                           "Exit status: 0 every file came back", "The manual.\n"})
    EXPECT_NE(help.find(part), std::string::npos) << part;
  size_t longest = 0;
  for (size_t start = 0, end; start < help.size(); start = end + 1) {
    end = help.find('\n', start);
    longest = std::max(longest, end - start);
  }
  EXPECT_LE(longest, 79u);
}

// A stale temporary file of write-back is removed only when something is to
// be written.
TEST(RecoverStart, ListingRemovesNothing) {
  FakePlatform listing;
  listing.fake_process().args = {"--list"};
  listing.files.put(".hedra-abcdef", "half a file");
  run_recover(listing, 0, nullptr);
  EXPECT_TRUE(listing.files.has(".hedra-abcdef"));
  FakePlatform recovering;
  recovering.files.put(".hedra-abcdef", "half a file");
  run_recover(recovering, 0, nullptr);
  EXPECT_FALSE(recovering.files.has(".hedra-abcdef"));
}

}  // namespace
