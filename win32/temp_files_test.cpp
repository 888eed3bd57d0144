// Write-back over the Win32 file system, and the directory search, in a
// scratch directory of their own (run under wine by make windows-check).
#include "files/temp_files.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "result_value.h"
#include "win32/dir_search.h"
#include "win32/file_system.h"
#include "win32/scratch_directory.h"

namespace {

using Win32HostFilesTest = InScratchDirectory;
using Win32DirSearchTest = InScratchDirectory;

// Leaves the bytes synced and closed in the temporary file, not yet under `name`: the caller
// finishes with rename_over or place_new, or drops them with remove_temp. The chain stops at the
// first step that fails.
bool write_file(HostFiles& files, const std::string& name, const std::string& bytes, bool replacing) {
  return files.create_temp(name, replacing) &&
         files.write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) && files.sync() && files.close();
}

}  // namespace

TEST_F(Win32HostFilesTest, RefusesDevicesDirectoriesAndReadOnlyFiles) {
  TempFiles files(win32_file_system());
  put("OLD.TXT", "old");
  put("RO.TXT", "read-only");
  SetFileAttributesA("RO.TXT", FILE_ATTRIBUTE_READONLY);
  CreateDirectoryA("SUB", nullptr);
  EXPECT_EQ(value_of(files.inspect("NEW.TXT")), HostEntry::absent);
  EXPECT_EQ(value_of(files.inspect("OLD.TXT")), HostEntry::writable);
  EXPECT_EQ(value_of(files.inspect("old.txt")), HostEntry::writable);  // names match without regard to case
  // Windows drops a trailing dot, so "SUB." is the directory SUB, and it reserves device names in
  // either case and with an extension, so "AUX.TXT" and "com1.LOG" are refused like "CON.".
  for (const char* name : {"RO.TXT", "SUB.", "AUX.TXT", "NUL.", "com1.LOG", "LPT9.", "CON.", "A*B.", "."})
    EXPECT_FALSE(files.inspect(name)) << name;
}

TEST_F(Win32HostFilesTest, ReplacesThroughATemporaryFileAndPlacesOnlyWhereFree) {
  TempFiles files(win32_file_system());
  put("OLD.TXT", "old");
  ASSERT_TRUE(write_file(files, "OLD.TXT", "new bytes", true));
  ASSERT_TRUE(files.rename_over("OLD.TXT"));
  EXPECT_EQ(content("OLD.TXT"), "new bytes");

  ASSERT_TRUE(write_file(files, "README.", "no dot", false));
  ASSERT_TRUE(files.rename_over("README."));
  EXPECT_EQ(content("README"), "no dot");  // the trailing dot dropped

  // One temporary file serves both placings: the refusal at OLD.TXT must leave it intact, since
  // OLD.1.TXT then receives "damaged" without another write.
  ASSERT_TRUE(write_file(files, "OLD.TXT", "damaged", false));
  EXPECT_EQ(value_of(files.place_new("OLD.TXT")), Placed::taken);
  EXPECT_EQ(value_of(files.place_new("OLD.1.TXT")), Placed::placed);
  EXPECT_EQ(content("OLD.TXT"), "new bytes");
  EXPECT_EQ(content("OLD.1.TXT"), "damaged");

  ASSERT_TRUE(write_file(files, "GONE.TXT", "never placed", false));
  files.remove_temp();
  Win32DirSearch search;
  std::string name;
  EXPECT_FALSE(search.find_first(".hedra-*", name)) << name;  // no temporary file left
  EXPECT_TRUE(prepare_write_back(win32_file_system()));
}

TEST_F(Win32DirSearchTest, DosMatchingOverOrdinaryFilesOnly) {
  for (const char* name : {"b.txt", "A.TXT", "c.text", "noext", "aux.txt", "hidden.txt"}) put(name, name);
  SetFileAttributesA("hidden.txt", FILE_ATTRIBUTE_HIDDEN);
  CreateDirectoryA("dir.txt", nullptr);
  Win32DirSearch search;
  // Joins the names with a space after each, so one comparison checks which were found, their
  // order and that none came twice; no match gives "".
  auto all = [&](const std::string& pattern) {
    std::string found, name;
    for (bool more = search.find_first(pattern, name); more; more = search.find_next(name)) found += name + " ";
    return found;
  };
  EXPECT_EQ(all("*.txt"), "A.TXT b.txt ");  // never aux.txt, hidden.txt, dir.txt, nor c.text by its 8.3 alias
  // A pattern without a dot asks for an empty extension, so "*" finds noext but not b.txt.
  EXPECT_EQ(all("*"), "noext ");
  // The set ignores case: a-b takes A.TXT as well as b.txt, while c.text and noext fall outside
  // it.
  EXPECT_EQ(all("[a-b].*"), "A.TXT b.txt ");
  EXPECT_EQ(all("b.txt"), "b.txt ");
  EXPECT_EQ(all("dir.txt"), "");
  EXPECT_EQ(all("aux.txt"), "");
  // Opening by exact name must refuse what the search hides, or a caller could reach a device or
  // directory by naming it.
  EXPECT_EQ(search.open_file("aux.txt"), nullptr);
  EXPECT_EQ(search.open_file("dir.txt"), nullptr);
  std::unique_ptr<HostFile> file = search.open_file("b.txt");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->length(), 5);
  uint8_t bytes[8];
  // Each file holds its own name, so b.txt has five bytes, and asking for eight returns the five
  // there are.
  EXPECT_EQ(file->read(bytes, 8), 5);
}

TEST_F(Win32HostFilesTest, StaleTemporaryFilesGoHeldOnesStay) {
  put(".hedra-00beef.tmp~", "half a file");
  put(".hedra-notes.txt", "the user's");
  put(".hedra-00face.tmp", "the user's too");
  // Share mode 0 keeps others from deleting the file while this handle is open, as for a temporary
  // file still in use. The handle must therefore stay open across the sweep; closing it afterwards
  // deletes nothing.
  HANDLE held = CreateFileA(".hedra-00cafe.tmp~", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  remove_stale_temp_files(win32_file_system());
  CloseHandle(held);
  EXPECT_EQ(GetFileAttributesA(".hedra-00beef.tmp~"), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesA(".hedra-00cafe.tmp~"), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesA(".hedra-notes.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesA(".hedra-00face.tmp"), INVALID_FILE_ATTRIBUTES);
}
