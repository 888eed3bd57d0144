/*
 * Checks the sector operations on the process-wide disk with GoogleTest: what a fresh disk reads
 * as, which bytes a write changes, when blocks are allocated, and what happens past the last
 * sector or without memory. Each test formats the shared disk first, which also sets the block
 * memory to the host's or the test's own. Patterns go in through transfer_buffer, and results are
 * read from it or straight from disk_image.
 */
#include "disk/disk_image.h"

#include <gtest/gtest.h>

#include <numeric>

#include "disk/fat12.h"

namespace {

// Fills all 130 positions with rising bytes, wrapping at 256, so every position differs and a
// shifted copy shows.
void fill_transfer(uint8_t seed) {
  for (int i = 0; i < TRANSFER_BUFFER_SIZE; ++i) transfer_buffer[i] = static_cast<uint8_t>(seed + i);
}

TEST(DiskImage, FreshDiskReadsAsEmptyFat12) {
  init_disk_image();
  for (int s = 0; s < SYSTEM_SECTORS; ++s) {
    ASSERT_TRUE(read_sector(static_cast<uint16_t>(s)));
    for (int i = 0; i < SECTOR_SIZE; ++i)
      ASSERT_EQ(transfer_buffer[i], s == 0 && i == 0 ? MEDIA_BYTE : 0) << "sector " << s << " byte " << i;
  }
  EXPECT_EQ(blocks_in_use(), 0);
  EXPECT_EQ(disk_image.next_dir_slot, 1536);
  EXPECT_EQ(disk_image.next_cluster, 2);
}

TEST(DiskImage, SystemSectorWriteTouchesOnlyItsOwnBytes) {
  // The first and last FAT sectors, the first directory sector and the last two.
  for (int s : {0, 11, 12, 42, 43}) {
    init_disk_image();
    fill_transfer(1);
    ASSERT_TRUE(write_sector(static_cast<uint16_t>(s)));
    for (int b = 0; b < SYSTEM_AREA_SIZE; ++b) {
      bool inside = b / SECTOR_SIZE == s;
      // Byte 0 keeps the media byte unless sector 0 itself was written; then it is 1, the first
      // pattern byte.
      uint8_t expected = inside ? static_cast<uint8_t>(1 + b % SECTOR_SIZE) : (b == 0 ? MEDIA_BYTE : 0);
      ASSERT_EQ(disk_image.system_area[b], expected) << "sector " << s << " byte " << b;
    }
    EXPECT_EQ(blocks_in_use(), 0);
  }
}

TEST(DiskImage, SectorOperationsNeverTouchTheTrailingBytes) {
  init_disk_image();
  // Seed 3 puts 3 + 128 = 131 and then 132 in the trailing bytes.
  fill_transfer(3);
  for (uint16_t s : {0, 43, 44, 1023, 1024, 0xFFFF}) {
    ASSERT_TRUE(write_sector(s));
    ASSERT_TRUE(read_sector(s));
    EXPECT_EQ(transfer_buffer[128], 131) << s;
    EXPECT_EQ(transfer_buffer[129], 132) << s;
  }
}

TEST(DiskImage, DataSectorGetsOneZeroedBlockOnFirstTouch) {
  init_disk_image();
  fill_transfer(9);
  ASSERT_TRUE(read_sector(44));
  EXPECT_EQ(blocks_in_use(), 1);
  for (int i = 0; i < SECTOR_SIZE; ++i) ASSERT_EQ(transfer_buffer[i], 0);
  EXPECT_EQ(cluster_block(2), disk_image.block_table[0].get()) << "sector 44 is cluster 2";

  fill_transfer(5);
  ASSERT_TRUE(write_sector(1023));
  EXPECT_NE(cluster_block(981), nullptr) << "sector 1023 is cluster 981, entry 979";
  EXPECT_NE(disk_image.block_table[979], nullptr);
  Block* first = cluster_block(981);
  // Cleared so that the pattern checked below can only come from the block.
  transfer_buffer.fill(0);
  ASSERT_TRUE(read_sector(1023));
  EXPECT_EQ(cluster_block(981), first) << "a block stays with its sector";
  EXPECT_EQ(blocks_in_use(), 2);
  for (int i = 0; i < SECTOR_SIZE; ++i) ASSERT_EQ(transfer_buffer[i], static_cast<uint8_t>(5 + i));
}

TEST(DiskImage, OutOfRangeSectorsReadZeroAndStoreNothing) {
  init_disk_image();
  fill_transfer(1);
  for (uint16_t s : {1024, 4096, 0xFFFF}) ASSERT_TRUE(write_sector(s));
  EXPECT_EQ(blocks_in_use(), 0);
  ASSERT_TRUE(read_sector(0xFFFF));
  for (int i = 0; i < SECTOR_SIZE; ++i) ASSERT_EQ(transfer_buffer[i], 0);
  EXPECT_EQ(cluster_block(1), nullptr);
  EXPECT_EQ(cluster_block(982), nullptr);
}

// Hands out `allowed_` blocks, then refuses with null.
class CountingMemory : public BlockMemory {
 public:
  explicit CountingMemory(int allowed) : allowed_(allowed) {}
  std::unique_ptr<Block> get_block() override {
    if (allowed_ == 0) return nullptr;
    --allowed_;
    auto block = std::make_unique<Block>();
    block->fill(0xAA);  // the disk must clear what the memory service gives
    return block;
  }

 private:
  int allowed_;
};

TEST(DiskImage, RefusedMemoryFailsTheSectorOperation) {
  CountingMemory memory(1);
  init_disk_image(memory);
  // Takes the single allowed block, so sectors 501 and 502 are refused below.
  ASSERT_TRUE(read_sector(500));
  for (int i = 0; i < SECTOR_SIZE; ++i) ASSERT_EQ(transfer_buffer[i], 0) << "new blocks are cleared";
  fill_transfer(2);
  EXPECT_FALSE(write_sector(501));
  EXPECT_FALSE(read_sector(502));
  EXPECT_EQ(transfer_buffer[0], 2) << "a failed read leaves the buffer alone";
  EXPECT_TRUE(read_sector(500)) << "a sector that has its block needs no memory";
  // Sector 3 lies in the system area and needs no block.
  EXPECT_TRUE(write_sector(3));
}

}  // namespace
