// The Win32 file system under the kept disk, and the kept disk over it, as
// the server and hedra-recover use them (run under wine by make
// windows-check).
#include "win32/file_system.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "files/kept_disk_session.h"
#include "fakes.h"
#include "win32/dir_search.h"
#include "win32/scratch_directory.h"

namespace {

using Win32FileSystemTest = InScratchDirectory;
using Status = HeldKeptDisk::Status;
using Names = std::vector<std::string>;

std::unique_ptr<HeldKeptDisk> hold(const std::string& path) { return hold_kept_disk(win32_file_system(), path); }

std::unique_ptr<KeptDiskSession> server(const std::string& link, Console& errors) {
  return std::make_unique<KeptDiskSession>(win32_file_system(), link, errors);
}

Names idle_kept_disks() {
  Names names;
  for (const FoundKeptDisk& disk : find_kept_disks(win32_file_system()))
    if (disk.origin.empty()) names.push_back(disk.path);
  return names;
}

bool exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

TEST_F(Win32FileSystemTest, HeldOnlyWhileNoServerOrRecoveryHoldsIt) {
  FakeConsole errors;
  put(".hedra-COM2.disk", "kept bytes");
  ASSERT_TRUE(CreateDirectoryA(".hedra-DIR.disk", nullptr));
  EXPECT_EQ(hold(".hedra-DIR.disk")->status(), Status::not_a_file);
  EXPECT_EQ(hold(".hedra-NONE.disk")->status(), Status::absent);
  {
    std::unique_ptr<KeptDiskSession> first = server("\\\\.\\COM3", errors);
    EXPECT_EQ(hold(".hedra-COM3.disk")->status(), Status::in_use);
    EXPECT_EQ(idle_kept_disks(), Names{".hedra-COM2.disk"});
    std::unique_ptr<KeptDiskSession> second = server("COM3", errors);  // a second server on a link of that name
    EXPECT_EQ(hold(".hedra-COM3.1.disk")->status(), Status::in_use);
  }
  EXPECT_EQ(errors.out, "");
  EXPECT_FALSE(exists(".hedra-COM3.disk"));  // never started: removed
  EXPECT_FALSE(exists(".hedra-COM3.1.disk"));

  std::unique_ptr<HeldKeptDisk> held = hold(".hedra-COM2.disk");
  ASSERT_EQ(held->status(), Status::held) << held->held().why();
  EXPECT_EQ(hold(".hedra-COM2.disk")->status(), Status::in_use);
  EXPECT_EQ(idle_kept_disks(), Names{});
  Result<std::vector<uint8_t>> bytes = held->read_all();
  ASSERT_TRUE(bytes) << bytes.why();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "kept bytes");
  EXPECT_TRUE(held->remove());  // closed first: an open file cannot be deleted
  EXPECT_FALSE(exists(".hedra-COM2.disk"));
}

// A held file is closed before it is renamed; the name taken is refused.
TEST_F(Win32FileSystemTest, RenamesNeverReplace) {
  FileSystem& files = win32_file_system();
  put("taken.disk", "taken");
  Result<std::unique_ptr<OpenedFile>> held = files.create_new("new.disk");
  ASSERT_TRUE(held) << held.why();
  EXPECT_EQ(files.create_new("new.disk").cause(), Cause::exists);
  ASSERT_TRUE((*held)->write_at(3, reinterpret_cast<const uint8_t*>("abc"), 3));
  EXPECT_EQ(files.rename_new("new.disk", "taken.disk", held->get()).cause(), Cause::exists);
  EXPECT_TRUE(files.rename_new("new.disk", "moved.disk", held->get()));
  EXPECT_EQ(content("moved.disk"), std::string("\0\0\0abc", 6));
  EXPECT_EQ(content("taken.disk"), "taken");
}

// Before its session begins an end short of memory removes the disk,
// though the server still holds it open, unshared; the import never takes it.
TEST_F(Win32FileSystemTest, UnusedDiskGoesOnTheWayOut) {
  FakeConsole errors;
  put("other.disk", "x");
  std::unique_ptr<KeptDiskSession> kept = server("COM4", errors);
  Win32DirSearch search;
  std::string name;
  ASSERT_TRUE(search.find_first("*.disk", name));
  EXPECT_EQ(name, "other.disk");
  EXPECT_FALSE(search.find_next(name)) << name;
  kept_disk_remove_unused();
  EXPECT_FALSE(exists(".hedra-COM4.disk"));
}
