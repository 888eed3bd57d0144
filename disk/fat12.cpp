/*
 * Packs 12-bit FAT entries into the system area, two in three bytes, and links consecutive
 * clusters.
 */
#include "disk/fat12.h"

#include "disk/disk_image.h"

uint16_t fat_get(int n) {
  const uint8_t* fat = disk_image.system_area.data();
  // Entries 2 and 3 start at bytes 3 and 4 and share byte 4.
  int i = 3 * n / 2;
  if (n % 2 == 0) return static_cast<uint16_t>(fat[i] | (fat[i + 1] & 0x0F) << 8);
  return static_cast<uint16_t>(fat[i] >> 4 | fat[i + 1] << 4);
}

void fat_set(int n, uint16_t value) {
  uint8_t* fat = disk_image.system_area.data();
  int i = 3 * n / 2;
  // Higher bits would spill into the neighbour of an even entry.
  value &= 0xFFF;
  if (n % 2 == 0) {
    fat[i] = static_cast<uint8_t>(value);
    fat[i + 1] = static_cast<uint8_t>((fat[i + 1] & 0xF0) | value >> 8);
  } else {
    fat[i] = static_cast<uint8_t>((fat[i] & 0x0F) | (value & 0x0F) << 4);
    fat[i + 1] = static_cast<uint8_t>(value >> 4);
  }
}

void fat_build_chain(int first, int count) {
  // A count of 1 skips the loop.
  for (int j = 0; j + 1 < count; ++j) fat_set(first + j, static_cast<uint16_t>(first + j + 1));
  fat_set(first + count - 1, END_OF_CHAIN);
}
