// The virtual disk lent to the handheld: 1024 sectors of 128 bytes, held in
// memory for the whole run.
//
//   sector    disk bytes        held in                 contents
//   0..11     0..1535           system_area[0..1535]    FAT12 table, entries 0..1023
//   12..43    1536..5631        system_area[1536..5631] root directory, 128 entries
//                                                       of 32 bytes, four a sector
//   44..1023  5632..131071      block_table[s - 44]     data: sector s is cluster s - 42
//
// There is no boot sector; nothing on the disk describes this layout.
//
// Root-directory entry (DirEntry), offsets within its 32 bytes:
//   0..7   name, space-filled        11     attribute
//   8..10  extension, space-filled   12..21 reserved
//   22..23 time of the last write:   24..25 date of the last write:
//          hour << 11 | minute << 5         (year - 1980) << 9 | month << 5
//          | second / 2, local time         | day, local time; 0: none
//   26..27 first cluster, little-endian
//   28..30 size, 24-bit little-endian
//   31     not used by the server
//
// The rest of disk/ is built on this file (the FAT in fat12.h, the entry in
// dir_entry.h, the kept disk's format in kept_disk_file.h); it needs none of
// them, so the layout's constants, the media byte among them, are here.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>

constexpr int SECTOR_SIZE = 128;
constexpr int SECTOR_COUNT = 1024;
constexpr int SYSTEM_SECTORS = 44;
constexpr int DATA_SECTORS = SECTOR_COUNT - SYSTEM_SECTORS;  // 980
constexpr int SYSTEM_AREA_SIZE = SYSTEM_SECTORS * SECTOR_SIZE;  // 5632
constexpr int FAT_SIZE = 12 * SECTOR_SIZE;                      // 1536
constexpr int ROOT_DIR_OFFSET = FAT_SIZE;                       // 1536
constexpr int DIR_ENTRY_SIZE = 32;
constexpr int DIR_ENTRIES = 128;
constexpr int FIRST_CLUSTER = 2;
constexpr int LAST_CLUSTER = FIRST_CLUSTER + DATA_SECTORS - 1;  // 981
constexpr int TRANSFER_BUFFER_SIZE = SECTOR_SIZE + 2;           // 130
constexpr uint8_t MEDIA_BYTE = 0xF0;                            // FAT byte 0, set when formatted

// Offsets of the fields of a DirEntry that the server reads or writes.
constexpr int DIR_NAME = 0;
constexpr int DIR_EXT = 8;
constexpr int DIR_ATTR = 11;
constexpr int DIR_TIME = 22;
constexpr int DIR_DATE = 24;
constexpr int DIR_FIRST_CLUSTER = 26;
constexpr int DIR_SIZE = 28;

using Block = std::array<uint8_t, SECTOR_SIZE>;
using SystemArea = std::array<uint8_t, SYSTEM_AREA_SIZE>;
using BlockTable = std::array<std::unique_ptr<Block>, DATA_SECTORS>;
// Positions 0..127 carry a sector; 128 and 129 the two trailing bytes of the
// latest 'W' packet (128 is sent as the 129th byte of every 'R' reply).
using TransferBuffer = std::array<uint8_t, TRANSFER_BUFFER_SIZE>;

// Where data blocks come from: the host's memory, or a fake that refuses.
class BlockMemory {
 public:
  virtual ~BlockMemory() = default;
  /// A new block cleared to zero, or null when the memory is refused.
  virtual std::unique_ptr<Block> get_block() = 0;
};

/// The host's memory (operator new without exceptions).
BlockMemory& host_block_memory();

struct DiskImage {
  SystemArea system_area{};
  BlockTable block_table;
  // Data sectors that hold data: filled by the import or written by the
  // handheld. A block that was only read holds nothing of any file.
  std::bitset<DATA_SECTORS> holds_data;
  int next_dir_slot = ROOT_DIR_OFFSET;  // SystemArea offset of the next imported entry
  int next_cluster = FIRST_CLUSTER;     // first cluster of the next imported file
  BlockMemory* memory = nullptr;
};

// The process-wide disk and transfer buffer.
extern DiskImage disk_image;
extern TransferBuffer transfer_buffer;

/// Formats an empty disk: FAT with the media byte, empty root directory, no
/// data blocks, counters reset, transfer buffer zeroed. Blocks come from
/// `memory` from now on.
void init_disk_image(BlockMemory& memory = host_block_memory());

/// A new zeroed block from the disk's memory, or null when refused.
std::unique_ptr<Block> allocate_block();

/// The block of data sector `sector` (44..1023), given one on first use.
/// Null when no memory was left for it.
Block* sector_block(int sector);

/// Copies sector `sector` into transfer_buffer[0..127]. A number above 1023
/// reads as 128 zero bytes. False only when a data sector needed a block
/// and none was left; the buffer is then unchanged.
bool read_sector(uint16_t sector);

/// Stores transfer_buffer[0..127] as sector `sector`. A number above 1023
/// stores nothing. False only when a data sector needed a block and none
/// was left.
bool write_sector(uint16_t sector);

/// Byte offset of root-directory entry k (0..127) in the SystemArea.
constexpr int dir_entry_offset(int k) { return ROOT_DIR_OFFSET + DIR_ENTRY_SIZE * k; }

/// Block of cluster n (2..981) if it has one, else null; never allocates.
Block* cluster_block(int n);

/// Block of cluster n (2..981) if it holds data (filled by the import or
/// written by the handheld), else null; never allocates.
const Block* cluster_data(int n);

/// Gives cluster n (2..981) `block` as its data, or takes its block and its
/// data away when `block` is null.
void put_cluster_data(int n, std::unique_ptr<Block> block);

/// Number of data blocks obtained so far.
int blocks_in_use();
