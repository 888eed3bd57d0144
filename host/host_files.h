// What write-back needs from the host file system of the current directory
// (files/temp_files.h provides it over the host's FileSystem; a fake in tests).
//
// A file is never written in place: its bytes go to a new temporary file,
// which replaces the named file only once every byte is safely on the disk.
// At most one temporary file exists at a time. Names are host names as
// rebuilt from a directory entry, with no directory part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/result.h"

// What stands in the current directory under a name that may be written;
// anything else (directory, symbolic link, device, read-only file) is left
// alone, and inspect fails with why.
enum class HostEntry {
  absent,    // nothing: the name is free
  writable,  // a regular file with a write permission bit: may be replaced
};

// How place_new fared short of failing: the name is the file's now, or
// something stood under it already.
enum class Placed { placed, taken };

// A calendar date and time of day in the host's local time, as FAT keeps a
// file's last write: month 1..12, day 1..31, hour 0..23, second 0..59.
struct LocalTime {
  int year = 1980;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  bool operator==(const LocalTime&) const = default;
};

// Told of each rename over a name before it is made, so that what it was
// can be recorded first (disk/kept_disk_file.h, KeptPlacing).
class RenameWatch {
 public:
  virtual ~RenameWatch() = default;
  /// The temporary file numbered `temp` (POSIX: its inode; Windows: its file
  /// index) is to be renamed over a name under which the file `replaced`
  /// stands when `replacing`, nothing otherwise.
  virtual void renaming(uint64_t temp, bool replacing, uint64_t replaced) = 0;
};

class HostFiles {
 public:
  virtual ~HostFiles() = default;

  /// What stands under `name`; a symbolic link is never followed. Fails
  /// with why when what stands there is left alone.
  virtual Result<HostEntry> inspect(const std::string& name) = 0;

  /// Creates the temporary file for `name`. With `replacing`, it takes the
  /// permission bits of the regular file that stands under `name` now
  /// (setuid, setgid and sticky bits off) and, where the host allows, its
  /// owner and group; otherwise it is a new file of the server's user. When
  /// the host refuses it fails, and no temporary file exists then.
  virtual Result<void> create_temp(const std::string& name, bool replacing) = 0;

  /// Appends `size` bytes to the temporary file. Fails on a failed or short write.
  virtual Result<void> write(const uint8_t* data, size_t size) = 0;

  /// Gives the open temporary file the modification time `time`, a local
  /// time that the host converts by its own rules (daylight saving time
  /// included); made after the last write, which would change it again.
  virtual Result<void> set_modified(const LocalTime& time) = 0;

  /// Flushes the temporary file to the disk.
  virtual Result<void> sync() = 0;

  /// Closes the temporary file (it stays on the disk).
  virtual Result<void> close() = 0;

  /// Renames the closed temporary file over `name`. On failure the
  /// temporary file still exists.
  virtual Result<void> rename_over(const std::string& name) = 0;

  /// Renames the closed temporary file to `name` only if nothing stands
  /// under that name (an atomic no-replace rename, so neither a file nor a
  /// symbolic link put there meanwhile is touched). `taken` and a failure
  /// leave the temporary file in place.
  virtual Result<Placed> place_new(const std::string& name) = 0;

  /// Closes the temporary file if still open and removes it, if it exists.
  virtual void remove_temp() = 0;

  /// Flushes the current directory, so a rename survives a crash.
  virtual Result<void> sync_directory() = 0;

  /// Tells `watch` (null: no one) of each rename_over before it is made.
  /// A host that cannot number its files tells no one.
  virtual void watch_renames(RenameWatch* watch) { (void)watch; }

  /// The number (as RenameWatch has it) of what stands under `name` (not
  /// followed); fails when nothing stands there or it cannot be told.
  virtual Result<uint64_t> file_number(const std::string& name) {
    (void)name;
    return fail("files are not numbered here");
  }
};
