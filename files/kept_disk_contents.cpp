#include "files/kept_disk_contents.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "disk/dir_entry.h"
#include "disk/fat12.h"
#include "disk/kept_disk_file.h"
#include "files/write_back.h"

namespace {

constexpr int IMAGE_SECTORS = SECTOR_COUNT + 1;  // the boot sector first
constexpr uint16_t MTOOLS_END = 0xFFF;            // the end mark mtools takes
constexpr uint32_t IMAGE_SERIAL = 0x48454452;     // "HEDR"

// Root-directory entry k of the checked kept disk `bytes`, as a copy.
std::array<uint8_t, DIR_ENTRY_SIZE> kept_entry(const std::vector<uint8_t>& bytes, int k) {
  // Entry k lies in sector 12 + k / 4 of the file.
  const size_t at = kept_record_offset(ROOT_DIR_OFFSET / SECTOR_SIZE + k / 4) + DIR_ENTRY_SIZE * (k % 4);
  std::array<uint8_t, DIR_ENTRY_SIZE> raw{};
  std::copy_n(bytes.begin() + static_cast<long>(at), DIR_ENTRY_SIZE, raw.begin());
  return raw;
}

void put16(uint8_t* at, unsigned value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

// The boot sector that the disk lacks, in which mtools finds its layout:
// 128-byte sectors, one to a cluster, this sector reserved, one FAT of 12
// sectors, 128 root entries.
void put_boot_sector(uint8_t* boot) {
  const char head[] = "\xEB\x3C\x90HEDRA   ";
  std::copy_n(head, sizeof head - 1, boot);
  put16(boot + 11, SECTOR_SIZE);
  boot[13] = 1;  // sectors per cluster
  put16(boot + 14, 1);  // reserved sectors: this one
  boot[16] = 1;  // FATs
  put16(boot + 17, DIR_ENTRIES);
  put16(boot + 19, IMAGE_SECTORS);
  boot[21] = MEDIA_BYTE;
  put16(boot + 22, FAT_SIZE / SECTOR_SIZE);
  put16(boot + 24, 1);  // sectors per track
  put16(boot + 26, 1);  // heads
  boot[38] = 0x29;      // the serial number, label and type follow
  put16(boot + 39, IMAGE_SERIAL & 0xFFFF);
  put16(boot + 41, IMAGE_SERIAL >> 16);
  std::copy_n("NO NAME    FAT12   ", 19, boot + 43);
}

// FAT12 entry n of the FAT at `fat`, and its setting.
uint16_t get12(const uint8_t* fat, int n) {
  const int i = 3 * n / 2;
  const unsigned pair = fat[i] | fat[i + 1] << 8;
  return static_cast<uint16_t>(n % 2 ? pair >> 4 : pair & 0xFFF);
}

void set12(uint8_t* fat, int n, uint16_t value) {
  const int i = 3 * n / 2;
  const unsigned pair = fat[i] | fat[i + 1] << 8;
  const unsigned set = n % 2 ? (pair & 0x000F) | value << 4 : (pair & 0xF000) | value;
  put16(fat + i, set);
}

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
    std::array<uint8_t, DIR_ENTRY_SIZE> raw = kept_entry(bytes, k);
    if (chosen_for_write_back(DirEntry(raw.data())) && kept_back(bytes.data(), bytes.size(), k) == KeptBack::not_yet)
      ++count;
  }
  return count;
}

int left_out_on_kept_disk(const std::vector<uint8_t>& bytes) {
  int count = 0;
  for (int k = 0; k < DIR_ENTRIES; ++k) {
    std::array<uint8_t, DIR_ENTRY_SIZE> raw = kept_entry(bytes, k);
    if (left_out_of_write_back(DirEntry(raw.data())) && kept_back(bytes.data(), bytes.size(), k) == KeptBack::not_yet)
      ++count;
  }
  return count;
}

bool kept_disk_holds_nothing(const std::vector<uint8_t>& bytes) {
  if (kept_file_problem(bytes.data(), bytes.size()).empty())
    return files_to_write_back(bytes) == 0 && left_out_on_kept_disk(bytes) == 0;
  return kept_file_blank(bytes.data(), bytes.size());
}

std::vector<uint8_t> mtools_image() {
  std::vector<uint8_t> image(size_t{IMAGE_SECTORS} * SECTOR_SIZE);
  put_boot_sector(image.data());
  for (int s = 0; s < SECTOR_COUNT; ++s) {
    const KeptRecord record = kept_record(s);
    std::copy_n(record.begin(), SECTOR_SIZE, image.begin() + static_cast<long>(SECTOR_SIZE * (s + 1)));
  }
  uint8_t* fat = image.data() + SECTOR_SIZE;
  fat[1] = fat[2] = 0xFF;  // mtools reads no FAT without them
  for (int n = FIRST_CLUSTER; n <= LAST_CLUSTER; ++n) {
    if (get12(fat, n) == END_OF_CHAIN) set12(fat, n, MTOOLS_END);
  }
  return image;
}

void record_left_out_taken(BackRecord& record) {
  for (int k = 0; k < DIR_ENTRIES; ++k) {
    if (left_out_of_write_back(DirEntry::root(k)) && !record.done(k)) record.record(k, KeptBack::came_back);
  }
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
  if (!written_) return false;
  if (kept_file_version(bytes_.data()) < 2) written_ = make_version_2();
  if (written_) written_ = disk_.write_at(at, data, size);
  if (!written_) return false;
  std::copy_n(data, size, bytes_.begin() + static_cast<long>(at));
  return true;
}

// The back records and origin first, then the header that makes them count:
// cut short between the two, the file still reads as version 1.
Result<void> HeldBackRecord::make_version_2() {
  const std::vector<uint8_t> trailer(KEPT_FILE_SIZE - KEPT_BACK_OFFSET, 0);
  const auto header = kept_header();
  if (Result<void> put = disk_.write_at(KEPT_BACK_OFFSET, trailer.data(), trailer.size()); !put) return put;
  if (Result<void> put = disk_.write_at(0, header.data(), header.size()); !put) return put;
  bytes_.resize(KEPT_FILE_SIZE, 0);
  std::copy(header.begin(), header.end(), bytes_.begin());
  return ::done();
}
