// The FAT12 table in SystemArea bytes 0..1535: entry n is the 12 bits that
// start at byte 3n/2, low bits first; even entries own the low nibble of the
// byte they share with the next entry, odd entries its high nibble.
#pragma once

#include <cstdint>

constexpr uint16_t END_OF_CHAIN = 0xFF0;  // the end marker this disk writes
constexpr uint8_t MEDIA_BYTE = 0xF0;       // FAT byte 0
constexpr int FAT_ENTRIES = 1024;

/// Entry n (0..1023), 0..0xFFF.
uint16_t fat_get(int n);

/// Sets entry n (0..1023) to the low 12 bits of value; the neighbour's nibble
/// in the shared byte is kept.
void fat_set(int n, uint16_t value);

/// Chains `count` (>= 1) consecutive clusters from `first`: each entry names
/// the next, the last holds END_OF_CHAIN.
void fat_build_chain(int first, int count);
