#include "disk/fat12.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "disk/disk_image.h"

namespace {

std::vector<uint8_t> fat_bytes(int count) {
  return {disk_image.system_area.begin(), disk_image.system_area.begin() + count};
}

TEST(Fat12, FreshDiskHoldsOnlyTheMediaByte) {
  init_disk_image();
  EXPECT_EQ(fat_bytes(3), (std::vector<uint8_t>{0xF0, 0x00, 0x00}));
  EXPECT_EQ(fat_get(0), 0x0F0);
  for (int n = 1; n < FAT_ENTRIES; ++n) ASSERT_EQ(fat_get(n), 0) << "entry " << n;
}

// Every entry with every 12-bit value, over a table full of noise so that a
// clobbered nibble of a neighbour or a stray byte shows.
TEST(Fat12, SetThenGetEveryEntryAndValueKeepsTheRest) {
  init_disk_image();
  uint32_t seed = 12345;
  for (int i = 0; i < FAT_SIZE; ++i) {
    seed = seed * 1103515245 + 12345;
    disk_image.system_area[i] = static_cast<uint8_t>(seed >> 16);
  }
  for (int n = 0; n < FAT_ENTRIES; ++n) {
    const SystemArea before = disk_image.system_area;
    const uint16_t left = n > 0 ? fat_get(n - 1) : 0;
    const uint16_t right = n + 1 < FAT_ENTRIES ? fat_get(n + 1) : 0;
    for (int value = 0; value <= 0xFFF; ++value) {
      fat_set(n, static_cast<uint16_t>(value));
      ASSERT_EQ(fat_get(n), value) << "entry " << n;
      const uint16_t now_left = n > 0 ? fat_get(n - 1) : 0;
      const uint16_t now_right = n + 1 < FAT_ENTRIES ? fat_get(n + 1) : 0;
      ASSERT_EQ(now_left, left) << "entry " << n << " value " << value;
      ASSERT_EQ(now_right, right) << "entry " << n << " value " << value;
    }
    // Only the two bytes that hold entry n may differ from before.
    const int i = 3 * n / 2;
    for (int b = 0; b < SYSTEM_AREA_SIZE; ++b) {
      if (b != i && b != i + 1) {
        ASSERT_EQ(disk_image.system_area[b], before[b]) << "entry " << n << " byte " << b;
      }
    }
    disk_image.system_area = before;
  }
}

TEST(Fat12, PackingOfAnEvenAndAnOddEntry) {
  init_disk_image();
  fat_set(2, 0xABC);
  fat_set(3, 0x123);
  EXPECT_EQ(fat_bytes(6), (std::vector<uint8_t>{0xF0, 0x00, 0x00, 0xBC, 0x3A, 0x12}));
}

// A 100-byte file imported first: one cluster.
TEST(Fat12, ChainOfOneClusterLayout) {
  init_disk_image();
  fat_build_chain(2, 1);
  EXPECT_EQ(fat_get(2), END_OF_CHAIN);
  EXPECT_EQ(fat_bytes(6), (std::vector<uint8_t>{0xF0, 0x00, 0x00, 0xF0, 0x0F, 0x00}));
}

// A 256-byte file imported first: clusters 2, 3 and 4, the last one empty.
TEST(Fat12, ChainOfThreeClustersLayout) {
  init_disk_image();
  fat_build_chain(2, 3);
  EXPECT_EQ(fat_get(2), 3);
  EXPECT_EQ(fat_get(3), 4);
  EXPECT_EQ(fat_get(4), END_OF_CHAIN);
  EXPECT_EQ(fat_get(5), 0);
  EXPECT_EQ(fat_bytes(9), (std::vector<uint8_t>{0xF0, 0x00, 0x00, 0x03, 0x40, 0x00, 0xF0, 0x0F, 0x00}));
}

// Chains built one after another, as import does, join nothing together and
// reach the last usable cluster.
TEST(Fat12, ConsecutiveChainsStayApart) {
  init_disk_image();
  fat_build_chain(2, 2);
  fat_build_chain(4, 1);
  fat_build_chain(5, LAST_CLUSTER - 4);
  EXPECT_EQ(fat_get(2), 3);
  EXPECT_EQ(fat_get(3), END_OF_CHAIN);
  EXPECT_EQ(fat_get(4), END_OF_CHAIN);
  EXPECT_EQ(fat_get(5), 6);
  EXPECT_EQ(fat_get(LAST_CLUSTER - 1), LAST_CLUSTER);
  EXPECT_EQ(fat_get(LAST_CLUSTER), END_OF_CHAIN);
  EXPECT_EQ(fat_get(LAST_CLUSTER + 1), 0);
}

}  // namespace
