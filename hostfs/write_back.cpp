#include "hostfs/write_back.h"

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <string>

#include "disk/disk_image.h"
#include "disk/fat12.h"

namespace {

constexpr uint8_t NEVER_USED = 0x00;  // first name byte of an entry never written
constexpr uint8_t DELETED = 0xE5;     // first name byte of a deleted entry
constexpr uint8_t ARCHIVE_ONLY = 0x20;
constexpr int NAME_LENGTH = 8;
constexpr int EXT_LENGTH = 3;

// The chain as far as write-back could follow it.
struct ChainResult {
  uint32_t bytes = 0;         // bytes taken from the chain's blocks
  bool broken = false;        // stopped at a bad link, a loop or a missing block
  bool write_failed = false;  // the host refused some of the bytes
};

const uint8_t* dir_entry(int k) { return disk_image.system_area.data() + dir_entry_offset(k); }

bool is_chosen(const uint8_t* entry) {
  return entry[0] != NEVER_USED && entry[0] != DELETED && entry[DIR_ATTR] == ARCHIVE_ONLY;
}

uint16_t first_cluster_of(const uint8_t* entry) {
  return static_cast<uint16_t>(entry[DIR_FIRST_CLUSTER] | entry[DIR_FIRST_CLUSTER + 1] << 8);
}

// Bytes 28..30 only; byte 31 belongs to no one here.
uint32_t size_of(const uint8_t* entry) {
  return entry[DIR_SIZE] | entry[DIR_SIZE + 1] << 8 | static_cast<uint32_t>(entry[DIR_SIZE + 2]) << 16;
}

// Bytes as stored up to the first space; zero bytes add nothing.
void append_field(std::string& name, const uint8_t* field, int length) {
  for (int i = 0; i < length && field[i] != ' '; ++i) {
    if (field[i] != 0) name += static_cast<char>(field[i]);
  }
}

std::string host_name_of(const uint8_t* entry) {
  std::string name;
  append_field(name, entry + DIR_NAME, NAME_LENGTH);
  name += '.';
  append_field(name, entry + DIR_EXT, EXT_LENGTH);
  return name;
}

// A name that could reach outside the current directory (or a drive).
bool leaves_directory(const std::string& name) { return name.find_first_of(":\\/") != std::string::npos; }

// 0xFF0 is what this disk writes; 0xFF8..0xFFF are what other FAT code writes.
bool ends_chain(uint16_t value) { return value == END_OF_CHAIN || value >= 0xFF8; }

// Writes the first `size` bytes of the chain that starts at `first`. Once
// the size is used up the rest of the chain could supply nothing, so it is
// not followed. Each cluster is visited at most once, so the walk ends.
ChainResult write_chain(HostFiles& files, uint16_t first, uint32_t size) {
  ChainResult result;
  std::bitset<DATA_SECTORS> visited;
  int cluster = first;
  while (result.bytes < size) {
    if (cluster < FIRST_CLUSTER || cluster > LAST_CLUSTER || visited[cluster - FIRST_CLUSTER]) {
      result.broken = true;
      break;
    }
    visited.set(cluster - FIRST_CLUSTER);
    const Block* block = cluster_block(cluster);
    if (!block) {  // a sector the handheld never wrote holds none of the file
      result.broken = true;
      break;
    }
    const uint32_t n = std::min<uint32_t>(SECTOR_SIZE, size - result.bytes);
    if (!files.write(block->data(), n)) result.write_failed = true;
    result.bytes += n;
    const uint16_t next = fat_get(cluster);
    if (ends_chain(next)) break;
    cluster = next;
  }
  return result;
}

// Puts the finished temporary file in place of `name`; false leaves the
// temporary file to be removed.
bool commit(HostFiles& files, const std::string& name, bool written) {
  bool ok = written && files.sync();
  ok = files.close() && ok;
  return ok && files.rename_over(name);
}

void write_entry(Console& console, HostFiles& files, const uint8_t* entry) {
  const std::string name = host_name_of(entry);
  if (leaves_directory(name) || files.inspect(name) == HostEntry::refused || !files.create_temp(name)) {
    console.print("Can't open \"" + name + "\". Skip this file\n");
    return;
  }
  console.print("Writing \"" + name + "\" ... ");
  const uint32_t size = size_of(entry);
  const ChainResult chain = write_chain(files, first_cluster_of(entry), size);
  if (!commit(files, name, !chain.write_failed)) {
    files.remove_temp();
    console.print("disk full. Skip this file\n");
    return;
  }
  // The file is in place and its bytes are on the disk; should the directory
  // flush fail there is nothing left to undo, so it is not reported.
  files.sync_directory();
  if (chain.broken) {
    console.print("damaged chain, " + std::to_string(chain.bytes) + " of " + std::to_string(size) + " bytes\n");
  } else {
    console.print("done\n");
  }
}

}  // namespace

void write_back(Console& console, HostFiles& files) {
  console.print("\r*\nHedra server halted. Syncing...\n");
  for (int k = 0; k < DIR_ENTRIES; ++k) {
    const uint8_t* entry = dir_entry(k);
    if (is_chosen(entry)) write_entry(console, files, entry);
  }
  console.print("done.\n");
}
