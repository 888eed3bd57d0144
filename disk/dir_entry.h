// One 32-byte root-directory entry, read and written in place in the
// SystemArea. The offsets are drawn in disk_image.h; numbers are
// little-endian, and the size is the 24 bits of bytes 28..30 (byte 31 is not
// the server's).
#pragma once

#include <cstdint>
#include <string_view>

#include "disk/disk_image.h"

constexpr uint8_t NEVER_USED = 0x00;  // first name byte of an entry never written
constexpr uint8_t DELETED = 0xE5;     // first name byte of a deleted entry
constexpr uint8_t ATTR_NONE = 0x00;
constexpr uint8_t ATTR_READ_ONLY = 0x01;
constexpr uint8_t ATTR_HIDDEN = 0x02;
constexpr uint8_t ATTR_SYSTEM = 0x04;
constexpr uint8_t ATTR_VOLUME = 0x08;
constexpr uint8_t ATTR_DIRECTORY = 0x10;
constexpr uint8_t ATTR_ARCHIVE = 0x20;
constexpr uint8_t ATTR_LONG_NAME = 0x0F;  // a piece of a long name, not an entry of its own
constexpr uint8_t IMPORTED_ATTR = ATTR_READ_ONLY | ATTR_ARCHIVE;  // 0x21
constexpr int NAME_LENGTH = 8;
constexpr int EXT_LENGTH = 3;

class DirEntry {
 public:
  explicit DirEntry(uint8_t* bytes) : bytes_(bytes) {}
  /// Root-directory entry k (0..127) of the process-wide disk.
  static DirEntry root(int k) { return DirEntry(disk_image.system_area.data() + dir_entry_offset(k)); }

  const uint8_t* name() const { return bytes_ + DIR_NAME; }  // NAME_LENGTH bytes, space-filled
  const uint8_t* ext() const { return bytes_ + DIR_EXT; }    // EXT_LENGTH bytes, space-filled
  uint8_t attr() const { return bytes_[DIR_ATTR]; }
  uint16_t first_cluster() const { return get16(DIR_FIRST_CLUSTER); }
  uint16_t time() const { return get16(DIR_TIME); }  // of the last write, as FAT packs it
  uint16_t date() const { return get16(DIR_DATE); }
  uint32_t size() const {
    return bytes_[DIR_SIZE] | bytes_[DIR_SIZE + 1] << 8 | static_cast<uint32_t>(bytes_[DIR_SIZE + 2]) << 16;
  }

  /// Sets name and extension from 11 bytes, name first, space-filled.
  void set_name(std::string_view name_ext) {
    for (int i = 0; i < NAME_LENGTH + EXT_LENGTH; ++i)
      bytes_[DIR_NAME + i] = i < static_cast<int>(name_ext.size()) ? static_cast<uint8_t>(name_ext[i]) : ' ';
  }
  void set_attr(uint8_t attr) { bytes_[DIR_ATTR] = attr; }
  void set_first_cluster(uint16_t cluster) {
    bytes_[DIR_FIRST_CLUSTER] = static_cast<uint8_t>(cluster);
    bytes_[DIR_FIRST_CLUSTER + 1] = static_cast<uint8_t>(cluster >> 8);
  }
  /// The low 24 bits of `size` into bytes 28..30; byte 31 is left alone.
  void set_size(uint32_t size) {
    for (int i = 0; i < 3; ++i) bytes_[DIR_SIZE + i] = static_cast<uint8_t>(size >> 8 * i);
  }

 private:
  uint16_t get16(int at) const { return static_cast<uint16_t>(bytes_[at] | bytes_[at + 1] << 8); }

  uint8_t* bytes_;
};
