#include "files/write_back.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "disk/dir_entry.h"
#include "disk/disk_image.h"
#include "disk/fat12.h"
#include "fake_host_files.h"
#include "fake_trace.h"
#include "fakes.h"
#include "scoped_codesets.h"
#include "write_back_fixture.h"

namespace {

// Read-only files (what the import makes), volume labels, long-name pieces,
// deleted and never-used entries: passed over without a word.
TEST_F(WriteBack, EntriesNotChosenTouchNothing) {
  put_chain({5});
  const uint8_t attrs[] = {0x01, 0x21, 0x08, 0x28, 0x0F};
  int k = 0;
  for (uint8_t attr : attrs) {
    put_entry(k, "F" + std::to_string(k), "TXT", 10, 5, attr);
    ++k;
  }
  put_entry(k++, "\xE5" "DEL", "TXT", 10, 5, 0x10);
  put_entry(k++, std::string("\0ZERO", 5), "TXT", 10, 5, 0x12);
  run();
  EXPECT_EQ(console.out, HALTED + "done.\n");
  EXPECT_EQ(files.calls, std::vector<std::string>{});
}

// Writes directory entry `slot` (0..3) of the directory in cluster `c`.
void put_in_directory(int c, int slot, const std::string& name_ext, uint8_t attr, uint16_t first = 0) {
  Block* block = sector_block(c + 42);
  DirEntry entry(block->data() + DIR_ENTRY_SIZE * slot);
  entry.set_name(name_ext);
  entry.set_attr(attr);
  entry.set_first_cluster(first);
  disk_image.holds_data.set(static_cast<size_t>(c + 42 - SYSTEM_SECTORS));
}

// What write-back leaves out of the handheld's is named after "done.", one
// line each, and touches no host file. A directory's files are counted
// through its subdirectories (deleted entries, long-name pieces and "."
// and ".." are none), as far as its chain goes: a chain that loops back
// to a directory already counted ends there.
TEST_F(WriteBack, EntriesLeftOutAreNamedAfterTheWriteBack) {
  fat_build_chain(10, 2);  // SUBDIR: clusters 10 and 11
  put_in_directory(10, 0, ".          ", 0x10, 10);
  put_in_directory(10, 1, "..         ", 0x10, 0);
  put_in_directory(10, 2, "ONE     TXT", 0x20);
  put_in_directory(10, 3, "\xE5GONE   TXT", 0x20);
  put_in_directory(11, 0, "DEEP       ", 0x10, 12);
  put_in_directory(11, 1, "Ax\x1b     \x0f\x00", 0x0F);
  put_in_directory(11, 2, "TWO     TXT", 0x22);
  fat_build_chain(12, 1);  // DEEP: one file, and a link back to SUBDIR
  put_in_directory(12, 0, "THREE   TXT", 0x00);
  put_in_directory(12, 1, "BACK       ", 0x10, 10);
  fat_build_chain(13, 1);  // EMPTY: ends at once
  put_in_directory(13, 0, std::string(11, '\0'), 0x00);
  put_in_directory(13, 1, "LATER   TXT", 0x20);
  struct Case {
    const char* name_ext;
    uint8_t attr;
    uint16_t first;
    const char* line;
  } cases[] = {
      {"SUBDIR     ", 0x10, 10, "SUBDIR (a directory with 3 files)"},
      {"EMPTY      ", 0x30, 13, "EMPTY (a directory with no files)"},
      {"DEEP    DIR", 0x11, 12, "DEEP.DIR (a directory with 3 files)"},  // through BACK
      {"LOST       ", 0x10, 14, "LOST (a directory with no files)"},  // its cluster holds no data
      {"SECRET  TXT", 0x22, 5, "SECRET.TXT (a hidden file)"},
      {"IO      SYS", 0x07, 5, "IO.SYS (a hidden system read-only file)"},
      {"BOOT    BIN", 0x24, 5, "BOOT.BIN (a system file)"},
      {"ODD     \x1b  ", 0xA0, 5, "ODD.\\x1b (a file of attribute 0xA0)"},
  };
  put_chain({5});
  int k = 0;
  std::string named;
  for (const Case& c : cases) {
    DirEntry entry = DirEntry::root(k++);
    entry.set_name(c.name_ext);
    entry.set_attr(c.attr);
    entry.set_first_cluster(c.first);
    named += std::string("Not written back: ") + c.line + "\n";
  }
  put_entry(k, "SAVED", "TXT", 10);
  FakeBackRecord none;
  EXPECT_EQ(entries_left_out(none), 8);
  const WriteBackResult result = write_back_files(console, files, HALTED, console, none);
  EXPECT_EQ(result.left_out, 8);
  EXPECT_TRUE(result.all_done);
  EXPECT_EQ(console.out, HALTED + writing("SAVED.TXT") + "done.\n" + named);
  EXPECT_EQ(files.calls, (std::vector<std::string>{"inspect SAVED.TXT", "create SAVED.TXT", "sync", "close",
                                                   "rename SAVED.TXT", "sync_directory"}));

  // Once taken (hedra-recover --image), an entry is named no more.
  FakeBackRecord taken;
  for (int n = 0; n <= 8; ++n) taken.marks[n] = KeptBack::came_back;
  taken.marks.erase(4);
  console.out.clear();
  EXPECT_EQ(entries_left_out(taken), 1) << "SAVED.TXT has come back";
  EXPECT_EQ(write_back_files(console, files, "", console, taken).left_out, 1);
  EXPECT_EQ(console.out, "done.\nNot written back: SECRET.TXT (a hidden file)\n");
}

// FAT code that gives a new file no archive bit (attribute 0x00) saves it
// as the handheld's all the same; the import's files (0x21) stay.
TEST_F(WriteBack, FilesWithNoAttributeComeBackAsArchivedOnes) {
  put_chain({5, 6});
  put_entry(0, "PLAIN", "TXT", 200, 5, 0x00);
  put_entry(1, "ARCHIVE", "TXT", 10, 5, 0x20);
  put_entry(2, "IMPORT", "TXT", 10, 5, 0x21);
  run();
  EXPECT_EQ(console.out, HALTED + writing("PLAIN.TXT") + writing("ARCHIVE.TXT") + "done.\n");
  EXPECT_EQ(files.files["PLAIN.TXT"], expected({5, 6}, 200));
  EXPECT_EQ(files.files.count("IMPORT.TXT"), 0u);
}

// The entry's date and time as a calendar time, when they are one.
TEST(FatLocalTime, ValidFieldsGiveTheirCalendarTimeAndOthersNone) {
  struct Case {
    uint16_t date, time;
    std::optional<LocalTime> local;
  } cases[] = {
      {fat_date(2024, 7, 1), fat_time(12, 34, 56), LocalTime{2024, 7, 1, 12, 34, 56}},
      {fat_date(1980, 1, 1), 0, LocalTime{1980, 1, 1, 0, 0, 0}},
      {fat_date(2107, 12, 31), fat_time(23, 59, 58), LocalTime{2107, 12, 31, 23, 59, 58}},
      {fat_date(2024, 2, 29), fat_time(8, 0, 0), LocalTime{2024, 2, 29, 8, 0, 0}},
      {fat_date(2000, 2, 29), 0, LocalTime{2000, 2, 29, 0, 0, 0}},  // divisible by 400: a leap year
      {fat_date(2023, 3, 31), 1, LocalTime{2023, 3, 31, 0, 0, 2}},  // seconds count in twos
      {0, fat_time(12, 0, 0), std::nullopt},                       // no date stored
      {fat_date(2024, 0, 1), 0, std::nullopt},
      {fat_date(2024, 13, 1), 0, std::nullopt},
      {fat_date(2024, 1, 0), 0, std::nullopt},
      {fat_date(2024, 4, 31), 0, std::nullopt},
      {fat_date(2023, 2, 29), 0, std::nullopt},
      {fat_date(2100, 2, 29), 0, std::nullopt},  // divisible by 100, not by 400: no leap year
      {fat_date(2024, 7, 1), fat_time(24, 0, 0), std::nullopt},
      {fat_date(2024, 7, 1), fat_time(12, 60, 0), std::nullopt},
      {fat_date(2024, 7, 1), fat_time(12, 0, 60), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fat_local_time(c.date, c.time), c.local) << std::hex << c.date << " " << c.time;
  }
}

// Each file takes its entry's time, also a damaged chain's copy; a file
// without a valid date keeps the time of its writing, and one whose time
// cannot be set comes back all the same.
TEST_F(WriteBack, FileTakesTheTimeOfItsEntry) {
  put_chain({5});
  put_entry(0, "DATED", "TXT", 10);
  put_entry_time(0, fat_date(2021, 3, 4), fat_time(5, 6, 8));
  put_entry(1, "UNDATED", "TXT", 10);
  put_entry_time(1, fat_date(2021, 2, 30), fat_time(5, 6, 8));
  put_entry(2, "DAMAGED", "TXT", 300, 9);  // cluster 9 was never written
  put_entry_time(2, fat_date(1999, 12, 31), fat_time(23, 59, 58));
  run();
  EXPECT_EQ(files.modified, (std::map<std::string, LocalTime>{{"DATED.TXT", {2021, 3, 4, 5, 6, 8}},
                                                              {"DAMAGED.TXT", {1999, 12, 31, 23, 59, 58}}}));

  init_disk_image();
  put_chain({5});
  put_entry(0, "DATED", "TXT", 10);
  put_entry_time(0, fat_date(2021, 3, 4), fat_time(5, 6, 8));
  FakeHostFiles refusing;
  refusing.refuse_times = true;
  FakeConsole out;
  EXPECT_TRUE(write_back(out, refusing));
  EXPECT_EQ(out.out, HALTED + writing("DATED.TXT") + "done.\n");
  EXPECT_EQ(refusing.files["DATED.TXT"], expected({5}, 10));
  EXPECT_EQ(refusing.modified.count("DATED.TXT"), 0u);
}

TEST_F(WriteBack, HostNameRebuiltByteForByte) {
  struct Case {
    std::string name, ext, host_name;
  } cases[] = {
      {"FOO", "TXT", "FOO.TXT"},
      {"README", "", "README."},
      {"A BCDEF", "X", "A.X"},
      {"foo", "txt", "foo.txt"},
      {"ABCDEFGH", "", "ABCDEFGH."},
      {std::string("A\0B", 3), "\xE9\xA0", "AB.\xE9\xA0"},  // a zero byte adds nothing
  };
  put_chain({5});
  int k = 0;
  for (const Case& c : cases) put_entry(k++, c.name, c.ext, 0);
  run();
  std::string lines = HALTED;
  for (const Case& c : cases) {
    lines += writing(c.host_name);
    EXPECT_EQ(files.files.count(c.host_name), 1u) << c.host_name;
  }
  EXPECT_EQ(console.out, lines + "done.\n");
}

TEST_F(WriteBack, SizeCutsTheChain) {
  struct Case {
    uint32_t size;
    std::initializer_list<int> chain;
    size_t length;
  } cases[] = {
      {300, {5, 6, 7}, 300}, {256, {5, 6}, 256}, {256, {5, 6, 7}, 256},
      {1000, {5, 6}, 256},   {0, {5}, 0},        {100, {5}, 100},
  };
  for (const Case& c : cases) {
    init_disk_image();
    FakeHostFiles fresh;
    FakeConsole out;
    put_chain(c.chain);
    put_entry(0, "F", "BIN", c.size);
    write_back(out, fresh);
    EXPECT_EQ(fresh.files["F.BIN"], expected(c.chain, c.length)) << "size " << c.size;
    EXPECT_EQ(out.out, HALTED + writing("F.BIN") + "done.\n") << "size " << c.size;
  }
}

TEST_F(WriteBack, WalkGoesOnPastNeverUsedEntries) {
  put_chain({5});
  put_entry(4, "FOUR", "", 3);
  put_entry(6, "SIX", "", 2);
  put_entry(127, "LAST", "", 1);
  run();
  EXPECT_EQ(console.out, HALTED + writing("FOUR.") + writing("SIX.") + writing("LAST.") + "done.\n");
  EXPECT_EQ(files.files["SIX."], expected({5}, 2));
}

TEST_F(WriteBack, Byte31IsNotPartOfTheSize) {
  put_chain({5, 6});
  put_entry(0, "F", "BIN", 200);
  disk_image.system_area[dir_entry_offset(0) + 31] = 0xFF;
  run();
  EXPECT_EQ(files.files["F.BIN"], expected({5, 6}, 200));
}

TEST_F(WriteBack, LaterEntryOfTheSameNameWins) {
  put_chain({5});
  put_chain({8, 9});
  files.files["SAME.TXT"] = "older";
  put_entry(0, "SAME", "TXT", 50, 5);
  put_entry(1, "SAME", "TXT", 200, 8);
  run();
  EXPECT_EQ(console.out, HALTED + writing("SAME.TXT") + writing("SAME.TXT") + "done.\n");
  EXPECT_EQ(files.files["SAME.TXT"], expected({8, 9}, 200));
}

TEST_F(WriteBack, ChainFollowedAsLinked) {
  put_chain({5, 9, 7});
  put_entry(0, "F", "BIN", 300);
  run();
  EXPECT_EQ(files.files["F.BIN"], expected({5, 9, 7}, 300));
}

TEST_F(WriteBack, StandardEndValuesEndTheChain) {
  for (uint16_t end : {0xFF8, 0xFFC, 0xFFF}) {
    init_disk_image();
    FakeHostFiles fresh;
    FakeConsole out;
    put_chain({5, 6}, end);
    fat_set(7, END_OF_CHAIN);  // cluster 7 must never be read as the next one
    put_entry(0, "F", "BIN", 1000);
    write_back(out, fresh);
    EXPECT_EQ(fresh.files["F.BIN"], expected({5, 6}, 256)) << std::hex << end;
    EXPECT_EQ(out.out, HALTED + writing("F.BIN") + "done.\n") << std::hex << end;
  }
}

// A chain that leaves the defined ground keeps what it gave and says so.
TEST_F(WriteBack, BrokenChainKeepsTheBytesRecovered) {
  struct Case {
    const char* what;
    std::initializer_list<int> chain;  // clusters given a block and linked
    uint16_t end;                      // the last one's entry
    uint16_t first;
    uint32_t size;
    size_t recovered;
  } cases[] = {
      {"loop to itself", {5}, 5, 5, 1000, 128},
      {"loop back", {5, 6, 7}, 6, 5, 1000, 384},
      {"link past 981", {5, 6}, 982, 5, 300, 256},
      {"link to a free entry", {5}, 0, 5, 300, 128},
      {"link to entry 1", {5}, 1, 5, 300, 128},
      {"bad-cluster mark", {5}, 0xFF7, 5, 300, 128},
      {"link to a sector never written", {5}, 6, 5, 300, 128},
      {"first cluster without a block", {5}, END_OF_CHAIN, 8, 300, 0},
      {"first cluster 0 with bytes", {5}, END_OF_CHAIN, 0, 100, 0},
      {"first cluster past the disk", {5}, END_OF_CHAIN, 0xFFFF, 100, 0},
  };
  for (const Case& c : cases) {
    init_disk_image();
    FakeHostFiles fresh;
    FakeConsole out;
    put_chain(c.chain, c.end);
    put_entry(0, "F", "BIN", c.size, c.first);
    write_back(out, fresh);
    std::vector<int> order(c.chain);
    std::string bytes;
    for (int cl : order) bytes += cluster_bytes(cl);
    if (c.first == 5) {
      EXPECT_EQ(fresh.files["F.BIN"], bytes.substr(0, c.recovered)) << c.what;
    } else {
      EXPECT_EQ(fresh.files["F.BIN"], "") << c.what;
    }
    const std::string line = "damaged chain, " + std::to_string(c.recovered) + " of " + std::to_string(c.size) + " bytes\n";
    EXPECT_EQ(out.out, HALTED + writing("F.BIN", line) + "done.\n") << c.what;
    EXPECT_FALSE(fresh.has_temp()) << c.what;
  }
}

// Reading a sector gives it a block, but no data of any file: a chain that
// reaches it is as damaged as one that reaches a sector never touched.
TEST_F(WriteBack, SectorOnlyReadHoldsNoData) {
  put_chain({5}, 6);
  ASSERT_TRUE(read_sector(6 + 42));
  put_entry(0, "READ", "BIN", 300);
  run();
  EXPECT_EQ(console.out, HALTED + writing("READ.BIN", "damaged chain, 128 of 300 bytes\n") + "done.\n");
  EXPECT_EQ(files.files["READ.BIN"], expected({5}, 128));
}

// The caller learns whether every chosen file came back whole.
TEST_F(WriteBack, TellsWhetherEveryFileCameBack) {
  struct Case {
    const char* what;
    const char* name;  // of the second entry
    uint16_t first;    // of the second entry; cluster 6 holds data, 8 none
    bool all_back;
  } cases[] = {
      {"both whole", "B", 6, true},
      {"a name refused", "A/B", 6, false},
      {"a damaged chain", "B", 8, false},
  };
  for (const Case& c : cases) {
    init_disk_image();
    FakeHostFiles fresh;
    FakeConsole out;
    put_chain({5});
    put_chain({6});
    put_entry(0, "A", "BIN", 100, 5);
    put_entry(1, c.name, "BIN", 100, c.first);
    EXPECT_EQ(write_back(out, fresh), c.all_back) << c.what;
  }
  init_disk_image();
  FakeHostFiles none;
  FakeConsole out;
  EXPECT_TRUE(write_back(out, none)) << "nothing to write";
}

// Each file of the write-back is one line of the trace, with how it fared.
TEST_F(WriteBack, EachFileIsTraced) {
  TraceRecorder recorder;
  put_chain({5});
  put_chain({6});
  put_entry(0, "A", "BIN", 100, 5);
  put_entry(1, "B", "BIN", 100, 8);  // cluster 8 holds no data
  put_entry(2, "A/B", "BIN", 100, 5);
  put_entry(3, "FULL", "BIN", 100, 6);
  files.faults["FULL.BIN"] = FakeHostFiles::Fault::write;
  run();
  EXPECT_EQ(recorder.lines(), (std::vector<std::string>{
                                  "0 write-back \"A.BIN\": done",
                                  "0 write-back \"B.BIN\": damaged chain, 0 of 100 bytes",
                                  "0 write-back \"A/B.BIN\": can't open, skipped",
                                  "0 write-back \"FULL.BIN\": disk full, skipped",
                              }));
}

// Past the size nothing more is needed from the chain, so damage there costs nothing.
TEST_F(WriteBack, ChainPastTheSizeIsNotFollowed) {
  put_chain({5, 6}, 5);  // loops back, and cluster 6 would name 5 again
  put_entry(0, "LOOP", "", 256);
  put_chain({10}, 11);  // 11 never got a block
  put_entry(1, "NOBLOCK", "", 128, 10);
  put_entry(2, "EMPTY0", "", 0, 0);
  put_entry(3, "EMPTY1", "", 0, 1);
  run();
  EXPECT_EQ(console.out, HALTED + writing("LOOP.") + writing("NOBLOCK.") + writing("EMPTY0.") + writing("EMPTY1.") +
                             "done.\n");
  EXPECT_EQ(files.files["LOOP."], expected({5, 6}, 256));
  EXPECT_EQ(files.files["NOBLOCK."], expected({10}, 128));
  EXPECT_EQ(files.files["EMPTY0."], "");
  EXPECT_EQ(files.files["EMPTY1."], "");
}

// A damaged chain recovers what it can, but never at the cost of a file the
// host already has: then its bytes go to the first free NAME.n.EXT.
TEST_F(WriteBack, DamagedChainNeverReplacesAFile) {
  put_chain({5}, 6);  // cluster 6 holds no data
  files.files["REPORT.TXT"] = std::string(1300, 'r');
  files.files["DATA.BIN"] = "data";
  files.refused.insert("DATA.1.BIN");  // a symbolic link, say
  put_entry(0, "REPORT", "TXT", 1300, 8);  // broken at its first cluster
  put_entry(1, "REPORT", "TXT", 300, 5);
  put_entry(2, "README", "", 0, 8);    // empty: whole, whatever its first cluster
  put_entry(3, "README", "", 200, 5);  // the first README now stands there
  put_entry(4, "DATA", "BIN", 300, 5);
  run();
  EXPECT_EQ(console.out, HALTED +
                             writing("REPORT.TXT", "damaged chain, 0 of 1300 bytes, written to \"REPORT.1.TXT\"\n") +
                             writing("REPORT.TXT", "damaged chain, 128 of 300 bytes, written to \"REPORT.2.TXT\"\n") +
                             writing("README.") +
                             writing("README.", "damaged chain, 128 of 200 bytes, written to \"README.1\"\n") +
                             writing("DATA.BIN", "damaged chain, 128 of 300 bytes, written to \"DATA.2.BIN\"\n") +
                             "done.\n");
  EXPECT_EQ(files.files, (std::map<std::string, std::string>{{"REPORT.TXT", std::string(1300, 'r')},
                                                              {"REPORT.1.TXT", ""},
                                                              {"REPORT.2.TXT", expected({5}, 128)},
                                                              {"README.", ""},
                                                              {"README.1", expected({5}, 128)},
                                                              {"DATA.BIN", "data"},
                                                              {"DATA.2.BIN", expected({5}, 128)}}));
  // None of them takes over the permissions or owner of a file it stands beside.
  EXPECT_EQ(std::count(files.calls.begin(), files.calls.end(), "create REPORT.TXT as new"), 2);
  EXPECT_EQ(std::count(files.calls.begin(), files.calls.end(), "create REPORT.TXT"), 0);
}

// Names reach the console with every byte that could act on a terminal
// escaped; a name holding a control byte or DEL is not created at all.
TEST_F(WriteBack, ControlBytesInNamesAreEscapedAndRefused) {
  struct Case {
    std::string name, ext, line;
    bool created;
  } cases[] = {
      {"A\x1b[2J", "TXT", cant_open("A\\x1b[2J.TXT"), false},  // clears the screen
      {"\x1b" "c", "TXT", cant_open("\\x1bc.TXT"), false},      // resets the terminal
      {"\x1b]0;X\x07", "", cant_open("\\x1b]0;X\\x07."), false},  // sets the window title
      {"X\rdone", "", cant_open("X\\x0ddone."), false},
      {"LF\n", "TXT", cant_open("LF\\x0a.TXT"), false},
      {"DEL\x7f", "TXT", cant_open("DEL\\x7f.TXT"), false},
      {"OK", "T\x01", cant_open("OK.T\\x01"), false},
      {"A\x05", "TXT", cant_open("A\\x05.TXT"), false},  // 0x05 only as the first byte
      {"\x05" "AB", "T X", writing("\\x05AB.T"), true},
      {"\x9b" "31m", "TXT", writing("\\x9b31m.TXT"), true},  // C1: a valid name byte, shown escaped
      {"\x80\x9f\xa0\xff", "", writing("\\x80\\x9f\xa0\xff."), true},
  };
  put_chain({5});
  std::string lines = HALTED;
  int k = 0;
  for (const Case& c : cases) {
    put_entry(k++, c.name, c.ext, 10);
    lines += c.line;
  }
  run();
  EXPECT_EQ(console.out, lines + "done.\n");
  std::set<std::string> created;
  for (const auto& [name, content] : files.files) created.insert(name);
  EXPECT_EQ(created, (std::set<std::string>{"\x05" "AB.T", "\x9b" "31m.TXT", "\x80\x9f\xa0\xff."}));
}

TEST_F(WriteBack, NamesOutsideTheDirectoryAreRefusedUntouched) {
  put_chain({5});
  put_entry(0, "A:B", "TXT", 10);
  put_entry(1, "A\\B", "TXT", 10);
  put_entry(2, "A/B", "TXT", 10);
  put_entry(3, "OK", "T/X", 10);
  run();
  EXPECT_EQ(console.out, HALTED + cant_open("A:B.TXT") + cant_open("A\\B.TXT") + cant_open("A/B.TXT") +
                             cant_open("OK.T/X") + "done.\n");
  EXPECT_EQ(files.calls, std::vector<std::string>{});
}

// FAT gives no file a name beginning with '.', and on a POSIX host such a
// name is a hidden file, maybe one that a shell reads at start-up.
TEST_F(WriteBack, NamesBeginningWithADotAreRefusedUntouched) {
  put_chain({5});
  put_entry(0, ".profile", "", 10);
  put_entry(1, "", "TXT", 10);
  put_entry(2, ".", "", 10);
  put_entry(3, "A.B", "TXT", 10);
  run();
  EXPECT_EQ(console.out, HALTED + cant_open(".profile.") + cant_open(".TXT") + cant_open("..") + writing("A.B.TXT") +
                             "done.\n");
  EXPECT_EQ(files.calls, (std::vector<std::string>{"inspect A.B.TXT", "create A.B.TXT", "sync", "close",
                                                   "rename A.B.TXT", "sync_directory"}));
}

// On a double-byte code page a '\' or ':' byte that follows a lead byte is
// the second half of a character (the katakana so is 0x83 0x5C): the name
// stays in the directory. Alone, or under any other code page, it is itself.
TEST_F(WriteBack, SecondBytesOfDoubleByteCharactersAreNoSeparators) {
  struct Case {
    const char* codeset;
    std::string name;
    bool written;
  } cases[] = {
      {"CP932", "\x83\\", true},     {"CP932", "\x95\\A", true},   {"CP932", "\x83\\\\", false},
      {"CP932", "\x83:", false},     {"CP932", "A\\", false},      {"CP936", "\xfe\\", true},
      {"CP949", "\x81\\", false},    {"CP1252", "\x83\\", false},  {"C", "\x83\\", false},
  };
  put_chain({5});
  for (const Case& c : cases) {
    ScopedCodesets host(c.codeset);
    FakeHostFiles fresh;
    FakeConsole out;
    put_entry(0, c.name, "TXT", 10);
    write_back(out, fresh);
    const std::string name = c.name + ".TXT";
    const std::string shown = escaped(name);
    EXPECT_EQ(out.out, HALTED + (c.written ? writing(shown) : cant_open(shown)) + "done.\n") << c.codeset << " " << name;
    EXPECT_EQ(fresh.files.count(name), c.written ? 1u : 0u) << c.codeset << " " << name;
  }
}

TEST_F(WriteBack, EntryInTheWayOrRefusedCreateIsSkipped) {
  put_chain({5});
  files.refused.insert("LINK.TXT");
  files.faults["NOROOM.TXT"] = FakeHostFiles::Fault::create;
  put_entry(0, "LINK", "TXT", 10);
  put_entry(1, "NOROOM", "TXT", 10);
  put_entry(2, "NEXT", "TXT", 10);
  run();
  EXPECT_EQ(console.out, HALTED + cant_open("LINK.TXT") + cant_open("NOROOM.TXT") + writing("NEXT.TXT") + "done.\n");
  EXPECT_EQ(files.files.size(), 1u);
  EXPECT_EQ(files.files["NEXT.TXT"], expected({5}, 10));
}

// Any failure while the file is written leaves the older file as it was,
// removes the temporary file, and the walk goes on.
TEST_F(WriteBack, FailedWriteKeepsTheOlderFile) {
  using Fault = FakeHostFiles::Fault;
  for (Fault fault : {Fault::write, Fault::sync, Fault::close, Fault::rename}) {
    init_disk_image();
    FakeHostFiles fresh;
    FakeConsole out;
    put_chain({5, 6});
    fresh.files["OLD.TXT"] = "older";
    fresh.faults["OLD.TXT"] = fault;
    fresh.faults["NEW.TXT"] = fault;
    put_entry(0, "OLD", "TXT", 200);
    put_entry(1, "NEW", "TXT", 200);
    put_entry(2, "NEXT", "TXT", 200);
    write_back(out, fresh);
    const int step = static_cast<int>(fault);
    EXPECT_EQ(out.out, HALTED + writing("OLD.TXT", "disk full. Skip this file\n") +
                           writing("NEW.TXT", "disk full. Skip this file\n") + writing("NEXT.TXT") + "done.\n")
        << step;
    EXPECT_EQ(fresh.files, (std::map<std::string, std::string>{{"OLD.TXT", "older"},
                                                                {"NEXT.TXT", expected({5, 6}, 200)}}))
        << step;
    EXPECT_FALSE(fresh.has_temp()) << step;
    EXPECT_EQ(fresh.misuse, std::vector<std::string>{}) << step;
  }
}

TEST_F(WriteBack, DiskFullingUpPartWay) {
  put_chain({5, 6, 7});
  files.capacity = 300;
  put_entry(0, "FITS", "", 200);
  put_entry(1, "TOOBIG", "", 200);
  put_entry(2, "EMPTY", "", 0);
  run();
  EXPECT_EQ(console.out, HALTED + writing("FITS.") + writing("TOOBIG.", "disk full. Skip this file\n") +
                             writing("EMPTY.") + "done.\n");
  EXPECT_EQ(files.files.size(), 2u);
  EXPECT_EQ(files.files["EMPTY."], "");
}

TEST_F(WriteBack, EachFileSyncedClosedRenamedThenDirectorySynced) {
  put_chain({5});
  files.faults["A.TXT"] = FakeHostFiles::Fault::sync_directory;  // the file is in place already
  put_entry(0, "A", "TXT", 10);
  run();
  EXPECT_EQ(files.calls, (std::vector<std::string>{"inspect A.TXT", "create A.TXT", "sync", "close", "rename A.TXT",
                                                   "sync_directory"}));
  EXPECT_EQ(console.out, HALTED + writing("A.TXT") + "done.\n");
}

TEST_F(WriteBack, ImageIsNotChanged) {
  put_chain({5, 9, 7});
  put_entry(0, "F", "BIN", 300);
  put_entry(1, "G", "BIN", 300, 9);
  const SystemArea before = disk_image.system_area;
  const int blocks = blocks_in_use();
  run();
  EXPECT_EQ(disk_image.system_area, before);
  EXPECT_EQ(blocks_in_use(), blocks);
}

}  // namespace
