// The Win32 kept disk as hedra-recover finds and holds it, through the
// portable interfaces (run under wine by make windows-check).
#include "win32/kept_disk.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "win32/host_files.h"
#include "win32/scratch_directory.h"

namespace {

using Win32KeptDiskTest = InScratchDirectory;
using Status = HeldKeptDisk::Status;
using Names = std::vector<std::string>;

// The file stays open as long as the returned object lives. A call inside an expectation closes it
// again at the end of that statement, so one probe never blocks the next.
std::unique_ptr<HeldKeptDisk> hold(const std::string& path) { return std::make_unique<Win32HeldKeptDisk>(path); }

// Leaves out the disks of the user's state directory, whose origin is not empty, so that the
// result depends on the scratch directory alone.
Names idle_kept_disks() {
  Names names;
  for (const FoundKeptDisk& disk : find_kept_disks())
    if (disk.origin.empty()) names.push_back(disk.path);
  return names;
}

}  // namespace

TEST_F(Win32KeptDiskTest, HeldOnlyWhileNoServerOrRecoveryHoldsIt) {
  put(".hedra-COM2.disk", "kept bytes");
  // A directory under a fitting name is refused, and must not show up in the idle list below
  // either.
  ASSERT_TRUE(CreateDirectoryA(".hedra-DIR.disk", nullptr));
  EXPECT_EQ(hold(".hedra-DIR.disk")->status(), Status::not_a_file);
  EXPECT_EQ(hold(".hedra-NONE.disk")->status(), Status::absent);
  {
    Win32KeptDisk server("\\\\.\\COM3");
    EXPECT_EQ(hold(".hedra-COM3.disk")->status(), Status::in_use);
    EXPECT_EQ(idle_kept_disks(), Names{".hedra-COM2.disk"});
    // Both spellings of the port give the same file name; as the first server holds it, the second
    // takes number 1.
    Win32KeptDisk second("COM3");  // a second server on a link of that name
    EXPECT_EQ(hold(".hedra-COM3.1.disk")->status(), Status::in_use);
  }
  EXPECT_EQ(hold(".hedra-COM3.disk")->status(), Status::absent);  // never started: removed
  EXPECT_EQ(hold(".hedra-COM3.1.disk")->status(), Status::absent);

  std::unique_ptr<HeldKeptDisk> held = hold(".hedra-COM2.disk");
  ASSERT_EQ(held->status(), Status::held) << held->why();
  EXPECT_EQ(hold(".hedra-COM2.disk")->status(), Status::in_use);
  EXPECT_EQ(idle_kept_disks(), Names{});
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(held->read_all(bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "kept bytes");
  EXPECT_TRUE(held->remove());
  // `held` is still alive here: the name is gone although its object has not been destroyed.
  EXPECT_EQ(hold(".hedra-COM2.disk")->status(), Status::absent);
}

// Before its session begins the file holds the header alone; an end short
// of memory removes it though the server still holds it open, unshared.
TEST_F(Win32KeptDiskTest, UnusedFileHoldsItsHeaderAndGoesOnTheWayOut) {
  put("other.disk", "x");
  Win32KeptDisk server("COM4");
  EXPECT_TRUE(leads_to_own_kept_disk(".hedra-COM4.disk"));
  EXPECT_FALSE(leads_to_own_kept_disk("other.disk"));
  // The size is asked for by name, since the server's unshared handle would refuse an open for
  // reading.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExA(".hedra-COM4.disk", GetFileExInfoStandard, &data));
  EXPECT_EQ(data.nFileSizeLow, 128u);
  kept_disk_remove_unused();
  EXPECT_EQ(GetFileAttributesA(".hedra-COM4.disk"), INVALID_FILE_ATTRIBUTES);
}

TEST(Win32KeptDisk, CommandWordsAsCmdTakesThem) {
  EXPECT_EQ(shell_word(".hedra-COM1.disk"), ".hedra-COM1.disk");
  EXPECT_EQ(shell_word("C:\\Users\\me"), "C:\\Users\\me");
  for (const char* word : {"C:\\My Files", "a&b", "100%", "(x)", "a^b", "a|b"})
    EXPECT_EQ(shell_word(word), std::string("\"") + word + "\"") << word;
  // Without quotes an empty word would vanish from the command line.
  EXPECT_EQ(shell_word(""), "\"\"");
}

TEST_F(Win32KeptDiskTest, StaleTemporaryFilesGoHeldOnesStay) {
  put(".hedra-00beef.tmp", "half a file");
  put(".hedra-notes.txt", "the user's");
  // Share mode 0 stands for a process still writing its temporary file; the handle has to stay
  // open across the call, or this file would count as stale too.
  HANDLE held = CreateFileA(".hedra-00cafe.tmp", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  remove_stale_temp_files();
  CloseHandle(held);
  EXPECT_EQ(GetFileAttributesA(".hedra-00beef.tmp"), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesA(".hedra-00cafe.tmp"), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesA(".hedra-notes.txt"), INVALID_FILE_ATTRIBUTES);
}
