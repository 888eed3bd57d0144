/*
 * Runs run_recover whole against a FakePlatform, whose files, arguments and captured output stand
 * in for the host, and checks statuses, messages and which files are left. The cases go from
 * command lines refused before a disk is read, through the help and the cleanup of temporary
 * files, to a full recovery with an image. Only that last one needs a real kept disk, which it
 * builds through the program's own disk image and directory entries.
 */
#include "app/recover_start.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "disk/dir_entry.h"
#include "disk/disk_image.h"
#include "disk/kept_disk_file.h"
#include "fake_platform.h"

namespace {

// A second copy of the program's text, so a change to the usage made in one place alone fails
// here.
const std::string USAGE =
    "usage: hedra-recover [--list | --image IMAGE-FILE] [DISK-FILE]\n       hedra-recover --help | --version\n";

// The ends before any disk is written: what is said and the status.
TEST(RecoverStart, EndsBeforeWritingSayWhy) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string errors;
  } cases[] = {
      {"an unknown option", {"-b"}, 1, "hedra-recover: unknown option -b\n" + USAGE},
      {"two disks", {"a.disk", "b.disk"}, 1, USAGE},
      {"an image without its file", {"--image"}, 1, "hedra-recover: --image needs a file\n" + USAGE},
      {"an image of a listing", {"--list", "--image", "a.img"}, 1, "hedra-recover: --list writes no image\n" + USAGE},
      {"an image of two disks", {"--image", "a.img"}, 1,
       "hedra-recover: several kept disks in this directory; name the one for the image: "
       "hedra-recover --image a.img DISK-FILE\n"},
      {"no kept disk here", {}, 1,
       "hedra-recover: no kept disk (.hedra-*.disk) in this directory that a running server does not hold\n"},
  };
  for (const Case& c : cases) {
    FakePlatform platform;
    platform.fake_process().args = c.args;
    // Picks out the case of an image for two disks, the only one with --image first of two
    // arguments. Empty files are enough, because the count is refused before either disk is read.
    if (c.args.size() == 2 && c.args[0] == "--image") {
      platform.files.put(".hedra-ttyS0.disk", "");
      platform.files.put(".hedra-ttyS1.disk", "");
    }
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
    // Without the alias, /? would be read as a disk's path, since it does not begin with a dash.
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
  EXPECT_EQ(help.find("usage: hedra-recover [--list | --image IMAGE-FILE] [DISK-FILE]\n       hedra-recover --help | --version\n\n"), 0u);
  for (const char* part : {"as the server's own write-back does", "renamed over that name", "--list",
                           "Exit status: 0 every file came back", "The manual.\n"})
    EXPECT_NE(help.find(part), std::string::npos) << part;
  size_t longest = 0;
  for (size_t start = 0, end; start < help.size(); start = end + 1) {
    end = help.find('\n', start);
    // The newline is not counted, so 79 is the number of characters shown, one less than a
    // terminal of 80 columns.
    longest = std::max(longest, end - start);
  }
  EXPECT_LE(longest, 79u);
}

// A stale temporary file of write-back is removed only when something is to
// be written.
TEST(RecoverStart, ListingRemovesNothing) {
  FakePlatform listing;
  listing.fake_process().args = {"--list"};
  listing.files.put(".hedra-abcdef.tmp~", "half a file");
  // Neither platform holds a kept disk, so both runs end in a failure; the status is passed over
  // and only the temporary file's fate counts.
  run_recover(listing, 0, nullptr);
  EXPECT_TRUE(listing.files.has(".hedra-abcdef.tmp~"));
  FakePlatform recovering;
  recovering.files.put(".hedra-abcdef.tmp~", "half a file");
  run_recover(recovering, 0, nullptr);
  EXPECT_FALSE(recovering.files.has(".hedra-abcdef.tmp~"));
}

// --image: the whole disk into a new file, what write-back leaves out
// recorded as taken, then the files back; an image file in the way stops
// it before anything is written.
TEST(RecoverStart, ImageTakesWhatWriteBackLeavesOut) {
  init_disk_image();
  DirEntry subdir = DirEntry::root(0);
  subdir.set_name("SUBDIR     ");
  subdir.set_attr(ATTR_DIRECTORY);
  DirEntry saved = DirEntry::root(1);
  saved.set_name("SAVED   TXT");
  saved.set_attr(ATTR_ARCHIVE);
  // Taken after both entries are set, as the bytes are a snapshot of the disk image at this
  // moment.
  const std::vector<uint8_t> kept = kept_file_bytes();
  FakePlatform platform;
  platform.files.put(".hedra-ttyS0.disk", std::string(kept.begin(), kept.end()));
  platform.files.put("disk.img", "the user's");
  platform.fake_process().args = {"--image", "disk.img"};
  // The file in the way fails the run in take_image, before the left-out entry is recorded or
  // SAVED.TXT is written, so the kept disk is expected back byte for byte.
  EXPECT_EQ(run_recover(platform, 0, nullptr), 1);
  EXPECT_EQ(platform.error_text(), "hedra-recover: disk.img: File exists; nothing written\n");
  EXPECT_EQ(platform.files.content("disk.img"), "the user's");
  EXPECT_EQ(platform.files.content(".hedra-ttyS0.disk"), std::string(kept.begin(), kept.end()));

  platform.files.files.erase("disk.img");
  // 0 rather than 2 because the image took SUBDIR, the one entry that write-back leaves out;
  // without --image it would keep the disk.
  EXPECT_EQ(run_recover(platform, 0, nullptr), 0);
  EXPECT_EQ(platform.console_text(), "The whole disk is in disk.img, an image that mtools reads: mdir -i disk.img ::\n"
                                     "Recovering the files of .hedra-ttyS0.disk\n"
                                     "Writing \"SAVED.TXT\" ... done\ndone.\n"
                                     "Every file came back; .hedra-ttyS0.disk is removed.\n");
  EXPECT_EQ(platform.files.content("disk.img").size(), 1025u * SECTOR_SIZE);
  EXPECT_TRUE(platform.files.has("SAVED.TXT"));
  EXPECT_FALSE(platform.files.has(".hedra-ttyS0.disk"));
}

}  // namespace
