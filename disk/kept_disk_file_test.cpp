/*
 * Checks the kept file's bytes against literal offsets and values, then reads them back through
 * the functions under test. Most tests begin with sample_file, which formats the process-wide disk
 * image, writes to it and returns its file; they then alter copies of those bytes. The image stays
 * as sample_file left it, so tests that load a file format it again first. Refusals are compared
 * by their exact text.
 */
#include "disk/kept_disk_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "disk/fat12.h"

namespace {

// Goes through the transfer buffer and write_sector, so a data sector gets its mark as any written
// sector does. A failed ASSERT here leaves this helper but not the test that called it.
void write_data(int sector, uint8_t fill) {
  std::fill_n(transfer_buffer.data(), SECTOR_SIZE, fill);
  ASSERT_TRUE(write_sector(static_cast<uint16_t>(sector)));
}

// A disk with a written FAT sector, a directory sector, one written data
// sector, one only read and the last sector written.
std::vector<uint8_t> sample_file() {
  init_disk_image();
  write_data(3, 0x33);
  write_data(12, 0x12);
  write_data(50, 0x50);
  // Sector 60 gets a block but no data mark, the case that separates having a block from holding
  // data. EXPECT is used because ASSERT cannot return from a function that has a value to return.
  EXPECT_TRUE(read_sector(60));
  write_data(1023, 0xEE);
  return kept_file_bytes();
}

// A version 1 file as that version's writer laid it out: the same header
// with version 1, the same records, and nothing after them.
std::vector<uint8_t> as_version_1(std::vector<uint8_t> file) {
  file.resize(KEPT_V1_FILE_SIZE);
  // The low byte of the version; the three above it are already zero.
  file[16] = 1;
  return file;
}

TEST(KeptDiskFile, LayoutIsHeaderSectorsEachWithItsMarkBackRecordsAndOrigin) {
  init_disk_image();
  write_data(50, 0x50);
  const std::vector<uint8_t> file = kept_file_bytes("/home/u/work");
  ASSERT_EQ(file.size(), KEPT_FILE_SIZE);
  EXPECT_EQ(KEPT_FILE_SIZE, 136448u);
  // The count of 30 makes memcmp go on past the zero bytes inside the literal, and covers the
  // header through the record size.
  EXPECT_EQ(std::memcmp(file.data(), "Hedra kept disk\n\x02\0\0\0\x80\0\0\x04\x2c\0\x80\0\x81\0", 30), 0);
  EXPECT_TRUE(std::all_of(file.begin() + 132224, file.begin() + 132352, [](uint8_t b) { return b == 0; }))
      << "nothing has come back";
  // This constructor stops at the first zero byte, so the match also shows that a zero follows the
  // text.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[132352])), "/home/u/work");
  EXPECT_EQ(file.back(), 0);
  EXPECT_EQ(kept_origin(file.data(), file.size()), "/home/u/work");
  std::vector<uint8_t> back = file;
  back[132224 + 7] = 0x02;
  EXPECT_EQ(kept_file_problem(back.data(), back.size()), "");
  EXPECT_EQ(kept_back(back.data(), back.size(), 7), KeptBack::damaged_written);
  EXPECT_EQ(kept_back(back.data(), back.size(), 6), KeptBack::not_yet);
  const std::string long_origin(5000, 'd');
  // 5000 characters are cut to 4095, leaving the last byte of the field zero. The temporary vector
  // lives until the whole expression is done, long enough for kept_origin to copy the text out.
  EXPECT_EQ(kept_origin(kept_file_bytes(long_origin).data(), KEPT_FILE_SIZE), long_origin.substr(0, 4095));
}

TEST(KeptDiskFile, VersionOneIsReadAsADiskOfWhichNothingCameBack) {
  const std::vector<uint8_t> v2 = sample_file();
  const std::vector<uint8_t> v1 = as_version_1(v2);
  ASSERT_EQ(kept_file_problem(v1.data(), v1.size()), "");
  EXPECT_EQ(kept_file_version(v1.data()), 1u);
  EXPECT_EQ(kept_back(v1.data(), v1.size(), 0), KeptBack::not_yet);
  EXPECT_EQ(kept_origin(v1.data(), v1.size()), "");
  // Clears what sample_file left behind, so the comparison below cannot pass on old contents.
  init_disk_image();
  ASSERT_TRUE(load_kept_file(v1.data()));
  EXPECT_EQ(kept_file_bytes(), v2) << "it keeps as the same disk in this version";
  // Its making into version 2 cut short before the header changed: the
  // records after its end do not count yet.
  std::vector<uint8_t> half = v1;
  half.resize(KEPT_FILE_SIZE, 0);
  // Entry 0 would read as came_back if the length alone decided; the version still being 1 makes
  // it not_yet.
  half[132224] = 0x01;
  EXPECT_EQ(kept_file_problem(half.data(), half.size()), "");
  EXPECT_EQ(kept_back(half.data(), half.size(), 0), KeptBack::not_yet);
}

// The file being placed lies in the header's spare bytes, which a reader of
// version 2 that knows nothing of it passes over.
TEST(KeptDiskFile, FileBeingPlacedIsRecordedInTheHeaderAndJudgedByWhatStandsThere) {
  std::vector<uint8_t> file = sample_file();
  EXPECT_EQ(kept_placing(file.data(), file.size()).entry, -1);
  // 127 is the last entry, stored as 128. The eight bytes of the temporary number all differ, so a
  // swapped or lost byte would show.
  const auto bytes = kept_placing_bytes(KeptPlacing{127, 0x1122334455667788, true, 42});
  std::copy(bytes.begin(), bytes.end(), file.begin() + 32);
  EXPECT_EQ(kept_file_problem(file.data(), file.size()), "");
  const KeptPlacing placing = kept_placing(file.data(), file.size());
  EXPECT_EQ(placing.entry, 127);
  EXPECT_EQ(placing.temp, 0x1122334455667788u);
  EXPECT_TRUE(placing.replacing);
  EXPECT_EQ(placing.replaced, 42u);
  // The placing bytes are still in this copy's header, so it is the version that hides them.
  const std::vector<uint8_t> v1 = as_version_1(file);
  EXPECT_EQ(kept_placing(v1.data(), v1.size()).entry, -1);

  // Each case is judged against a temporary file numbered 7 and a replaced file numbered 42; the
  // latter counts only when replacing is set.
  struct Case {
    bool replacing;
    bool standing;
    uint64_t number;
    bool took_name;
  } cases[] = {
      {true, true, 7, true},    // the temporary file stands there
      {true, true, 42, false},  // the file it was to replace: never renamed
      {true, true, 99, true},   // neither: saved since as a new file
      {true, false, 0, false},  // nothing: written again
      {false, true, 42, true},  // nothing stood there; something does now
      {false, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(placing_took_name(KeptPlacing{3, 7, c.replacing, 42}, c.standing, c.number), c.took_name);
  }
}

// What a start-up cut short can leave: nothing, the header alone, zeros, or
// a file still headed as being made, however much of the disk is in.
TEST(KeptDiskFile, BlankFilesAreTold) {
  const std::vector<uint8_t> good = sample_file();
  std::vector<uint8_t> header_then_zeros(KEPT_FILE_SIZE, 0);
  std::copy_n(good.begin(), 128, header_then_zeros.begin());
  const std::vector<uint8_t> zeros(KEPT_FILE_SIZE, 0);
  const std::vector<uint8_t> header_only(good.begin(), good.begin() + 128);
  // 3000 bytes take in the header and the first records with their nonzero marks, so this one is
  // blank solely because its version reads 0.
  std::vector<uint8_t> being_made(good.begin(), good.begin() + 3000);
  const auto made_header = kept_header_being_made();
  std::copy(made_header.begin(), made_header.end(), being_made.begin());
  EXPECT_EQ(kept_file_problem(being_made.data(), being_made.size()), "a kept disk whose making was cut short");
  for (const auto& blank : {std::vector<uint8_t>{}, zeros, header_then_zeros, header_only, being_made})
    EXPECT_TRUE(kept_file_blank(blank.data(), blank.size())) << blank.size();
  std::vector<uint8_t> one_byte = zeros;
  // Without the magic the bytes count from the very start, and a single nonzero one is enough to
  // make the file not blank.
  one_byte[5000] = 1;
  EXPECT_FALSE(kept_file_blank(one_byte.data(), one_byte.size()));
  EXPECT_FALSE(kept_file_blank(good.data(), good.size()));
  const std::vector<uint8_t> text = {'h', 'i'};
  EXPECT_FALSE(kept_file_blank(text.data(), text.size()));
}

TEST(KeptDiskFile, LayoutIsHeaderThenSectorsEachWithItsMark) {
  const std::vector<uint8_t> file = sample_file();
  ASSERT_EQ(file.size(), KEPT_FILE_SIZE);
  EXPECT_EQ(file[kept_record_offset(0)], MEDIA_BYTE);
  struct Expect { int sector; uint8_t first_byte; uint8_t mark; };
  // Sector 43 is the last system sector and is marked though empty; 44 is the first data sector
  // and was not touched. 60 was read but not written, so its mark is 0 too.
  for (const Expect& e : {Expect{0, 0xF0, 1}, Expect{3, 0x33, 1}, Expect{12, 0x12, 1}, Expect{43, 0, 1},
                          Expect{44, 0, 0}, Expect{50, 0x50, 1}, Expect{60, 0, 0}, Expect{1023, 0xEE, 1}}) {
    SCOPED_TRACE(e.sector);
    // Written out in numbers so that kept_record_offset is checked against the layout and not
    // against itself.
    const size_t at = 128 + 129 * static_cast<size_t>(e.sector);
    EXPECT_EQ(kept_record_offset(e.sector), at);
    // The filled sectors repeat one byte to their end, while sector 0 has just the media byte at
    // its start and zeros after it.
    EXPECT_EQ(file[at + 127], e.sector == 0 ? 0 : e.first_byte);
    EXPECT_EQ(file[at + 128], e.mark);
  }
}

TEST(KeptDiskFile, LoadGivesBackSectorsBlocksAndMarks) {
  const std::vector<uint8_t> file = sample_file();
  // Must be copied before the next line formats the image.
  const SystemArea system = disk_image.system_area;
  init_disk_image();
  ASSERT_EQ(kept_file_problem(file.data(), file.size()), "");
  ASSERT_TRUE(load_kept_file(file.data()));
  EXPECT_EQ(disk_image.system_area, system);
  // The two blocks are those of sectors 50 and 1023.
  EXPECT_EQ(blocks_in_use(), 2) << "the sector only read gets no block";
  // Subtracting 42 turns a sector into its cluster, as sector 44 is cluster 2: sector 50 is
  // cluster 8, and 1023 is 981, the last one.
  ASSERT_NE(cluster_data(50 - 42), nullptr);
  EXPECT_EQ((*cluster_data(50 - 42))[0], 0x50);
  EXPECT_EQ(cluster_data(60 - 42), nullptr);
  EXPECT_EQ((*cluster_data(LAST_CLUSTER))[127], 0xEE);
  EXPECT_EQ(kept_file_bytes(), file) << "a loaded disk keeps as the same file";
}

TEST(KeptDiskFile, AnythingElseIsRefusedWithAReason) {
  const std::vector<uint8_t> good = sample_file();
  const std::vector<uint8_t> v1 = as_version_1(good);
  struct Case { const char* name; std::vector<uint8_t> bytes; const char* problem; };
  // Copies the good file and alters one byte, so a refusal can come from that byte alone. Setting
  // byte 23 to 8, for example, raises the high byte of the sector count and turns 1024 into 2048.
  auto changed = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> bytes = good;
    bytes[at] = value;
    return bytes;
  };
  const std::vector<uint8_t> text = {'h', 'e', 'l', 'l', 'o', '\n'};
  const Case cases[] = {
      {"empty", {}, "not a kept disk"},
      {"another file", text, "not a kept disk"},
      {"magic changed", changed(3, 'x'), "not a kept disk"},
      {"header cut off", std::vector<uint8_t>(good.begin(), good.begin() + 40), "truncated: its header is cut off"},
      {"cut off", std::vector<uint8_t>(good.begin(), good.end() - 1), "truncated: 136447 of 136448 bytes"},
      {"longer", [&] { auto b = good; b.push_back(0); return b; }(), "damaged: longer than a kept disk (136448 bytes)"},
      {"version 1 cut off", std::vector<uint8_t>(v1.begin(), v1.end() - 1), "truncated: 132223 of 132224 bytes"},
      {"version 1 longer", [&] { auto b = v1; b.push_back(0); return b; }(), "damaged: longer than a kept disk (132224 bytes)"},
      {"version 3", changed(16, 3), "a kept disk of version 3; this program reads versions 1 to 2"},
      {"unknown back record", changed(132224 + 100, 3), "damaged: entry 100 has the back record 3"},
      {"other geometry", changed(23, 8), "a kept disk of another geometry"},
      {"system sector without mark", changed(kept_record_offset(5) + 128, 0), "damaged: sector 5 has the mark 0"},
      {"unknown mark", changed(kept_record_offset(900) + 128, 7), "damaged: sector 900 has the mark 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kept_file_problem(c.bytes.data(), c.bytes.size()), c.problem);
  }
}

}  // namespace
