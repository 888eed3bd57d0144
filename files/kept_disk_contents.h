// What the kept disk's files hold, for the server's start-up and for
// hedra-recover: the same choice of entries as write-back, read from a kept
// disk (disk/kept_disk_file.h) instead of a live session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/kept_disk_file.h"
#include "host/console.h"
#include "host/kept_disk.h"

enum class Loaded {
  ok,               // the process-wide disk image now holds the kept disk
  not_a_kept_disk,  // not one, truncated, or of another version; nothing loaded
  out_of_memory,    // a block could not be had
};

/// Checks `bytes` and loads them into the process-wide disk image; `problem`
/// says why not when they are no kept disk of this version.
Loaded load_kept_disk(const std::vector<uint8_t>& bytes, std::string& problem);

/// How many root-directory entries of the checked kept disk `bytes` write-back
/// would take and have not come back yet. Reads the bytes only.
int files_to_write_back(const std::vector<uint8_t>& bytes);

/// True for a leftover kept disk that holds nothing of the handheld's: a
/// readable one with no file left to write back, or one whose making was
/// cut short (kept_file_blank). Such a leftover is removed, not set aside.
bool kept_disk_holds_nothing(const std::vector<uint8_t>& bytes);

/// One line per root-directory entry in use of the process-wide disk image
/// (long-name parts left out): whether write-back takes it ("done" when it
/// has come back already, by the back records of `bytes`), its size and its
/// name as write-back would make it, shown safely for a terminal.
void list_disk(Console& console, const std::vector<uint8_t>& bytes);

// The back records of a kept disk that hedra-recover holds: each file
// recorded as it comes back, on the disk at once, so that no later
// recovery writes it again. A version 1 disk is made version 2 first.
class HeldBackRecord final : public BackRecord {
 public:
  /// `bytes` is the whole file, as checked; it follows every record made.
  HeldBackRecord(HeldKeptDisk& disk, std::vector<uint8_t>& bytes) : disk_(disk), bytes_(bytes) {}
  bool done(int k) const override;
  void record(int k, KeptBack back) override;
  void placing(const KeptPlacing& placing) override;
  KeptPlacing placing_recorded() const override;
  /// False once a record could not be written; why() of the disk says why.
  bool ok() const { return ok_; }

 private:
  bool write(size_t at, const uint8_t* data, size_t size);
  bool make_version_2();

  HeldKeptDisk& disk_;
  std::vector<uint8_t>& bytes_;
  bool ok_ = true;
};
