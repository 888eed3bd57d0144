/*
 * Checks the kept file's layout, loading it back, and the refusal of altered files. The tests
 * start from sample_file, which formats the process-wide disk, writes through write_data and
 * leaves that disk in place, so a test can save its state for comparison and format it before
 * loading.
 */
#include "disk/kept_disk_file.h"

#include <gtest/gtest.h>

#include <cstring>

#include "disk/fat12.h"

namespace {

// Fills only the 128 sector bytes of transfer_buffer. A failed ASSERT here leaves this helper, not
// the calling test.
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
  // Sector 60 gets a block but no data mark. EXPECT is used because ASSERT cannot return from a
  // function with a result.
  EXPECT_TRUE(read_sector(60));
  write_data(1023, 0xEE);
  return kept_file_bytes();
}

TEST(KeptDiskFile, LayoutIsHeaderThenSectorsEachWithItsMark) {
  const std::vector<uint8_t> file = sample_file();
  ASSERT_EQ(file.size(), KEPT_FILE_SIZE);
  EXPECT_EQ(KEPT_FILE_SIZE, 132224u);
  // Compared by length because the header has zero bytes inside: 0x80 0 is 128, 0 0x04 is 1024,
  // 0x2c 0 is 44 and 0x81 0 is 129.
  EXPECT_EQ(std::memcmp(file.data(), "Hedra kept disk\n\x01\0\0\0\x80\0\0\x04\x2c\0\x80\0\x81\0", 30), 0);
  EXPECT_EQ(file[kept_record_offset(0)], MEDIA_BYTE);
  struct Expect { int sector; uint8_t first_byte; uint8_t mark; };
  for (const Expect& e : {Expect{0, 0xF0, 1}, Expect{3, 0x33, 1}, Expect{12, 0x12, 1}, Expect{43, 0, 1},
                          Expect{44, 0, 0}, Expect{50, 0x50, 1}, Expect{60, 0, 0}, Expect{1023, 0xEE, 1}}) {
    SCOPED_TRACE(e.sector);
    // Worked out in plain numbers to check kept_record_offset: sector 50 lies at 128 + 129 * 50 =
    // 6578.
    const size_t at = 128 + 129 * static_cast<size_t>(e.sector);
    EXPECT_EQ(kept_record_offset(e.sector), at);
    // Sector 0 holds the media byte in byte 0 alone; the others are filled evenly.
    EXPECT_EQ(file[at + 127], e.sector == 0 ? 0 : e.first_byte);
    EXPECT_EQ(file[at + 128], e.mark);
  }
}

TEST(KeptDiskFile, LoadGivesBackSectorsBlocksAndMarks) {
  const std::vector<uint8_t> file = sample_file();
  const SystemArea system = disk_image.system_area;
  // Formatting again makes sure that what is found later came from the file.
  init_disk_image();
  ASSERT_EQ(kept_file_problem(file.data(), file.size()), "");
  ASSERT_TRUE(load_kept_file(file.data()));
  EXPECT_EQ(disk_image.system_area, system);
  EXPECT_EQ(blocks_in_use(), 2) << "the sector only read gets no block";
  ASSERT_NE(cluster_data(50 - 42), nullptr);
  EXPECT_EQ((*cluster_data(50 - 42))[0], 0x50);
  EXPECT_EQ(cluster_data(60 - 42), nullptr);
  EXPECT_EQ((*cluster_data(LAST_CLUSTER))[127], 0xEE);
  EXPECT_EQ(kept_file_bytes(), file) << "a loaded disk keeps as the same file";
}

TEST(KeptDiskFile, AnythingElseIsRefusedWithAReason) {
  const std::vector<uint8_t> good = sample_file();
  struct Case { const char* name; std::vector<uint8_t> bytes; const char* problem; };
  // Copies the good file and alters one byte; at 23, the high byte of the sector count, 8 makes
  // 2048 out of 1024.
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
      {"cut off", std::vector<uint8_t>(good.begin(), good.end() - 1), "truncated: 132223 of 132224 bytes"},
      {"longer", [&] { auto b = good; b.push_back(0); return b; }(), "damaged: longer than a kept disk (132224 bytes)"},
      {"version 2", changed(16, 2), "a kept disk of version 2; this program reads version 1"},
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
