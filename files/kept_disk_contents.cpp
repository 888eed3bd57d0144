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
constexpr uint8_t ATTR_LONG_NAME = 0x0F;

bool in_use(const DirEntry& entry) {
  return entry.name()[0] != NEVER_USED && entry.name()[0] != DELETED && entry.attr() != ATTR_LONG_NAME;
}

// Why write-back passes an entry in use over, in the listing's words.
const char* kind_of(const DirEntry& entry, KeptBack back) {
  if (chosen_for_write_back(entry)) {
    if (back == KeptBack::came_back) return "  (came back)";
    return back == KeptBack::damaged_written ? "  (damaged chain, written once)" : "";
  }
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

int files_to_write_back(const std::vector<uint8_t>& bytes) {
  int count = 0;
  for (int k = 0; k < DIR_ENTRIES; ++k) {
    // Entry k lies in sector 12 + k / 4 of the file.
    const size_t at = kept_record_offset(ROOT_DIR_OFFSET / SECTOR_SIZE + k / 4) + DIR_ENTRY_SIZE * (k % 4);
    std::array<uint8_t, DIR_ENTRY_SIZE> raw{};
    std::copy_n(bytes.begin() + static_cast<long>(at), DIR_ENTRY_SIZE, raw.begin());
    if (chosen_for_write_back(DirEntry(raw.data())) && kept_back(bytes.data(), bytes.size(), k) == KeptBack::not_yet)
      ++count;
  }
  return count;
}

bool kept_disk_holds_nothing(const std::vector<uint8_t>& bytes) {
  if (kept_file_problem(bytes.data(), bytes.size()).empty()) return files_to_write_back(bytes) == 0;
  return kept_file_blank(bytes.data(), bytes.size());
}

void list_disk(Console& console, const std::vector<uint8_t>& bytes) {
  console.print("back     size  name\n");
  for (int k = 0; k < DIR_ENTRIES; ++k) {
    const DirEntry entry = DirEntry::root(k);
    if (!in_use(entry)) continue;
    const KeptBack back = kept_back(bytes.data(), bytes.size(), k);
    const char* column = !chosen_for_write_back(entry) ? "no" : back == KeptBack::not_yet ? "yes" : "done";
    char head[32];
    std::snprintf(head, sizeof head, "%-4s %8u  ", column, entry.size());
    console.print(head + escaped(host_name_of(entry)) + kind_of(entry, back) + "\n");
  }
}

bool HeldBackRecord::done(int k) const {
  return kept_back(bytes_.data(), bytes_.size(), k) != KeptBack::not_yet;
}

void HeldBackRecord::record(int k, KeptBack back) {
  const auto mark = static_cast<uint8_t>(back);
  write(KEPT_BACK_OFFSET + static_cast<size_t>(k), &mark, 1);
}

void HeldBackRecord::placing(const KeptPlacing& placing) {
  const auto bytes = kept_placing_bytes(placing);
  write(KEPT_PLACING_OFFSET, bytes.data(), bytes.size());
}

KeptPlacing HeldBackRecord::placing_recorded() const { return kept_placing(bytes_.data(), bytes_.size()); }

// Into the disk and the bytes that follow it; a version 1 disk is made
// version 2 first. False, and nothing more written, once a write failed.
bool HeldBackRecord::write(size_t at, const uint8_t* data, size_t size) {
  if (!ok_ || (kept_file_version(bytes_.data()) < 2 && !make_version_2()) || !disk_.write_at(at, data, size)) {
    ok_ = false;
    return false;
  }
  std::copy_n(data, size, bytes_.begin() + static_cast<long>(at));
  return true;
}

// The back records and origin first, then the header that makes them count:
// cut short between the two, the file still reads as version 1.
bool HeldBackRecord::make_version_2() {
  const std::vector<uint8_t> trailer(KEPT_FILE_SIZE - KEPT_BACK_OFFSET, 0);
  const auto header = kept_header();
  if (!disk_.write_at(KEPT_BACK_OFFSET, trailer.data(), trailer.size())) return false;
  if (!disk_.write_at(0, header.data(), header.size())) return false;
  bytes_.resize(KEPT_FILE_SIZE, 0);
  std::copy(header.begin(), header.end(), bytes_.begin());
  return true;
}
