// Write-back at halt: the handheld's new files come home.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "disk/dir_entry.h"
#include "disk/kept_disk_file.h"
#include "host/console.h"
#include "host/host_files.h"

/// Whether write-back takes the file of `entry`: in use, not deleted, and
/// its attribute exactly 0x20 (archive alone, which a FAT driver gives a
/// new file) or 0x00 (no attribute at all, which some FAT code gives it
/// instead). The import's files carry 0x21 and are never taken.
bool chosen_for_write_back(const DirEntry& entry);

/// Whether `entry` holds something the handheld saved that write-back does
/// not take, so that it is named at halt and keeps the disk: in use, not
/// chosen, and a directory, a hidden or system file, or a file with a bit
/// that FAT gives no file (0x40, 0x80). A volume label, a long-name piece
/// and a read-only file (0x01, 0x21: what the import makes) are none.
bool left_out_of_write_back(const DirEntry& entry);

/// What a left-out entry is, as its line names it: "a directory with 3
/// files" (the files of its subdirectories counted too, as far as the
/// chains go), "a hidden file", "a hidden system file". Reads the disk image.
std::string left_out_kind(const DirEntry& entry);

/// How many root entries are left out of write-back and not `taken`.
int entries_left_out(const BackRecord& taken);

/// The local time that an entry's FAT date and time (DirEntry::date and
/// time: (year - 1980) << 9 | month << 5 | day, and hour << 11 | minute << 5
/// | second / 2) stand for, when they are a valid one: a date not 0, its
/// month 1..12 and its day within that month (29 February in leap years
/// only), hour 0..23, minute 0..59, second 0..58. Empty otherwise: the
/// file then keeps the time of its writing.
std::optional<LocalTime> fat_local_time(uint16_t date, uint16_t time);

/// The host name rebuilt from the entry's name and extension: the bytes as
/// stored up to the first space of each field, joined by a dot that is
/// always there ("README.").
std::string host_name_of(const DirEntry& entry);

struct WriteBackResult {
  bool all_whole = true;  // every file written this time came back whole
  bool all_done = true;   // every chosen file has come back or is final
  int left_out = 0;       // entries named "Not written back", which keep the disk
};

/// As write_back below, for a disk of which `record` keeps what has come
/// back (see write_back_files).
WriteBackResult write_back(Console& console, HostFiles& files, BackRecord& record);

/// Writes every chosen root-directory file into the current directory
/// through `files`, one console line each, between the halt message and
/// "done.\n"; each file's modification time is its entry's date and time
/// (fat_local_time) when the handheld stored a valid one. Names that would leave the directory or hold a control byte
/// are refused; names are shown on the console with such bytes escaped. A
/// damaged chain never replaces a host file: its recovered bytes go under
/// the entry's own name only while nothing stands there, else under the
/// first free NAME.n.EXT. Reads the disk image only and never fails as a
/// whole; the caller then ends the process with status 0. True when every
/// chosen file came back whole ("done"); false when one was skipped or its
/// chain was damaged.
bool write_back(Console& console, HostFiles& files);

/// The server's line before the files: the halt.
constexpr const char* HALT_HEADING = "\r*\nHedra server halted. Syncing...\n";

/// write_back with `heading` (may be empty) in place of HALT_HEADING, for a
/// disk of which `record` keeps what has come back: entries done() are
/// passed over, each file placed is recorded (a damaged chain as final).
/// After "done.\n", one console line for each entry left out of write-back
/// that `record` does not have as taken ("Not written back: SUBDIR (a
/// directory with 3 files)\n"), then one print through `reasons` for each
/// skipped file, its name and why it was skipped ("NEW.TXT: Permission
/// denied\n").
WriteBackResult write_back_files(Console& console, HostFiles& files, std::string_view heading, Console& reasons,
                                 BackRecord& record);
