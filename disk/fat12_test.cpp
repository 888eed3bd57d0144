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

// The walk every reader of a chain shares: where it ends and where it breaks.
TEST(Fat12, ChainWalkEndsOrBreaks) {
  struct Case {
    const char* what;
    uint16_t first;
    uint16_t link;  // entry of cluster 6, which cluster 5 names
    int clusters;   // visited before the walk stops
    ChainState last;
  } cases[] = {
      {"0xFF0", 5, END_OF_CHAIN, 2, ChainState::ended},
      {"0xFF8", 5, 0xFF8, 2, ChainState::ended},
      {"0xFFF", 5, 0xFFF, 2, ChainState::ended},
      {"bad-cluster mark 0xFF7", 5, 0xFF7, 2, ChainState::broken},
      {"loop back to 5", 5, 5, 2, ChainState::broken},
      {"loop to itself", 5, 6, 2, ChainState::broken},
      {"free entry", 5, 0, 2, ChainState::broken},
      {"past 981", 5, 982, 2, ChainState::broken},
      {"first cluster 0", 0, END_OF_CHAIN, 0, ChainState::broken},
      {"first cluster 1", 1, END_OF_CHAIN, 0, ChainState::broken},
      {"first cluster past the disk", 0xFFFF, END_OF_CHAIN, 0, ChainState::broken},
  };
  for (const Case& c : cases) {
    init_disk_image();
    fat_set(5, 6);
    fat_set(6, c.link);
    ChainWalk walk(c.first);
    int visited = 0;
    for (; walk.state() == ChainState::at_cluster && visited < 10; walk.advance()) ++visited;
    EXPECT_EQ(visited, c.clusters) << c.what;
    EXPECT_EQ(walk.state(), c.last) << c.what;
  }
}

// Sectors hold data once written or filled, never because they were read.
TEST(DiskImageData, OnlyWrittenOrFilledSectorsHoldData) {
  init_disk_image();
  ASSERT_TRUE(read_sector(44));
  EXPECT_NE(cluster_block(2), nullptr);
  EXPECT_EQ(cluster_data(2), nullptr);
  ASSERT_TRUE(write_sector(45));
  EXPECT_NE(cluster_data(3), nullptr);
  put_cluster_data(4, std::make_unique<Block>());
  EXPECT_NE(cluster_data(4), nullptr);
  put_cluster_data(4, nullptr);
  EXPECT_EQ(cluster_block(4), nullptr);
  EXPECT_EQ(cluster_data(4), nullptr);
  EXPECT_EQ(cluster_data(1), nullptr);
  EXPECT_EQ(cluster_data(982), nullptr);
  init_disk_image();
  EXPECT_EQ(cluster_data(3), nullptr);
}

}  // namespace
