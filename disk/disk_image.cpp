/*
 * Moves single sectors between the disk and the shared transfer buffer. System sectors lie in one
 * flat array; data sectors have separate blocks, which sector_block obtains on first use, for
 * reads as well as writes. The cluster functions never allocate, and holds_data lets them tell
 * stored data from blocks that a read brought into being.
 */
#include "disk/disk_image.h"

#include <algorithm>
#include <new>

DiskImage disk_image;
TransferBuffer transfer_buffer{};

namespace {

class HostBlockMemory : public BlockMemory {
 public:
  std::unique_ptr<Block> get_block() override {
    return std::unique_ptr<Block>(new (std::nothrow) Block{});
  }
};

}  // namespace

BlockMemory& host_block_memory() {
  static HostBlockMemory memory;
  return memory;
}

void init_disk_image(BlockMemory& memory) {
  disk_image.system_area.fill(0);
  disk_image.system_area[0] = MEDIA_BYTE;
  for (auto& block : disk_image.block_table) block.reset();
  disk_image.holds_data.reset();
  disk_image.next_dir_slot = ROOT_DIR_OFFSET;
  disk_image.next_cluster = FIRST_CLUSTER;
  // Only the address is kept, so `memory` must outlive every later allocation.
  disk_image.memory = &memory;
  transfer_buffer.fill(0);
}

std::unique_ptr<Block> allocate_block() {
  // Before init_disk_image has run the pointer is null, and the host's memory serves.
  BlockMemory* memory = disk_image.memory ? disk_image.memory : &host_block_memory();
  std::unique_ptr<Block> block = memory->get_block();
  if (block) block->fill(0);
  return block;
}

Block* sector_block(int sector) {
  // No range check here: callers must rule out system sectors and numbers above 1023 first, or the
  // index leaves the table.
  std::unique_ptr<Block>& entry = disk_image.block_table[sector - SYSTEM_SECTORS];
  if (!entry) entry = allocate_block();
  return entry.get();
}

bool read_sector(uint16_t sector) {
  uint8_t* dst = transfer_buffer.data();
  if (sector >= SECTOR_COUNT) {
    std::fill_n(dst, SECTOR_SIZE, 0);
  } else if (sector < SYSTEM_SECTORS) {
    std::copy_n(disk_image.system_area.data() + SECTOR_SIZE * sector, SECTOR_SIZE, dst);
  } else {
    Block* block = sector_block(sector);
    if (!block) return false;
    std::copy_n(block->data(), SECTOR_SIZE, dst);
  }
  return true;
}

bool write_sector(uint16_t sector) {
  const uint8_t* src = transfer_buffer.data();
  if (sector >= SECTOR_COUNT) return true;
  if (sector < SYSTEM_SECTORS) {
    std::copy_n(src, SECTOR_SIZE, disk_image.system_area.data() + SECTOR_SIZE * sector);
    return true;
  }
  Block* block = sector_block(sector);
  if (!block) return false;
  std::copy_n(src, SECTOR_SIZE, block->data());
  // Sector 100 sets bit 56, so cluster_data(58) finds it from now on.
  disk_image.holds_data.set(sector - SYSTEM_SECTORS);
  return true;
}

Block* cluster_block(int n) {
  if (n < FIRST_CLUSTER || n > LAST_CLUSTER) return nullptr;
  return disk_image.block_table[n - FIRST_CLUSTER].get();
}

const Block* cluster_data(int n) {
  if (n < FIRST_CLUSTER || n > LAST_CLUSTER || !disk_image.holds_data[n - FIRST_CLUSTER]) return nullptr;
  return disk_image.block_table[n - FIRST_CLUSTER].get();
}

void put_cluster_data(int n, std::unique_ptr<Block> block) {
  // Must come before the move, which leaves `block` null.
  disk_image.holds_data[n - FIRST_CLUSTER] = block != nullptr;
  disk_image.block_table[n - FIRST_CLUSTER] = std::move(block);
}

int blocks_in_use() {
  return static_cast<int>(std::count_if(disk_image.block_table.begin(), disk_image.block_table.end(),
                                        [](const auto& block) { return block != nullptr; }));
}
