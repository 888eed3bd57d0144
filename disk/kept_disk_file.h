// The kept disk's file: the whole disk image on the PC's disk, so that the
// handheld's files survive a killed server (see host/kept_disk.h).
//
//   offset            size    contents
//   0                 128     header
//   128 + 129 * s     128     sector s (0..1023), as the disk image holds it
//   128 + 129 * s + 128  1    its mark: 0x01 holds data, 0x00 does not (a data
//                             sector never filled by the import nor written
//                             by the handheld); system sectors always 0x01
//   132224            128     back record k of root-directory entry k (0..127):
//                             0x00 not written back yet, 0x01 came back,
//                             0x02 its chain was damaged and what could be had
//                             of it was written once (final: never again)
//   132352            4096    origin: the directory the session wrote back
//                             into, zero-padded (all zero: not recorded)
//   136448                    end of the file
//
// Header, numbers little-endian:
//   0..15   "Hedra kept disk\n"   20..21  sector size, 128
//   16..19  version, 2            22..23  sector count, 1024
//   24..25  system sectors, 44    26..27  header size, 128
//   28..29  record size, 129      30..31  zero
//   32..55  the file being placed  56..127 zero
//
// The file being placed: before write-back renames entry k's file over its
// name, it records what a later recovery needs to tell whether that rename
// was made, should the process die before the entry's back record is
// written (a file written again then would undo an edit made since):
//   32..33  k + 1 (0: none)
//   34      1 when a file stood under the name, else 0; 35..39 zero
//   40..47  the temporary file's number (POSIX: its inode; Windows: its
//           file index), which a rename keeps
//   48..55  the number of the file that stood under the name
// A program of version 2 that knows nothing of these bytes reads them as
// the zeros they were: entry k has not come back, and is written again.
//
// While a server makes the file, its version reads 0: the header goes in
// with version 0 first, then the whole disk, then the header of version 2,
// so that a file whose making was cut short (a server killed early in its
// start-up) reads as one that holds nothing, and is removed, at any point.
// A program of version 2 that knows nothing of this reads such a file as of
// another version, and leaves it alone.
//
// A sector and its mark lie side by side, so one write stores both. Version
// 1 is the same file without back records and origin (it ends at 132224):
// it is still read, as a disk of which nothing has come back yet, and made
// version 2 when a recovery first records a file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "disk/disk_image.h"

constexpr char KEPT_MAGIC[] = "Hedra kept disk\n";
constexpr int KEPT_MAGIC_SIZE = sizeof KEPT_MAGIC - 1;  // 16, no terminating zero
constexpr uint32_t KEPT_VERSION = 2;
constexpr int KEPT_HEADER_SIZE = 128;
constexpr int KEPT_RECORD_SIZE = SECTOR_SIZE + 1;
constexpr size_t KEPT_V1_FILE_SIZE = KEPT_HEADER_SIZE + size_t{SECTOR_COUNT} * KEPT_RECORD_SIZE;  // 132224
constexpr size_t KEPT_BACK_OFFSET = KEPT_V1_FILE_SIZE;
constexpr size_t KEPT_ORIGIN_OFFSET = KEPT_BACK_OFFSET + DIR_ENTRIES;  // 132352
constexpr size_t KEPT_ORIGIN_SIZE = 4096;
constexpr size_t KEPT_FILE_SIZE = KEPT_ORIGIN_OFFSET + KEPT_ORIGIN_SIZE;  // 136448
constexpr uint8_t KEPT_HOLDS_DATA = 0x01;
constexpr uint8_t KEPT_NO_DATA = 0x00;

// What became of root-directory entry k's file (its back record).
enum class KeptBack : uint8_t {
  not_yet = 0x00,
  came_back = 0x01,
  damaged_written = 0x02,  // final, as came_back
};

constexpr size_t KEPT_PLACING_OFFSET = 32;
constexpr size_t KEPT_PLACING_SIZE = 24;

