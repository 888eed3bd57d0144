#include "hostfs/write_back.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "disk/dir_entry.h"
#include "disk/disk_image.h"
#include "disk/fat12.h"

namespace {

// The chain as far as write-back could follow it.
struct ChainResult {
  uint32_t bytes = 0;         // bytes taken from the chain's blocks
  bool broken = false;        // stopped at a bad link, a loop or a sector without data
  bool write_failed = false;  // the host refused some of the bytes
};

// Bytes as stored up to the first space; zero bytes add nothing.
void append_field(std::string& name, const uint8_t* field, int length) {
  for (int i = 0; i < length && field[i] != ' '; ++i) {
    if (field[i] != 0) name += static_cast<char>(field[i]);
  }
}

// A name that could reach outside the current directory (or a drive).
bool leaves_directory(const std::string& name) { return name.find_first_of(":\\/") != std::string::npos; }

// Writes the first `size` bytes of the chain that starts at `first`. Once
// the size is used up the rest of the chain could supply nothing, so it is
// not followed. Each cluster is visited at most once, so the walk ends.
ChainResult write_chain(HostFiles& files, uint16_t first, uint32_t size) {
  ChainResult result;
  ChainWalk walk(first);
  while (result.bytes < size && walk.state() != ChainState::ended) {
    // A sector that was never filled or written holds none of the file.
    const Block* block = walk.state() == ChainState::at_cluster ? cluster_data(walk.cluster()) : nullptr;
    if (!block) {
      result.broken = true;
      break;
    }
    const uint32_t n = std::min<uint32_t>(SECTOR_SIZE, size - result.bytes);
    if (!files.write(block->data(), n)) result.write_failed = true;
    result.bytes += n;
    walk.advance();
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

// Writes one chosen entry's file; true when it came back whole ("done").
bool write_entry(Console& console, HostFiles& files, const DirEntry& entry) {
  const std::string name = host_name_of(entry);
  if (leaves_directory(name) || files.inspect(name) == HostEntry::refused || !files.create_temp(name)) {
    console.print("Can't open \"" + name + "\". Skip this file\n");
    return false;
  }
  console.print("Writing \"" + name + "\" ... ");
  const uint32_t size = entry.size();
  const ChainResult chain = write_chain(files, entry.first_cluster(), size);
  if (!commit(files, name, !chain.write_failed)) {
    files.remove_temp();
    console.print("disk full. Skip this file\n");
    return false;
  }
  // The file is in place and its bytes are on the disk; should the directory
  // flush fail there is nothing left to undo, so it is not reported.
  files.sync_directory();
  if (chain.broken) {
    console.print("damaged chain, " + std::to_string(chain.bytes) + " of " + std::to_string(size) + " bytes\n");
    return false;
  }
  console.print("done\n");
  return true;
}

}  // namespace

bool chosen_for_write_back(const DirEntry& entry) {
  return entry.name()[0] != NEVER_USED && entry.name()[0] != DELETED && entry.attr() == ATTR_ARCHIVE;
}

std::string host_name_of(const DirEntry& entry) {
  std::string name;
  append_field(name, entry.name(), NAME_LENGTH);
  name += '.';
  append_field(name, entry.ext(), EXT_LENGTH);
  return name;
}

bool write_back(Console& console, HostFiles& files) {
  console.print("\r*\nHedra server halted. Syncing...\n");
  bool all_back = true;
  for (int k = 0; k < DIR_ENTRIES; ++k) {
    const DirEntry entry = DirEntry::root(k);
    if (chosen_for_write_back(entry) && !write_entry(console, files, entry)) all_back = false;
  }
  console.print("done.\n");
  return all_back;
}
