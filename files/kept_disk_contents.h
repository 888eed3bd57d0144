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

// The image file that the lines of the server and of hedra-recover suggest
// for hedra-recover --image.
constexpr char SUGGESTED_IMAGE[] = "hedra-disk.img";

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

/// How many root-directory entries of the checked kept disk `bytes` are
/// left out of write-back (a directory, a hidden or system file: see
/// left_out_of_write_back) and have not been taken in an image yet (their
/// back record not_yet). Reads the bytes only.
int left_out_on_kept_disk(const std::vector<uint8_t>& bytes);

/// True for a leftover kept disk that holds nothing of the handheld's: a
/// readable one with no file left to write back and no entry left out, or
/// one whose making was cut short (kept_file_blank). Such a leftover is
/// removed, not set aside.
bool kept_disk_holds_nothing(const std::vector<uint8_t>& bytes);

/// One line per root-directory entry in use of the process-wide disk image
/// (long-name parts left out): whether write-back takes it ("done" when it
/// has come back already, by the back records of `bytes`), its size and its
/// name as write-back would make it, shown safely for a terminal.
void list_disk(Console& console, const std::vector<uint8_t>& bytes);

/// The process-wide disk image as an image file that mtools reads (mdir -i
/// FILE ::): a boot sector describing the disk's fixed layout, then its 1024
/// sectors (131,200 bytes in all), the FAT as mtools takes it (its bytes 1
/// and 2 0xFF, each end mark 0xFF0 the standard 0xFFF), a sector without
/// data as zeros.
std::vector<uint8_t> mtools_image();

/// Records every root entry of the process-wide disk image that is left out
/// of write-back as taken (KeptBack::came_back), once the whole disk is in
/// an image: no later recovery names it again.
void record_left_out_taken(BackRecord& record);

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
  /// Done while every record was written; once one could not be, why not.
  const Result<void>& written() const { return written_; }

 private:
  bool write(size_t at, const uint8_t* data, size_t size);
  Result<void> make_version_2();

  HeldKeptDisk& disk_;
  std::vector<uint8_t>& bytes_;
  Result<void> written_;
};