// A file that write-back is about to rename over its name (see the map):
// the numbers of files on the host (POSIX: inodes; Windows: file indexes),
// which alone, without the device, tell files of one directory apart, and
// stay the same when the device's number changes with a reboot.
struct KeptPlacing {
  int entry = -1;          // the root-directory entry; -1: nothing being placed
  uint64_t temp = 0;       // the temporary file
  bool replacing = false;  // whether a file stood under the name
  uint64_t replaced = 0;   // that file
};

/// Whether the file of `placing` took its name, by what stands under the
/// name now (`standing`, with its `number`): it did when the temporary file
/// stands there, and is counted as back when anything but the file it was to
/// replace does, since that can only have come since (an edit saved as a
/// new file). Nothing there, or the file it was to replace: not yet.
bool placing_took_name(const KeptPlacing& placing, bool standing, uint64_t number);

/// The header bytes at KEPT_PLACING_OFFSET that record `placing`.
std::array<uint8_t, KEPT_PLACING_SIZE> kept_placing_bytes(const KeptPlacing& placing);

/// The placing recorded in a file that kept_file_problem accepted; none
/// (entry -1) in version 1.
KeptPlacing kept_placing(const uint8_t* bytes, size_t size);

// Which files of a disk have come back, kept with the disk so that each is
// written back once: the server's kept disk, or the one hedra-recover holds.
class BackRecord {
 public:
  virtual ~BackRecord() = default;
  /// True when entry k's file came back or its damaged chain was written
  /// once: write-back passes it over.
  virtual bool done(int k) const = 0;
  /// Records what became of entry k's file once it is in place.
  virtual void record(int k, KeptBack back) = 0;
  /// Records, before the file of `placing.entry` is renamed over its name,
  /// how to tell later whether it was (entry -1: nothing is being placed);
  /// the entry's record() follows once it was. Nothing, where nothing is kept.
  virtual void placing(const KeptPlacing& placing) { (void)placing; }
  /// The placing last recorded, that of a write-back which may have ended
  /// before its record(); entry -1 when none.
  virtual KeptPlacing placing_recorded() const { return {}; }
};

using KeptRecord = std::array<uint8_t, KEPT_RECORD_SIZE>;

/// File offset of the record of sector `sector`.
constexpr size_t kept_record_offset(int sector) {
  return KEPT_HEADER_SIZE + size_t{KEPT_RECORD_SIZE} * static_cast<size_t>(sector);
}

/// The record of sector `sector` (0..1023) as the process-wide disk image
/// holds it; a data sector without a block reads as zeros.
KeptRecord kept_record(int sector);

/// The header of this version.
std::array<uint8_t, KEPT_HEADER_SIZE> kept_header();

/// The header of a file being made: that of this version with version 0.
std::array<uint8_t, KEPT_HEADER_SIZE> kept_header_being_made();

/// The whole file for the process-wide disk image, into `out`
/// (KEPT_FILE_SIZE bytes): no file back yet, `origin` (cut to fit) recorded.
void put_kept_file(uint8_t* out, const std::string& origin = "");

/// The whole file for the process-wide disk image.
std::vector<uint8_t> kept_file_bytes(const std::string& origin = "");

/// Empty when `bytes` is a whole kept disk of this version or of version 1;
/// otherwise why it is not, in a few words ("not a kept disk",
/// "truncated: ...").
std::string kept_file_problem(const uint8_t* bytes, size_t size);

/// The version of a file that kept_file_problem accepted: 1 or 2.
uint32_t kept_file_version(const uint8_t* bytes);

/// Entry k's back record in a file that kept_file_problem accepted
/// (not_yet throughout a version 1 file).
KeptBack kept_back(const uint8_t* bytes, size_t size, int k);

/// The origin recorded in a file that kept_file_problem accepted; "" when
/// none was (always for version 1).
std::string kept_origin(const uint8_t* bytes, size_t size);

/// True when `bytes` can hold nothing of the handheld's: empty, all zero
/// after what there is of a header, or headed as a file being made (a file
/// whose making was cut short before its header of version 2 went in).
bool kept_file_blank(const uint8_t* bytes, size_t size);

/// Formats the process-wide disk image and loads a file that
/// kept_file_problem accepted: system area, data blocks and their marks.
/// False when a block could not be had.
bool load_kept_file(const uint8_t* bytes);
