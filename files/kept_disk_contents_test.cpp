/*
 * Builds small disk sessions in the global disk image, turns them into the bytes of a kept disk
 * file, and checks what loading, listing, recovery and image export make of those bytes. A test
 * lays out directory entries, FAT chains and sectors first, then takes a snapshot with
 * kept_file_bytes(); load_kept_disk() later puts such a snapshot back into the same image, from
 * which write_back() reads. Because that image is shared, a session starts by resetting it, and a
 * snapshot must be taken before the next reset. The recovery tests add a fake held disk that logs
 * its writes and can refuse them after a set number, which stands for a process dying midway.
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

// Fills each cluster's sector with the cluster's own number, so a test can tell from the content
// which cluster a byte came from. Cluster c lies in sector c + 42, so cluster 3 fills sector 45
// with bytes of value 3. The size is stored as given and not checked against the chain, which lets
// a caller make a file end inside its last cluster. It overwrites transfer_buffer.
void put_file(int k, const char* name_ext, uint8_t attr, uint32_t size, int first, int clusters) {
  DirEntry entry = DirEntry::root(k);
  entry.set_name(name_ext);
  entry.set_attr(attr);
  entry.set_first_cluster(static_cast<uint16_t>(first));
  entry.set_size(size);
  fat_build_chain(first, clusters);
  for (int c = first; c < first + clusters; ++c) {
    std::fill_n(transfer_buffer.data(), SECTOR_SIZE, static_cast<uint8_t>(c));
    write_sector(static_cast<uint16_t>(c + 42));
  }
}

// The handheld's session: an imported file, two saved files, a deleted one,
// a long-name part and a directory.
std::vector<uint8_t> kept_session() {
  // The entry numbers matter beyond this function: other tests address the back records of entries
  // 0, 1, 4 and 5 by index, so a changed order here breaks them.
  init_disk_image();
  put_file(0, "IMPORT  TXT", IMPORTED_ATTR, 100, 2, 1);
  // 300 bytes over three clusters of 128 leave 44 bytes in the last one, so write-back must cut
  // the file by its size and not at the cluster's end.
  put_file(1, "REPORT  TXT", ATTR_ARCHIVE, 300, 3, 3);
  put_file(2, "\xE5OLD    TXT", ATTR_ARCHIVE, 10, 6, 1);
  put_file(3, "Ax\x1b     \x0f\x00", 0x0F, 0, 0, 1);
  put_file(4, "NOTES      ", ATTR_ARCHIVE, 128, 8, 1);
  put_file(5, "SUB        ", 0x10, 0, 9, 1);
  return kept_file_bytes();
}

TEST(KeptDisk, RecoveryWritesBackWhatTheServerWould) {
  // The snapshot is taken before the live write-back, so it holds the disk as it stood with
  // nothing written back yet.
  const std::vector<uint8_t> file = kept_session();
  FakeConsole live_console;
  FakeHostFiles live;
  EXPECT_TRUE(write_back(live_console, live));

  // Wipes the image, so that what the second write-back produces can only have come from the kept
  // bytes.
  init_disk_image();
  std::string problem = "unset";
  ASSERT_EQ(load_kept_disk(file, problem), Loaded::ok);
  EXPECT_EQ(problem, "");
  FakeConsole console;
  FakeHostFiles files;
  EXPECT_TRUE(write_back(console, files));
  EXPECT_EQ(files.files, live.files);
  EXPECT_EQ(console.out, live_console.out);
  // Clusters 3, 4 and 5 in chain order: 128 + 128 + 44 = 300 bytes.
  EXPECT_EQ(files.files.at("REPORT.TXT"), std::string(128, '\3') + std::string(128, '\4') + std::string(44, '\5'));
  // REPORT and NOTES. The imported file, the deleted entry, the long-name part and the directory
  // do not count.
  EXPECT_EQ(files_to_write_back(file), 2);
}

TEST(KeptDisk, SectorWithoutDataStaysWithoutData) {
  init_disk_image();
  put_file(0, "HOLE    BIN", ATTR_ARCHIVE, 256, 10, 1);
  // Lengthens the one-cluster chain to 10, 11. Cluster 11 is linked but has no data, so only 128
  // of the 256 bytes can be had.
  fat_set(10, 11);
  fat_set(11, END_OF_CHAIN);
  // The read must not make the sector count as written. If it did, the snapshot would carry it as
  // data and the file would come back as whole.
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
  // Reset after the session was built, so that a first entry still marked NEVER_USED proves the
  // refused load put nothing into the image.
  init_disk_image();
  std::string problem;
  EXPECT_EQ(load_kept_disk(file, problem), Loaded::not_a_kept_disk);
  EXPECT_EQ(problem, "truncated: 1000 of 136448 bytes");
  EXPECT_EQ(DirEntry::root(1).name()[0], NEVER_USED) << "the disk image is left empty";
}

TEST(KeptDisk, ListingShowsEveryEntryInUse) {
  const std::vector<uint8_t> file = kept_session();
  std::string problem;
  ASSERT_EQ(load_kept_disk(file, problem), Loaded::ok);
  FakeConsole console;
  // The deleted entry and the long-name part get no line. A name without an extension keeps its
  // dot, as in "NOTES.".
  list_disk(console, file);
  EXPECT_EQ(console.out,
            "back     size  name\n"
            "no        100  IMPORT.TXT  (imported, read-only)\n"
            "yes       300  REPORT.TXT\n"
            "yes       128  NOTES.\n"
            "no          0  SUB.  (directory)\n");
}

TEST(KeptDisk, ListingShowsNamesSafely) {
  init_disk_image();
  // The name carries a raw escape byte that a terminal would act on; the listing has to print it
  // as the four characters \x1b.
  put_file(0, "A\x1b[2J   TXT", ATTR_ARCHIVE, 5, 2, 1);
  FakeConsole console;
  list_disk(console, kept_file_bytes());
  EXPECT_EQ(console.out, "back     size  name\nyes         5  A\\x1b[2J.TXT\n");
}

// A kept disk as hedra-recover holds it, in memory.
class FakeHeldDisk : public HeldKeptDisk {
 public:
  explicit FakeHeldDisk(std::vector<uint8_t> bytes) : file(std::move(bytes)) {}
  Status status() const override { return Status::held; }
  Result<void> held() const override { return done(); }
  Result<std::vector<uint8_t>> read_all() override { return file; }
  bool remove() override { return removed = true; }
  Result<void> write_at(size_t offset, const uint8_t* data, size_t size) override {
    // Refusal comes before anything is logged or copied, so `writes` holds successful writes only
    // and a refused write leaves `file` as it was. The message tells the two causes apart.
    if (!can_write || writes_left == 0) return fail(can_write ? "the process died" : "Read-only file system");
    if (writes_left > 0) --writes_left;
    writes.push_back(offset);
    // Grows the file when a write ends past it, which happens when a shorter version 1 disk gets
    // its back records.
    if (file.size() < offset + size) file.resize(offset + size);
    std::copy_n(data, size, file.begin() + static_cast<long>(offset));
    return done();
  }
  Result<void> writable() const override { return can_write ? done() : fail("Read-only file system"); }

  std::vector<uint8_t> file;
  std::vector<size_t> writes;  // offsets, in order
  bool can_write = true;
  int writes_left = -1;  // once 0, the process is dead and writes nothing more; -1 no end
  bool removed = false;
};

// One recovery of `disk` into `files`, as hedra-recover makes it.
WriteBackResult recover_into(FakeHeldDisk& disk, FakeHostFiles& files, FakeConsole& console) {
  // A copy, as a recovery works on the bytes it read and not on the disk itself. The record
  // changes both, and the comparison after the write-back checks that they stay equal.
  std::vector<uint8_t> bytes = disk.file;
  std::string problem;
  // Must precede write_back(), which takes the files from the global image and not from `bytes`.
  EXPECT_EQ(load_kept_disk(bytes, problem), Loaded::ok) << problem;
  HeldBackRecord record(disk, bytes);
  const WriteBackResult result = write_back(console, files, record);
  EXPECT_TRUE(record.written());
  EXPECT_EQ(bytes, disk.file) << "the bytes follow the records made";
  return result;
}

// A recovery of `disk` into `files` whose process dies after `writes` writes
// into the disk; the disk then takes writes again, for the next.
void recover_until_dead(FakeHeldDisk& disk, FakeHostFiles& files, int writes) {
  // Counts writes into the disk only; writes to the host files go on. This function does not load
  // the disk, so the image must still hold the session that `disk` was made from.
  disk.writes_left = writes;
  std::vector<uint8_t> bytes = disk.file;
  HeldBackRecord record(disk, bytes);
  FakeConsole killed;
  write_back(killed, files, record);
  disk.writes_left = -1;
}

// A session with a file in the way, one that comes back and a damaged chain.
std::vector<uint8_t> session_with_three_outcomes() {
  init_disk_image();
  put_file(0, "BLOCKED TXT", ATTR_ARCHIVE, 100, 2, 1);
  put_file(1, "GOOD    TXT", ATTR_ARCHIVE, 100, 3, 1);
  put_file(2, "REPORT  TXT", ATTR_ARCHIVE, 256, 4, 1);
  // Joins cluster 5 to the chain without writing its sector, so REPORT.TXT has 128 of its 256
  // bytes.
  fat_set(4, 5);
  fat_set(5, END_OF_CHAIN);  // cluster 5 never written: the chain is damaged
  return kept_file_bytes();
}

TEST(KeptDisk, EachFileIsWrittenBackOnceOverRepeatedRecoveries) {
  FakeHeldDisk disk(session_with_three_outcomes());
  FakeHostFiles files;
  files.refused = {"BLOCKED.TXT"};
  FakeConsole first;
  const WriteBackResult one = recover_into(disk, files, first);
  EXPECT_FALSE(one.all_done);
  EXPECT_FALSE(one.all_whole);
  EXPECT_NE(first.out.find("damaged chain, 128 of 256 bytes"), std::string::npos) << first.out;
  // The damaged file counts as dealt with, although it came back short: writing it again could
  // give no more than the first time.
  EXPECT_EQ(files_to_write_back(disk.file), 1) << "only the blocked file is left";

  // Stands for work done between two recoveries; a second write of GOOD.TXT would destroy it or
  // leave a numbered copy beside it.
  files.files["GOOD.TXT"] = "the user's edit";
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    FakeConsole again;
    const WriteBackResult more = recover_into(disk, files, again);
    // The whole output is compared, so any further file that is tried or mentioned fails the test.
    EXPECT_EQ(again.out, "\r*\nHedra server halted. Syncing...\nCan't open \"BLOCKED.TXT\". Skip this file\ndone.\n")
        << "nothing comes back twice";
    EXPECT_FALSE(more.all_done);
  }
  files.refused.clear();
  FakeConsole last;
  const WriteBackResult done = recover_into(disk, files, last);
  EXPECT_TRUE(done.all_done);
  // all_whole speaks of the files written in this run, so the damaged REPORT.TXT from the first
  // run does not lower it.
  EXPECT_TRUE(done.all_whole) << "the one file written this time came back whole";
  EXPECT_NE(last.out.find("Writing \"BLOCKED.TXT\" ... done"), std::string::npos) << last.out;
  EXPECT_EQ(files.files.at("GOOD.TXT"), "the user's edit");
  EXPECT_EQ(files.files.size(), 3u) << "no REPORT.1.TXT";
  EXPECT_EQ(files_to_write_back(disk.file), 0);
  FakeConsole listing;
  list_disk(listing, disk.file);
  EXPECT_EQ(listing.out,
            "back     size  name\n"
            "done      100  BLOCKED.TXT  (came back)\n"
            "done      100  GOOD.TXT  (came back)\n"
            "done      256  REPORT.TXT  (damaged chain, written once)\n");
}

// A recovery that died between a file's rename and its record: the next one
// tells from what stands under the name whether that rename was made, and
// never writes over an edit made since.
TEST(KeptDisk, FileRenamedButNotRecordedIsNotWrittenAgainOverAnEdit) {
  // What happens to the file under the name between the dead recovery and the next one.
  enum class Since { nothing, edited_in_place, saved_as_new, removed };
  struct Case {
    const char* what;
    bool rename_failed;
    Since since;
    bool written_again;
  } cases[] = {
      {"renamed", false, Since::nothing, false},
      {"renamed, then edited in place", false, Since::edited_in_place, false},
      {"renamed, then saved as a new file", false, Since::saved_as_new, false},
      {"renamed, then removed", false, Since::removed, true},
      {"not renamed", true, Since::nothing, true},
      {"not renamed, the older file edited", true, Since::edited_in_place, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    init_disk_image();
    put_file(0, "NOTES   TXT", ATTR_ARCHIVE, 100, 2, 1);
    FakeHeldDisk disk(kept_file_bytes());
    FakeHostFiles files;
    files.files["NOTES.TXT"] = "older";
    if (c.rename_failed) files.faults["NOTES.TXT"] = FakeHostFiles::Fault::rename;
    // With one write allowed, the placing of entry 0 gets onto the disk, while the mark that the
    // file came back is refused. That is the state in which the next recovery has to find out
    // whether the rename took place.
    recover_until_dead(disk, files, 1);  // the placing; the process dies before the next
    EXPECT_EQ(kept_placing(disk.file.data(), disk.file.size()).entry, 0);
    if (c.since == Since::edited_in_place) files.files["NOTES.TXT"] = "the user's edit";
    if (c.since == Since::saved_as_new) files.save_as_new("NOTES.TXT", "the user's edit");
    if (c.since == Since::removed) files.files.erase("NOTES.TXT");
    // Lifts the rename fault, so that the next recovery can finish in the cases where the first
    // could not.
    files.faults.clear();

    FakeConsole next;
    EXPECT_TRUE(recover_into(disk, files, next).all_done);
    EXPECT_EQ(next.out.find("Writing \"NOTES.TXT\"") != std::string::npos, c.written_again) << next.out;
    const bool edited = c.since == Since::edited_in_place || c.since == Since::saved_as_new;
    // Where the rename never happened, the edit was made to the older file, the session's file is
    // still owed, and the content under the name is not checked here.
    if (edited && !c.written_again) {
      EXPECT_EQ(files.files.at("NOTES.TXT"), "the user's edit");
    }
    EXPECT_EQ(files_to_write_back(disk.file), 0) << "recorded as back now";
  }
}

TEST(KeptDisk, VersionOneDiskBecomesVersionTwoBeforeItsFirstRecord) {
  std::vector<uint8_t> v1 = session_with_three_outcomes();
  // Cuts off what version 1 does not have and sets the version in the header to match, which makes
  // a version 1 disk out of a current one.
  v1.resize(KEPT_V1_FILE_SIZE);
  v1[16] = 1;
  FakeHeldDisk disk(v1);
  FakeHostFiles files;
  files.refused = {"BLOCKED.TXT"};
  FakeConsole console;
  recover_into(disk, files, console);
  ASSERT_EQ(disk.file.size(), KEPT_FILE_SIZE);
  EXPECT_EQ(kept_file_problem(disk.file.data(), disk.file.size()), "");
  EXPECT_EQ(kept_file_version(disk.file.data()), 2u);
  ASSERT_GE(disk.writes.size(), 2u);
  // The order guards against dying between the two writes: a header that already said version 2
  // over a file without its records would describe something that is not there.
  EXPECT_EQ(disk.writes[0], KEPT_BACK_OFFSET) << "the records before the header that makes them count";
  EXPECT_EQ(disk.writes[1], 0u);
  EXPECT_EQ(kept_back(disk.file.data(), disk.file.size(), 1), KeptBack::came_back);
  // The comparison starts at 128 because the header in front of it is rewritten by the upgrade.
  EXPECT_EQ(std::vector<uint8_t>(disk.file.begin() + 128, disk.file.begin() + KEPT_V1_FILE_SIZE),
            std::vector<uint8_t>(v1.begin() + 128, v1.end()))
      << "the sectors stay as they were";
}

TEST(KeptDisk, RecordThatCannotBeWrittenIsTold) {
  FakeHeldDisk disk(session_with_three_outcomes());
  disk.can_write = false;
  std::vector<uint8_t> bytes = disk.file;
  std::string problem;
  ASSERT_EQ(load_kept_disk(bytes, problem), Loaded::ok);
  HeldBackRecord record(disk, bytes);
  FakeConsole console;
  FakeHostFiles files;
  write_back(console, files, record);
  EXPECT_EQ(record.written().why(), "Read-only file system");
  // The count is taken from the bytes in memory. They change only with a write that succeeded, so
  // all three files remain to be recovered.
  EXPECT_EQ(files_to_write_back(bytes), 3) << "nothing is recorded that is not on the disk";
}

}  // namespace

// A directory or a hidden file that write-back leaves out keeps a leftover
// disk, though every file came back, until an image has taken it.
TEST(KeptDisk, WhatWriteBackLeavesOutKeepsTheDiskUntilTaken) {
  FakeHeldDisk disk(kept_session());  // SUB, a directory, at entry 5
  // Marks REPORT and NOTES as back by hand, which leaves the directory as the one thing that still
  // holds the disk.
  for (int k : {1, 4}) disk.file[KEPT_BACK_OFFSET + k] = static_cast<uint8_t>(KeptBack::came_back);
  std::vector<uint8_t> bytes = disk.file;
  EXPECT_EQ(files_to_write_back(bytes), 0);
  EXPECT_EQ(left_out_on_kept_disk(bytes), 1);
  EXPECT_FALSE(kept_disk_holds_nothing(bytes));

  std::string problem;
  ASSERT_EQ(load_kept_disk(bytes, problem), Loaded::ok);
  HeldBackRecord record(disk, bytes);
  record_left_out_taken(record);
  EXPECT_TRUE(record.written());
  EXPECT_EQ(disk.file[KEPT_BACK_OFFSET + 5], static_cast<uint8_t>(KeptBack::came_back));
  // Taking the left-out entries marks only those; an imported file was never owed, so its record
  // stays untouched.
  EXPECT_EQ(disk.file[KEPT_BACK_OFFSET + 0], static_cast<uint8_t>(KeptBack::not_yet)) << "the imported file";
  EXPECT_EQ(left_out_on_kept_disk(bytes), 0);
  EXPECT_TRUE(kept_disk_holds_nothing(bytes));
}

// The image: a boot sector with the disk's layout, then sector s at 128 *
// (s + 1); the FAT as mtools takes it, all else as the disk holds it.
TEST(KeptDisk, ImageIsTheDiskBehindABootSector) {
  kept_session();
  // Cluster 20 belongs to no file, so its entry can be set without disturbing a chain.
  fat_set(20, 0xFF7);  // a value other than the disk's end mark stays
  const std::vector<uint8_t> image = mtools_image();
  ASSERT_EQ(image.size(), 1025u * SECTOR_SIZE);
  const uint8_t layout[] = {0xEB, 0x3C, 0x90, 'H', 'E', 'D', 'R', 'A', ' ', ' ', ' ',
                            0x80, 0x00, 1, 1, 0, 1, 128, 0, 0x01, 0x04, 0xF0, 12, 0, 1, 0, 1, 0};
  EXPECT_TRUE(std::equal(std::begin(layout), std::end(layout), image.begin()));
  EXPECT_EQ(image[38], 0x29);
  EXPECT_EQ(std::string(image.begin() + 54, image.begin() + 62), "FAT12   ");
  const uint8_t* fat = image.data() + SECTOR_SIZE;
  EXPECT_EQ(fat[0], MEDIA_BYTE);
  EXPECT_EQ(fat[1], 0xFF);
  EXPECT_EQ(fat[2], 0xFF);
  // Two 12-bit entries share three bytes. Entry 2 starts at byte 3 and takes the low half of byte
  // 4 as its top bits; entry 3 starts at byte 4, takes its high half as the low bits and byte 5
  // above them.
  const auto entry = [fat](int n) {
    const int i = 3 * n / 2;
    return n % 2 ? (fat[i] >> 4 | fat[i + 1] << 4) : (fat[i] | (fat[i + 1] & 0x0F) << 8);
  };
  EXPECT_EQ(entry(2), 0xFFF) << "IMPORT.TXT's one cluster";
  EXPECT_EQ(entry(3), 4);
  EXPECT_EQ(entry(5), 0xFFF);
  EXPECT_EQ(entry(20), 0xFF7);
  EXPECT_EQ(entry(21), 0);
  // The root directory takes disk sectors 12 to 43; the boot sector in front moves them to 13 to
  // 44 in the image.
  EXPECT_TRUE(std::equal(image.begin() + SECTOR_SIZE * 13, image.begin() + SECTOR_SIZE * 45,
                         disk_image.system_area.begin() + ROOT_DIR_OFFSET));
  // Cluster 3 is disk sector 45 and so image sector 46, at byte 5888.
  EXPECT_EQ(image[SECTOR_SIZE * (3 + 42 + 1)], 3) << "cluster 3's data";
  EXPECT_EQ(image[SECTOR_SIZE * (30 + 42 + 1)], 0) << "no data";
  // The end marks are translated in the image's copy of the FAT only; the disk in memory keeps its
  // own END_OF_CHAIN.
  EXPECT_EQ(fat_get(20), 0xFF7) << "the disk itself is left as it was";
  EXPECT_EQ(fat_get(2), END_OF_CHAIN);
}
