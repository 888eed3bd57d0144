/*
 * Builds disk sessions by hand, turns them into kept-disk bytes and checks what loading, counting,
 * listing and write-back make of them. put_file lays an entry, its chain and its data into the
 * process-wide image, and kept_session combines six such entries. As the image is global, a test
 * that must show what the bytes alone carry empties it before loading.
 */
#include "files/kept_disk_contents.h"

#include <gtest/gtest.h>

#include <cstring>

#include "disk/dir_entry.h"
#include "disk/fat12.h"
#include "disk/kept_disk_file.h"
#include "fake_host_files.h"
#include "fakes.h"
#include "files/write_back.h"

namespace {

void put_file(int k, const char* name_ext, uint8_t attr, uint32_t size, int first, int clusters) {
  DirEntry entry = DirEntry::root(k);
  entry.set_name(name_ext);
  entry.set_attr(attr);
  entry.set_first_cluster(static_cast<uint16_t>(first));
  entry.set_size(size);
  fat_build_chain(first, clusters);
  for (int c = first; c < first + clusters; ++c) {
    std::fill_n(transfer_buffer.data(), SECTOR_SIZE, static_cast<uint8_t>(c));
    // Cluster c is sector c + 42, so cluster 2 is sector 44. The fill byte is the cluster number,
    // which shows in a written file where each part came from.
    write_sector(static_cast<uint16_t>(c + 42));
  }
}

// The handheld's session: an imported file, two saved files, a deleted one,
// a long-name part and a directory.
std::vector<uint8_t> kept_session() {
  init_disk_image();
  put_file(0, "IMPORT  TXT", IMPORTED_ATTR, 100, 2, 1);
  put_file(1, "REPORT  TXT", ATTR_ARCHIVE, 300, 3, 3);
  put_file(2, "\xE5OLD    TXT", ATTR_ARCHIVE, 10, 6, 1);
  put_file(3, "Ax\x1b     \x0f\x00", 0x0F, 0, 0, 1);
  put_file(4, "NOTES      ", ATTR_ARCHIVE, 128, 8, 1);
  put_file(5, "SUB        ", 0x10, 0, 9, 1);
  return kept_file_bytes();
}

TEST(KeptDisk, RecoveryWritesBackWhatTheServerWould) {
  const std::vector<uint8_t> file = kept_session();
  FakeConsole live_console;
  FakeHostFiles live;
  EXPECT_TRUE(write_back(live_console, live));

  // Emptied so that the second write-back can use only what the load brings in.
  init_disk_image();
  // Not empty, so the check below shows that a good load clears it.
  std::string problem = "unset";
  ASSERT_EQ(load_kept_disk(file, problem), Loaded::ok);
  EXPECT_EQ(problem, "");
  FakeConsole console;
  FakeHostFiles files;
  EXPECT_TRUE(write_back(console, files));
  EXPECT_EQ(files.files, live.files);
  EXPECT_EQ(console.out, live_console.out);
  // Clusters 3, 4 and 5 give 128 + 128 + 44 = 300 bytes.
  EXPECT_EQ(files.files.at("REPORT.TXT"), std::string(128, '\3') + std::string(128, '\4') + std::string(44, '\5'));
  EXPECT_EQ(files_to_write_back(file), 2);
}

TEST(KeptDisk, SectorWithoutDataStaysWithoutData) {
  init_disk_image();
  put_file(0, "HOLE    BIN", ATTR_ARCHIVE, 256, 10, 1);
  // put_file ended the chain at 10; it now goes on to 11, which has no block, so write-back stops
  // after 128 bytes.
  fat_set(10, 11);
  fat_set(11, END_OF_CHAIN);
  ASSERT_TRUE(read_sector(11 + 42));  // read, never written
  const std::vector<uint8_t> file = kept_file_bytes();
  std::string problem;
  ASSERT_EQ(load_kept_disk(file, problem), Loaded::ok);
  FakeConsole console;
  FakeHostFiles files;
  EXPECT_FALSE(write_back(console, files));
  EXPECT_NE(console.out.find("damaged chain, 128 of 256 bytes"), std::string::npos) << console.out;
}

TEST(KeptDisk, NoKeptDiskLoadsNothing) {
  std::vector<uint8_t> file = kept_session();
  file.resize(1000);
  // Clears the session just built, whose REPORT entry would otherwise still stand in slot 1.
  init_disk_image();
  std::string problem;
  EXPECT_EQ(load_kept_disk(file, problem), Loaded::not_a_kept_disk);
  EXPECT_EQ(problem, "truncated: 1000 of 132224 bytes");
  EXPECT_EQ(DirEntry::root(1).name()[0], NEVER_USED) << "the disk image is left empty";
}

// The deleted entry and the long-name part get no line. NOTES keeps its dot because host_name_of
// adds one even without an extension.
TEST(KeptDisk, ListingShowsEveryEntryInUse) {
  const std::vector<uint8_t> file = kept_session();
  std::string problem;
  ASSERT_EQ(load_kept_disk(file, problem), Loaded::ok);
  FakeConsole console;
  list_disk(console);
  EXPECT_EQ(console.out,
            "back     size  name\n"
            "no        100  IMPORT.TXT  (imported, read-only)\n"
            "yes       300  REPORT.TXT\n"
            "yes       128  NOTES.\n"
            "no          0  SUB.  (directory)\n");
}

TEST(KeptDisk, ListingShowsNamesSafely) {
  init_disk_image();
  put_file(0, "A\x1b[2J   TXT", ATTR_ARCHIVE, 5, 2, 1);
  FakeConsole console;
  list_disk(console);
  EXPECT_EQ(console.out, "back     size  name\nyes         5  A\\x1b[2J.TXT\n");
}

}  // namespace
