/*
 * Loads a kept disk's bytes into the process-wide image, counts the files write-back would take
 * and lists the image's entries. The count reads the bytes alone, while the listing shows whatever
 * image is loaded. Both choose by chosen_for_write_back, the test write_back itself uses.
 */
#include "files/kept_disk_contents.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "disk/dir_entry.h"
#include "disk/kept_disk_file.h"
#include "files/write_back.h"

namespace {

constexpr uint8_t ATTR_VOLUME = 0x08;
constexpr uint8_t ATTR_DIRECTORY = 0x10;
// Includes the volume bit, so in_use must drop these entries before kind_of could call them volume
// labels.
constexpr uint8_t ATTR_LONG_NAME = 0x0F;

bool in_use(const DirEntry& entry) {
  return entry.name()[0] != NEVER_USED && entry.name()[0] != DELETED && entry.attr() != ATTR_LONG_NAME;
}

// Why write-back passes an entry in use over, in the listing's words.
const char* kind_of(const DirEntry& entry) {
  if (chosen_for_write_back(entry)) return "";
  if (entry.attr() & ATTR_DIRECTORY) return "  (directory)";
  if (entry.attr() & ATTR_VOLUME) return "  (volume label)";
  if (entry.attr() == IMPORTED_ATTR) return "  (imported, read-only)";
  return "  (attribute not archive alone)";
}

}  // namespace

Loaded load_kept_disk(const std::vector<uint8_t>& bytes, std::string& problem) {
  problem = kept_file_problem(bytes.data(), bytes.size());
  if (!problem.empty()) return Loaded::not_a_kept_disk;
  return load_kept_file(bytes.data()) ? Loaded::ok : Loaded::out_of_memory;
}

// Needs bytes that passed the check in load_kept_disk, as no length is tested here. Entry 5, for
// example, is read from byte 32 of sector 13.
int files_to_write_back(const std::vector<uint8_t>& bytes) {
  int count = 0;
  for (int k = 0; k < DIR_ENTRIES; ++k) {
    // Entry k lies in sector 12 + k / 4 of the file.
    const size_t at = kept_record_offset(ROOT_DIR_OFFSET / SECTOR_SIZE + k / 4) + DIR_ENTRY_SIZE * (k % 4);
    std::array<uint8_t, DIR_ENTRY_SIZE> raw{};
    std::copy_n(bytes.begin() + static_cast<long>(at), DIR_ENTRY_SIZE, raw.begin());
    if (chosen_for_write_back(DirEntry(raw.data()))) ++count;
  }
  return count;
}

void list_disk(Console& console) {
  console.print("back     size  name\n");
  for (int k = 0; k < DIR_ENTRIES; ++k) {
    const DirEntry entry = DirEntry::root(k);
    if (!in_use(entry)) continue;
    // At most 17 characters are needed: 4 + 1 + 10 digits + 2.
    char head[32];
    std::snprintf(head, sizeof head, "%-4s %8u  ", chosen_for_write_back(entry) ? "yes" : "no", entry.size());
    console.print(head + escaped(host_name_of(entry)) + kind_of(entry) + "\n");
  }
}
