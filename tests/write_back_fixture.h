// Write-back's tests share these: a disk image filled entry by entry and
// cluster by cluster, and the fixture that runs write-back against the fakes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "disk/dir_entry.h"
#include "disk/disk_image.h"
#include "disk/fat12.h"
#include "fake_host_files.h"
#include "fakes.h"
#include "files/write_back.h"

namespace {

inline const std::string HALTED = "\r*\nHedra server halted. Syncing...\n";

// Writes root-directory entry k. `name` and `ext` are space-filled to 8 and 3.
inline void put_entry(int k, std::string name, std::string ext, uint32_t size, uint16_t first = 5, uint8_t attr = 0x20) {
  name.resize(NAME_LENGTH, ' ');
  ext.resize(EXT_LENGTH, ' ');
  DirEntry entry = DirEntry::root(k);
  entry.set_name(name + ext);
  entry.set_attr(attr);
  entry.set_first_cluster(first);
  entry.set_size(size);
}

// FAT's packing of a date and a time of day, as entry bytes 24..25 and 22..23 hold them.
constexpr uint16_t fat_date(int year, int month, int day) {
  return static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day);
}
constexpr uint16_t fat_time(int hour, int minute, int second) {
  return static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2);
}

// Gives root entry k the date and time `date` and `time`.
inline void put_entry_time(int k, uint16_t date, uint16_t time) {
  uint8_t* bytes = disk_image.system_area.data() + dir_entry_offset(k);
  bytes[DIR_TIME] = static_cast<uint8_t>(time);
  bytes[DIR_TIME + 1] = static_cast<uint8_t>(time >> 8);
  bytes[DIR_DATE] = static_cast<uint8_t>(date);
  bytes[DIR_DATE + 1] = static_cast<uint8_t>(date >> 8);
}

// The bytes every test puts in cluster c: different in every cluster.
inline std::string cluster_bytes(int c) {
  std::string bytes(SECTOR_SIZE, '\0');
  for (int j = 0; j < SECTOR_SIZE; ++j) bytes[j] = static_cast<char>(c * 7 + j);
  return bytes;
}

// Gives each cluster its block and links them in the order given; the last
// entry gets `end`.
inline void put_chain(std::initializer_list<int> clusters, uint16_t end = END_OF_CHAIN) {
  int previous = -1;
  for (int c : clusters) {
    std::string bytes = cluster_bytes(c);
    std::memcpy(transfer_buffer.data(), bytes.data(), SECTOR_SIZE);
    write_sector(static_cast<uint16_t>(c + 42));
    if (previous >= 0) fat_set(previous, static_cast<uint16_t>(c));
    previous = c;
  }
  fat_set(previous, end);
}

// What the clusters give for `size` bytes, in this order.
inline std::string expected(std::initializer_list<int> clusters, size_t size) {
  std::string bytes;
  for (int c : clusters) bytes += cluster_bytes(c);
  return bytes.substr(0, size);
}

inline std::string writing(const std::string& name, const std::string& end = "done\n") {
  return "Writing \"" + name + "\" ... " + end;
}

inline std::string cant_open(const std::string& name) { return "Can't open \"" + name + "\". Skip this file\n"; }

// Back records in memory: what was recorded of each entry.
class FakeBackRecord final : public BackRecord {
 public:
  std::map<int, KeptBack> marks;
  bool done(int k) const override { return marks.count(k) != 0; }
  void record(int k, KeptBack back) override { marks[k] = back; }
};

class WriteBack : public ::testing::Test {
 protected:
  void SetUp() override { init_disk_image(); }
  void run() {
    write_back(console, files);
    EXPECT_EQ(files.misuse, std::vector<std::string>{});
    EXPECT_FALSE(files.has_temp());
  }
  FakeConsole console;
  FakeHostFiles files;
};

}  // namespace
