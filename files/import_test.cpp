/*
 * Drives import_arguments over a fake host directory and checks the disk image it leaves, byte by
 * byte where the layout matters. Each test registers host files with the fake search, runs the
 * import, then reads back the console text, FAT entries, directory entries and block count. The
 * disk image is process-wide state, so it must be initialised before every scenario, including
 * inside loops that run several. Sizes follow one rule throughout: a file takes size / 128 + 1
 * clusters, numbered from 2, so a length that is a multiple of 128 ends in an empty cluster.
 */
#include "files/import.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "disk/disk_image.h"
#include "disk/fat12.h"
#include "fake_dir_search.h"
#include "fakes.h"
#include "scoped_codesets.h"

namespace {

// Bytes that show where they came from: never zero, different per offset.
std::string file_bytes(size_t count, uint8_t seed = 1) {
  std::string data(count, '\0');
  // The remainder is 0 to 254, so adding 1 gives 1 to 255 and a stored byte can't be mistaken for
  // unwritten zeros. Since 7 and 255 share no factor, values repeat only after 255 bytes, which
  // exposes a sector copied to the wrong place.
  for (size_t i = 0; i < count; ++i) data[i] = static_cast<char>((i * 7 + seed) % 255 + 1);
  return data;
}

// Maps a disk offset to its storage: the FAT and directory lie in one array, while data sectors
// are separate blocks, indexed from the first sector after the system area. A sector whose block
// was never allocated reads as zero, so reading never allocates.
uint8_t disk_byte(int offset) {
  if (offset < SYSTEM_AREA_SIZE) return disk_image.system_area[offset];
  const auto& block = disk_image.block_table[offset / SECTOR_SIZE - SYSTEM_SECTORS];
  return block ? (*block)[offset % SECTOR_SIZE] : 0;
}

// The whole disk as hex text, 16 bytes a row, rows of zeros left out, and
// the number of data blocks, which zero rows alone would not show.
std::string render_image() {
  std::ostringstream out;
  // The count makes two images differ when one holds an extra block full of zeros, such as the
  // empty last cluster of a 128-byte file.
  out << "blocks " << blocks_in_use() << "\n";
  // Eight bytes just hold the longest piece, six hex digits, a colon and the terminating null. A
  // wider offset format needs a larger buffer.
  char text[8];
  for (int row = 0; row < SECTOR_COUNT * SECTOR_SIZE; row += 16) {
    bool zero = true;
    for (int i = 0; i < 16; ++i) zero = zero && disk_byte(row + i) == 0;
    if (zero) continue;
    snprintf(text, sizeof text, "%06x:", row);
    out << text;
    for (int i = 0; i < 16; ++i) {
      snprintf(text, sizeof text, " %02x", disk_byte(row + i));
      out << text;
    }
    out << "\n";
  }
  return out.str();
}

// The build names the source tree: __FILE__ may be relative (-ffile-prefix-map).
std::string golden_path(const std::string& name) {
  return std::string(HEDRA_SOURCE_DIR) + "/tests/golden/" + name + ".hex";
}

// Lines starting with '#' describe the image and are not compared.
// HEDRA_UPDATE_GOLDEN=1 rewrites the file from the current image.
void expect_golden(const std::string& name, const std::string& description) {
  std::string actual = render_image();
  std::string path = golden_path(name);
  // Being set is enough, whatever the value. The run then writes the file and returns without
  // comparing, so a wrong image passes and becomes the expectation; inspect the changed file
  // before keeping it.
  if (std::getenv("HEDRA_UPDATE_GOLDEN")) {
    std::ofstream(path) << "# " << description << "\n"
                        << "# disk offset: 16 bytes; rows of zeros left out\n"
                        << actual;
    return;
  }
  std::ifstream in(path);
  // A fatal assertion returns from this helper only, not from the calling test, and it compiles
  // only because the helper returns void.
  ASSERT_TRUE(in) << "missing " << path;
  std::string expected, line;
  while (std::getline(in, line))
    if (line.empty() || line[0] != '#') expected += line + "\n";
  EXPECT_EQ(actual, expected) << "image differs from " << path;
}

const uint8_t* dir_entry(int k) { return disk_image.system_area.data() + dir_entry_offset(k); }

// Joins two bytes stored low byte first: cluster 972 is 0x3CC, stored as CC 03.
int entry_first_cluster(int k) {
  return dir_entry(k)[DIR_FIRST_CLUSTER] | dir_entry(k)[DIR_FIRST_CLUSTER + 1] << 8;
}

int entry_size(int k) {
  const uint8_t* e = dir_entry(k);
  return e[DIR_SIZE] | e[DIR_SIZE + 1] << 8 | e[DIR_SIZE + 2] << 16 | e[DIR_SIZE + 3] << 24;
}

// The raw 11-byte field, eight for the name and three for the extension, padded with blanks and
// without the dot. The length is passed because no null ends the field.
std::string entry_name(int k) {
  return std::string(reinterpret_cast<const char*>(dir_entry(k)), 11);
}

// Gives each test a fresh disk image and its own fakes. Both consoles accumulate text across
// import calls, so a test that imports repeatedly must expect the joined output or clear it.
class Import : public ::testing::Test {
 protected:
  void SetUp() override { init_disk_image(); }

