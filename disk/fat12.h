// The FAT12 table in SystemArea bytes 0..1535: entry n is the 12 bits that
// start at byte 3n/2, low bits first; even entries own the low nibble of the
// byte they share with the next entry, odd entries its high nibble.
#pragma once

#include <bitset>
#include <cstdint>

#include "disk/disk_image.h"

constexpr uint16_t END_OF_CHAIN = 0xFF0;  // the end marker this disk writes
constexpr int FAT_ENTRIES = 1024;

/// Entry n (0..1023), 0..0xFFF.
uint16_t fat_get(int n);

/// Sets entry n (0..1023) to the low 12 bits of value; the neighbour's nibble
/// in the shared byte is kept.
void fat_set(int n, uint16_t value);

/// Chains `count` (>= 1) consecutive clusters from `first`: each entry names
/// the next, the last holds END_OF_CHAIN.
void fat_build_chain(int first, int count);

/// True for the values that end a chain: END_OF_CHAIN, which this disk
/// writes, and 0xFF8..0xFFF, which other FAT code writes.
constexpr bool fat_ends_chain(uint16_t value) { return value == END_OF_CHAIN || value >= 0xFF8; }

enum class ChainState {
  at_cluster,  // cluster() is the next cluster of the chain
  ended,       // the chain ended with an end value
  broken,      // a link left the usable clusters 2..981 or came back to one already visited
};

// Follows a file's chain from its first cluster, one FAT entry at a time.
// Each cluster is visited at most once, so every walk ends.
class ChainWalk {
 public:
  explicit ChainWalk(uint16_t first_cluster) { go_to(first_cluster); }
  ChainState state() const { return state_; }
  int cluster() const { return cluster_; }
  /// Steps to the FAT value of the current cluster; only while at_cluster.
  void advance() {
    uint16_t next = fat_get(cluster_);
    if (fat_ends_chain(next)) {
      state_ = ChainState::ended;
    } else {
      go_to(next);
    }
  }

 private:
  void go_to(uint16_t cluster) {
    cluster_ = cluster;
    bool usable = cluster >= FIRST_CLUSTER && cluster <= LAST_CLUSTER;
    if (!usable || visited_[cluster - FIRST_CLUSTER]) {
      state_ = ChainState::broken;
      return;
    }
    visited_.set(cluster - FIRST_CLUSTER);
    state_ = ChainState::at_cluster;
  }

  std::bitset<DATA_SECTORS> visited_;
  int cluster_ = 0;
  ChainState state_ = ChainState::broken;
};