  bool import(const std::vector<std::string>& arguments) {
    return import_arguments(arguments, search, console, warnings);
  }

  FakeDirSearch search;
  FakeConsole console;
  FakeConsole warnings;  // standard error
};

TEST_F(Import, EmptyFileTakesOneClusterEndingTheChain) {
  search.add("empty");
  ASSERT_TRUE(import({"empty"}));
  EXPECT_EQ(console.out, "Reading \"empty\" ... done\n");
  EXPECT_EQ(fat_get(2), END_OF_CHAIN);
  EXPECT_EQ(entry_first_cluster(0), 2);
  EXPECT_EQ(entry_size(0), 0);
  expect_golden("import_empty", "an empty file EMPTY: cluster 2 alone, FAT entry 2 = FF0, size 0");
}

// 128 bytes fill cluster 2 exactly, yet the chain goes on: 128 / 128 + 1 = 2 clusters, the second
// without data.
TEST_F(Import, FileOf128BytesTakesTwoClusters) {
  search.add("d/Full.bin", file_bytes(128));
  ASSERT_TRUE(import({"d/Full.bin"}));
  EXPECT_EQ(fat_get(2), 3);
  EXPECT_EQ(fat_get(3), END_OF_CHAIN);
  expect_golden("import_128", "128 bytes as FULL.BIN: cluster 2 full, cluster 3 holds nothing");
}

// 1000 / 128 is 7 with 104 left over, so eight clusters are used, 2 to 9, and 10 is the next free
// one.
TEST_F(Import, FileOf1000BytesTakesEightClusters) {
  search.add("k.dat", file_bytes(1000));
  ASSERT_TRUE(import({"k.dat"}));
  for (int n = 2; n < 9; ++n) EXPECT_EQ(fat_get(n), n + 1);
  EXPECT_EQ(fat_get(9), END_OF_CHAIN);
  EXPECT_EQ(disk_image.next_cluster, 10);
  EXPECT_EQ(entry_size(0), 1000);
  expect_golden("import_1000", "1000 bytes as K.DAT: clusters 2 to 9, the last holding 104 bytes");
}

TEST_F(Import, FilesFollowOneAnotherInCommandLineOrder) {
  search.add("notes/a.txt", file_bytes(100, 3));
  search.add("prog.bas", file_bytes(256, 5));
  search.add("empty", "");
  ASSERT_TRUE(import({"notes/a.txt", "prog.bas", "empty"}));
  EXPECT_EQ(console.out,
            "Reading \"notes/a.txt\" ... done\n"
            "Reading \"prog.bas\" ... done\n"
            "Reading \"empty\" ... done\n");
  // Clusters 2 | 3 4 5 | 6: entries FF0, 4, 5, FF0, FF0.
  const uint8_t fat[] = {0xF0, 0x00, 0x00, 0xF0, 0x4F, 0x00, 0x05, 0x00, 0xFF, 0xF0, 0x0F, 0x00};
  // Two 12-bit entries share three bytes. Entry 2 (FF0) fills byte 3 and the low half of byte 4;
  // entry 3 (004) takes the high half of byte 4 and byte 5, hence F0 4F 00.
  for (size_t i = 0; i < sizeof fat; ++i)
    EXPECT_EQ(disk_image.system_area[i], fat[i]) << "FAT byte " << i;
  EXPECT_EQ(entry_first_cluster(1), 3);
  EXPECT_EQ(entry_first_cluster(2), 6);
  EXPECT_EQ(disk_image.next_dir_slot, dir_entry_offset(3));
  expect_golden("import_three",
                "A.TXT (100 bytes), PROG.BAS (256 bytes), EMPTY (0 bytes) in a row");
}

TEST_F(Import, NamesUpperCasedOnlyFromAToZ) {
  search.add("dir/lower.txt");
  search.add("caf\xe9.\x80x");
  // The backquote and the opening brace are the neighbours of a and z in ASCII, so a range check
  // that is off by one at either end would change them.
  search.add("a`{z.~b");
  ASSERT_TRUE(import({"dir/lower.txt", "caf\xe9.\x80x", "a`{z.~b"}));
  EXPECT_EQ(entry_name(0), "LOWER   TXT");
  EXPECT_EQ(entry_name(1), "CAF\xe9    \x80X ");
  EXPECT_EQ(entry_name(2), "A`{Z    ~B ");
}

// Under a double-byte code page the second byte of a character is no
// letter: the katakana di (0x83 0x61) stays di, never becomes a (0x83 0x41).
TEST_F(Import, SecondBytesOfDoubleByteCharactersAreNotUpperCased) {
  struct Case {
    const char* codeset;
    std::string path, name;
  } cases[] = {
      {"CP932", "\x83" "a.txt", "\x83" "a      TXT"},
      {"CP932", "a\x83" "b.\x83z", "A\x83" "b     \x83z "},  // a letter before the character is one
      {"CP949", "\x81z.\x81" "a", "\x81z      \x81" "a "},  // Korean: a second byte may be any letter
      {"CP932", "\xa0" "a.txt", "\xa0" "A      TXT"},      // 0xA0 begins no character
      {"CP1252", "\x83" "a.txt", "\x83" "A      TXT"},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty disk and its own search, so its file always lands in entry 0.
    init_disk_image();
    ScopedCodesets host(c.codeset);
    FakeDirSearch fresh;
    fresh.add(c.path);
    FakeConsole out;
    ASSERT_TRUE(import_arguments({c.path}, fresh, out, out));
    EXPECT_EQ(entry_name(0), c.name) << c.codeset << " " << c.path;
  }
}

TEST_F(Import, PatternMatchesInByteOrderAndNamedTwiceImportsTwice) {
  search.add("t/b.txt", "bb");
  search.add("t/A.txt", "a");
  search.add("t/\xc3.txt", "c");
  search.add("t/skip.bas", "s");
  ASSERT_TRUE(import({"t/*.txt", "none*", "t/b.txt", "t/b.txt"}));
  EXPECT_EQ(console.out,
            "Reading \"t/A.txt\" ... done\n"
            "Reading \"t/b.txt\" ... done\n"
            "Reading \"t/\xc3.txt\" ... done\n"
            "Reading \"t/b.txt\" ... done\n"
            "Reading \"t/b.txt\" ... done\n");
  EXPECT_EQ(entry_name(3), entry_name(4));
  // The three pattern matches took clusters 2 to 4, one each. The file named twice more is stored
  // again each time, in clusters 5 and 6, rather than sharing its first copy.
  EXPECT_EQ(entry_first_cluster(3), 5);
  EXPECT_EQ(entry_first_cluster(4), 6);
}

TEST_F(Import, ArgumentNamingAFileIsThatFileAlone) {
  search.add("[a].txt", "bracket");
  search.add("a.txt", "plain");
  // The first argument exists as a file, so its brackets are literal. The last names no file and
  // is taken as a pattern, where the brackets mean the single letter a, so it finds a.txt and not
  // the bracketed name.
  ASSERT_TRUE(import({"[a].txt", "a.txt", "[a]*"}));
  EXPECT_EQ(console.out,
            "Reading \"[a].txt\" ... done\n"
            "Reading \"a.txt\" ... done\n"
            "Reading \"a.txt\" ... done\n");
  EXPECT_EQ(disk_image.next_dir_slot, dir_entry_offset(3));
}

// The server's own kept disk is no file of the user's to lend, whether a
// pattern matches it or an argument names it (the fake knows it by path as
// the hosts know it by identity).
TEST_F(Import, ServersOwnFilesAreNeverFound) {
  search.add(".hedra-ttyUSB0.disk", "the kept disk");
  search.add("alias.disk", "the kept disk under another name");
  search.add(".profile", "p");
  search.own = {".hedra-ttyUSB0.disk", "alias.disk"};
  ASSERT_TRUE(import({".*", ".hedra-ttyUSB0.disk", "alias.disk", "*.disk"}));
  EXPECT_EQ(console.out, "Reading \".profile\" ... done\n");
  // Checks that the server's files are not even opened, which the console text alone would not
  // prove.
  EXPECT_EQ(search.opened, std::vector<std::string>{".profile"});
}

// Host paths reach the terminal with their control bytes shown, not acted on.
TEST_F(Import, HostPathsAreShownEscaped) {
  search.add("d\x1b[2J/\x1b]0;title\x07.txt", "x");
  search.add("\x9b" "1m\rdone").fail_open = true;
  ASSERT_TRUE(import({"d\x1b[2J/*.txt", "\x9b" "1m\rdone"}));
  EXPECT_EQ(console.out,
            "Reading \"d\\x1b[2J/\\x1b]0;title\\x07.txt\" ... done\n"
            "Can't open \"\\x9b1m\\x0ddone\". Skip this file\n");
  EXPECT_EQ(entry_name(0), "\x1b]0;TITL" "TXT");  // stored as the name rules make it
}

// The 8.3 names stay as the rules make them, but two files under one name
// are told on standard error: the handheld only ever reaches the first.
TEST_F(Import, FilesUnderOneDiskNameAreReported) {
  search.add("report-2023.txt", "a");
  search.add("report-2024.txt", "b");
  search.add("old/Report-2.TXT", "c");
  // Larger than the whole disk, so it is refused between two files of the same name. The names
  // that follow must still be matched to the right host paths although this one took no directory
  // entry.
  search.add("big", file_bytes(200000));
  search.add("other.txt");
  ASSERT_TRUE(import({"report-202*.txt", "big", "old/Report-2.TXT", "other.txt", "other.txt"}));
  EXPECT_EQ(entry_name(0), entry_name(1));
  EXPECT_EQ(entry_name(0), "REPORT-2TXT");
  // The third file is paired with report-2023.txt, the first holder of the name, not with the
  // duplicate just before it.
  EXPECT_EQ(warnings.out,
            "hedra-server: warning: \"report-2024.txt\" and \"report-2023.txt\" are both REPORT-2.TXT on the disk; "
            "the handheld can open only \"report-2023.txt\"\n"
            "hedra-server: warning: \"old/Report-2.TXT\" and \"report-2023.txt\" are both REPORT-2.TXT on the disk; "
            "the handheld can open only \"report-2023.txt\"\n"
            "hedra-server: warning: \"other.txt\" and \"other.txt\" are both OTHER.TXT on the disk; "
            "the handheld can open only \"other.txt\"\n");
  EXPECT_EQ(console.out.find("warning"), std::string::npos);
}

TEST_F(Import, FileThatWillNotOpenIsSkippedWithoutReadingLine) {
  search.add("locked").fail_open = true;
  search.add("ok", "x");
  ASSERT_TRUE(import({"locked", "ok"}));
  EXPECT_EQ(console.out, "Can't open \"locked\". Skip this file\nReading \"ok\" ... done\n");
  // The file that failed to open used neither a directory entry nor a cluster, so the next one
  // gets entry 0 and cluster 2.
  EXPECT_EQ(entry_first_cluster(0), 2);
}

TEST_F(Import, WholeDiskFitsExactlyAndOneByteMoreIsRefused) {
  // The data area is 980 sectors of 128 bytes, 125440 in all. A file of that size would need a
  // 981st cluster for its end, so the largest that fits is one byte shorter.
  search.add("big", file_bytes(125440));
  search.add("fits", file_bytes(125439));
  ASSERT_TRUE(import({"big"}));
  EXPECT_EQ(console.out, "Reading \"big\" ... not enough disk. Skip this file\n");
  EXPECT_EQ(blocks_in_use(), 0);
  EXPECT_EQ(disk_image.system_area[dir_entry_offset(0)], 0);
  ASSERT_TRUE(import({"fits"}));
  EXPECT_EQ(disk_image.next_cluster, LAST_CLUSTER + 1);
  EXPECT_EQ(blocks_in_use(), DATA_SECTORS);
  EXPECT_EQ(fat_get(LAST_CLUSTER), END_OF_CHAIN);
  EXPECT_EQ(entry_size(0), 125439);
  // 125439 is 979 full clusters and 127 bytes, which puts the last byte at index 126 of the last
  // block.
  EXPECT_EQ((*cluster_block(LAST_CLUSTER))[126], static_cast<uint8_t>(file_bytes(125439).back()));
}

TEST_F(Import, TenFreeClustersTake1279BytesButNot1280) {
  search.add("filler", file_bytes(969 * SECTOR_SIZE));  // 970 clusters
  search.add("x1280", file_bytes(1280));
  search.add("x1279", file_bytes(1279));
  search.add("empty");
  // The filler takes clusters 2 to 971 and leaves 972 to 981. 1280 bytes need 11 clusters and are
  // refused; 1279 need 10 and use up the disk, so even the empty file no longer fits.
  ASSERT_TRUE(import({"filler", "x1280", "x1279", "empty"}));
  EXPECT_EQ(console.out,
            "Reading \"filler\" ... done\n"
            "Reading \"x1280\" ... not enough disk. Skip this file\n"
            "Reading \"x1279\" ... done\n"
            "Reading \"empty\" ... not enough disk. Skip this file\n");
  EXPECT_EQ(entry_first_cluster(1), 972);
  EXPECT_EQ(disk_image.next_cluster, LAST_CLUSTER + 1);
}

TEST_F(Import, DirectoryFullRefusesBeforeMeasuring) {
  search.add("huge").measured = 1 << 20;  // refused for space: takes no slot
  std::vector<std::string> arguments{"huge"};
  for (int i = 0; i < DIR_ENTRIES; ++i) {
    arguments.push_back("f" + std::to_string(i));
    search.add(arguments.back());
  }
  search.add("late");
  arguments.push_back("late");
  arguments.push_back("late");
  ASSERT_TRUE(import(arguments));
  // Only the oversized file and the 128 that were stored got measured. The two late ones are
  // turned away by the full directory first.
  EXPECT_EQ(search.measured_count, 1 + DIR_ENTRIES);
  EXPECT_EQ(disk_image.next_dir_slot, dir_entry_offset(DIR_ENTRIES));
  const std::string refused = "Reading \"late\" ... Exceeded 128 directory. Skip this file\n";
  EXPECT_TRUE(console.out.ends_with(refused + refused)) << console.out;
  EXPECT_EQ(entry_first_cluster(DIR_ENTRIES - 1), 2 + DIR_ENTRIES - 1);
}

// A file that changes between its measurement and its copy.
TEST_F(Import, GrownFileCopiesOnlyTheMeasuredLength) {
  search.add("grew", file_bytes(300)).measured = 200;
  ASSERT_TRUE(import({"grew"}));
  EXPECT_EQ(entry_size(0), 200);
  EXPECT_EQ(disk_image.next_cluster, 4);
  EXPECT_EQ(fat_get(3), END_OF_CHAIN);
  // The 200 measured bytes end at index 199, which is 128 + 71, so index 71 of the second cluster
  // is the last one copied and index 72 must stay zero.
  EXPECT_EQ((*cluster_block(3))[71], static_cast<uint8_t>(file_bytes(300)[199]));
  EXPECT_EQ((*cluster_block(3))[72], 0);
}

TEST_F(Import, FileGrownBeyondAFullDiskStaysInsideIt) {
  // The real length would need 1016 clusters where only 980 exist, so copying until the end of the
  // file would run past the last cluster.
  search.add("grew", file_bytes(130000)).measured = 125439;
  ASSERT_TRUE(import({"grew"}));
  EXPECT_EQ(disk_image.next_cluster, LAST_CLUSTER + 1);
  EXPECT_EQ(entry_size(0), 125439);
}

TEST_F(Import, ShrunkFileRecordsWhatWasStored) {
  struct Case {
    // Clusters follow the bytes really stored, not the measurement: 1000 measured but 256 read
    // gives 256 / 128 + 1 = 3, not 8. The next file must start right behind them, with no surplus
    // blocks kept.
    int measured, actual, clusters;
  } cases[] = {{1000, 300, 3}, {1000, 256, 3}, {1000, 0, 1}, {129, 128, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.actual);
    init_disk_image();
    search.add("shrank", file_bytes(c.actual)).measured = c.measured;
    search.add("next", "n");
    ASSERT_TRUE(import({"shrank", "next"}));
    EXPECT_EQ(entry_size(0), c.actual);
    for (int n = 2; n < 1 + c.clusters; ++n) EXPECT_EQ(fat_get(n), n + 1);
    EXPECT_EQ(fat_get(1 + c.clusters), END_OF_CHAIN);
    EXPECT_EQ(entry_first_cluster(1), 2 + c.clusters);
    EXPECT_EQ(blocks_in_use(), c.clusters + 1);
  }
}

TEST_F(Import, ReadErrorTakesTheFileBack) {
  search.add("one", file_bytes(300, 9));
  search.add("two", file_bytes(50, 4));
  ASSERT_TRUE(import({"one", "two"}));
  // The reference is the disk with the failing file never named. Comparing whole images catches a
  // leftover FAT link, directory byte, data byte or block.
  std::string without_bad = render_image();

  // These offsets fall at the very start, inside the first cluster, inside the second, and at the
  // file's full length, when all of its data has been passed.
  for (int64_t fail_at : {0, 1, 129, 1000}) {
    SCOPED_TRACE(fail_at);
    init_disk_image();
    console.out.clear();
    search.add("bad", file_bytes(1000)).fail_read_at = fail_at;
    ASSERT_TRUE(import({"one", "bad", "two"}));
    EXPECT_EQ(console.out,
              "Reading \"one\" ... done\n"
              "Reading \"bad\" ... read error. Skip this file\n"
              "Reading \"two\" ... done\n");
    EXPECT_EQ(render_image(), without_bad);
  }
}

// Refuses every block after the first `allowed`.
class ScarceMemory : public BlockMemory {
 public:
  explicit ScarceMemory(int allowed) : allowed_(allowed) {}
  std::unique_ptr<Block> get_block() override {
    if (allowed_ == 0) return nullptr;
    --allowed_;
    return std::make_unique<Block>();
  }

 private:
  int allowed_;
};

TEST_F(Import, NoMemoryStopsTheImportWithTheLineOpen) {
  ScarceMemory memory(3);
  // Replaces the image that SetUp made, so that blocks now come from the limited supply. The first
  // file uses two of the three and the second fails on its second block; the third is never
  // opened.
  init_disk_image(memory);
  search.add("a", file_bytes(200));
  search.add("b", file_bytes(200));
  search.add("c");
  EXPECT_FALSE(import({"a", "b", "c"}));
  EXPECT_EQ(console.out, "Reading \"a\" ... done\nReading \"b\" ... ");
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), search.opened);
}

}  // namespace

// An argument that names nothing and matches nothing loads nothing and says
// nothing on the console, but is told on standard error, with a hint when it
// looks like an option; a directory or a file that will not open is not.
TEST(ImportWarnings, ArgumentsThatMatchNothing) {
  init_disk_image();
  FakeDirSearch search;
  search.add("dir/a.txt", "a");
  FakeConsole console;
  FakeConsole warnings;
  // The directory names something that exists, so it draws no warning although nothing is loaded
  // from it. A lone dash counts as starting with a dash and gets the note too.
  ASSERT_TRUE(import_arguments({"-b", "9600", "dir", "*.bas", "dir/a.txt", "\x1b[2J", "-"}, search, console,
                               warnings, "NOTE"));
  EXPECT_EQ(console.out, "Reading \"dir/a.txt\" ... done\n");
  EXPECT_EQ(warnings.out,
            "hedra-server: warning: nothing matches \"-b\"; NOTE\n"
            "hedra-server: warning: nothing matches \"9600\"\n"
            "hedra-server: warning: nothing matches \"*.bas\"\n"
            "hedra-server: warning: nothing matches \"\\x1b[2J\"\n"
            "hedra-server: warning: nothing matches \"-\"; NOTE\n");
}
