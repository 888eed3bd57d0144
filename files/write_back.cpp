#include "files/write_back.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "disk/dir_entry.h"
#include "disk/disk_image.h"
#include "disk/fat12.h"
#include "host/text_encoding.h"
#include "host/trace.h"

namespace {

// The chain as far as write-back could follow it.
struct ChainResult {
  uint32_t bytes = 0;         // bytes taken from the chain's blocks
  bool broken = false;        // stopped at a bad link, a loop or a sector without data
  bool write_failed = false;  // the host refused some of the bytes
  std::string why;            // the host's reason for the last bytes it refused
};

// Whether `step` succeeded; when not, its reason becomes `why`, the latest
// one in writing a file, as the host gave it ("" when it gave none).
bool passed(const Result<void>& step, std::string& why) {
  if (!step) why = step.why();
  return step.ok();
}

// Bytes as stored up to the first space; zero bytes add nothing.
void append_field(std::string& name, const uint8_t* field, int length) {
  for (int i = 0; i < length && field[i] != ' '; ++i) {
    if (field[i] != 0) name += static_cast<char>(field[i]);
  }
}

// Damaged copies that stand beside an existing file: NAME.1.EXT, NAME.2.EXT ...
constexpr int MAX_NUMBERED_NAMES = 9999;

// A name that could reach outside the current directory (or a drive). The
// second byte of a double-byte character of the host's code page is part of
// that character, never a separator, though it may be the byte of '\\'.
bool leaves_directory(const std::string& name) {
  return name_encoding().find_first_of(name, ":\\/") != std::string::npos;
}

// A control byte or DEL in a host name breaks shells and scripts, and no
// FAT code writes one; only a first byte 0x05 is kept as a character.
bool holds_control_byte(const std::string& name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if ((c < 0x20 || c == 0x7F) && !(i == 0 && c == 0x05)) return true;
  }
  return false;
}

// A name beginning with '.' is a hidden file on POSIX hosts, and some of
// them are read at start-up (a shell's .profile in a home directory). FAT
// gives no file such a name: only a handheld's own bytes could make one.
bool hidden_name(const std::string& name) { return !name.empty() && name[0] == '.'; }

// Why the host name `name` is never written, or null when it may be.
const char* name_refusal(const std::string& name) {
  if (leaves_directory(name)) return "its name holds '/', '\\' or ':'";
  if (holds_control_byte(name)) return "its name holds a control character";
  if (hidden_name(name)) return "its name begins with '.'";
  return nullptr;
}

// Walks the first `size` bytes of the chain that starts at `first`, writing
// them to `files` when given one. Once the size is used up the rest of the
// chain could supply nothing, so it is not followed. Each cluster is
// visited at most once, so the walk ends.
ChainResult walk_chain(HostFiles* files, uint16_t first, uint32_t size) {
  ChainResult result;
  ChainWalk walk(first);
  while (result.bytes < size && walk.state() != ChainState::ended) {
    // A sector that was never filled or written holds none of the file.
    const Block* block = walk.state() == ChainState::at_cluster ? cluster_data(walk.cluster()) : nullptr;
    if (!block) {
      result.broken = true;
      break;
    }
    const uint32_t n = std::min<uint32_t>(SECTOR_SIZE, size - result.bytes);
    if (files && !passed(files->write(block->data(), n), result.why)) result.write_failed = true;
    result.bytes += n;
    walk.advance();
  }
  return result;
}

// Flushes and closes the temporary file; false when it cannot be trusted,
// the reason of a step that failed then in `why`.
bool finish(HostFiles& files, bool written, std::string& why) {
  bool ok = written && passed(files.sync(), why);
  return passed(files.close(), why) && ok;
}

// The name of the n-th damaged copy of the entry's file: the number goes
// before the extension, so the copy still opens as what it is.
std::string numbered_name(const DirEntry& entry, int n) {
  std::string name, ext;
  append_field(name, entry.name(), NAME_LENGTH);
  append_field(ext, entry.ext(), EXT_LENGTH);
  return name + "." + std::to_string(n) + (ext.empty() ? "" : "." + ext);
}

// Puts the recovered bytes of a damaged chain under a name where nothing
// stands yet: the entry's own, else the first free numbered one. Never
// replaces a file. Returns the name used, or "" when none could be taken
// (the host's reason then in `why` if it refused).
std::string place_damaged(HostFiles& files, const DirEntry& entry, std::string& why) {
  std::string name = host_name_of(entry);
  for (int n = 1; n <= MAX_NUMBERED_NAMES; ++n) {
    const Result<Placed> placed = files.place_new(name);
    if (!placed) {
      why = placed.why();
      break;
    }
    if (*placed == Placed::placed) return name;
    name = numbered_name(entry, n);
  }
  return "";
}

// A disk of which nothing has come back, and nothing is kept.
class NoRecord final : public BackRecord {
 public:
  bool done(int) const override { return false; }
  void record(int, KeptBack) override {}
};

// A console that shows nothing.
class NoConsole : public Console {
 public:
  void print(std::string_view) override {}
  void flush() override {}
};

// Why the host refused a file, for standard error, from its reason `why`.
std::string host_refusal(const std::string& why) { return why.empty() ? "cannot be written" : why; }

// Tells the trace how the file `shown` fared; returns `back`.
KeptBack traced(const std::string& shown, const std::string& outcome, KeptBack back) {
  if (trace().on()) trace().note("write-back \"" + shown + "\": " + outcome);
  return back;
}

// Makes the temporary file for the entry's file `name`, unless the name or
// the host refuses it. Returns why it was refused, or "" once it is open.
std::string open_refusal(HostFiles& files, const std::string& name, bool damaged) {
  if (const char* refused = name_refusal(name)) return refused;
  if (Result<HostEntry> standing = files.inspect(name); !standing) return host_refusal(standing.why());
  if (Result<void> made = files.create_temp(name, !damaged); !made) return host_refusal(made.why());
  return "";
}

bool leap_year(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int days_in_month(int year, int month) {
  constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : DAYS[month - 1];
}

// Gives the open temporary file the entry's date, if it holds a valid one.
// A time that cannot be set leaves the file as written: its bytes are what
// matters, and the trace tells; its reason becomes `why`.
void give_entry_time(HostFiles& files, const DirEntry& entry, const std::string& name, std::string& why) {
  const std::optional<LocalTime> time = fat_local_time(entry.date(), entry.time());
  if (!time || passed(files.set_modified(*time), why) || !trace().on()) return;
  trace().note("write-back \"" + escaped(name) + "\": its time cannot be set (" + host_refusal(why) + ")");
}

// Where the bytes of a file went: the host name they now stand under ("" when
// the host refused them), how many of them the chain gave, and the host's
// reason for the latest step it refused.
struct Placement {
  std::string name;
  uint32_t bytes = 0;
  std::string why;
};

// Writes the entry's chain into the open temporary file and puts it in
// place: over the file of the entry's own name, or, for a damaged chain,
// only where nothing stands yet.
Placement write_and_place(HostFiles& files, const DirEntry& entry, const std::string& name, bool damaged) {
  const ChainResult chain = walk_chain(&files, entry.first_cluster(), entry.size());
  Placement placement{"", chain.bytes, chain.why};
  give_entry_time(files, entry, name, placement.why);
  if (!finish(files, !chain.write_failed, placement.why)) return placement;
  if (damaged) {
    placement.name = place_damaged(files, entry, placement.why);
  } else if (passed(files.rename_over(name), placement.why)) {
    placement.name = name;
  }
  return placement;
}

// Tells the console and the trace how much of a damaged chain came back to
// the host, and under which name when it is not the entry's own `name`.
KeptBack report_damaged(Console& console, const std::string& name, const Placement& placed, uint32_t size) {
  std::string line = "damaged chain, " + std::to_string(placed.bytes) + " of " + std::to_string(size) + " bytes";
  if (placed.name != name) line += ", written to \"" + escaped(placed.name) + "\"";
  console.print(line + "\n");
  return traced(escaped(name), line, KeptBack::damaged_written);
}

// Writes one chosen entry's file: came_back, damaged_written, or not_yet
// when it was skipped, its reason then added to `skipped`.
KeptBack write_entry(Console& console, HostFiles& files, const DirEntry& entry, std::vector<std::string>& skipped) {
  const std::string name = host_name_of(entry);
  const std::string shown = escaped(name);
  // A damaged chain must not replace what the host holds, so it is known
  // before the temporary file is made.
  const bool damaged = walk_chain(nullptr, entry.first_cluster(), entry.size()).broken;
  const std::string refusal = open_refusal(files, name, damaged);
  if (!refusal.empty()) {
    console.print("Can't open \"" + shown + "\". Skip this file\n");
    skipped.push_back(shown + ": " + refusal + "\n");
    return traced(shown, "can't open, skipped", KeptBack::not_yet);
  }
  console.print("Writing \"" + shown + "\" ... ");
  const Placement placed = write_and_place(files, entry, name, damaged);
  if (placed.name.empty()) {
    skipped.push_back(shown + ": " + host_refusal(placed.why) + "\n");
    files.remove_temp();
    console.print("disk full. Skip this file\n");
    return traced(shown, "disk full, skipped", KeptBack::not_yet);
  }
  // The file is in place and its bytes are on the disk; should the directory
  // flush fail there is nothing left to undo, so it is not reported.
  (void)files.sync_directory();
  if (damaged) return report_damaged(console, name, placed, entry.size());
  console.print("done\n");
  return traced(shown, "done", KeptBack::came_back);
}

// Directory clusters already counted: a loop of directories ends.
using Visited = std::bitset<DATA_SECTORS>;

int files_in_directory(uint16_t first, Visited& visited);

// The files one directory entry stands for: itself, or what its directory
// holds; none for an end, a deleted entry, a long-name piece, a volume label
// or the "." and ".." of a subdirectory.
int files_of(const DirEntry& entry, Visited& visited) {
  const uint8_t first = entry.name()[0];
  if (first == DELETED || first == '.' || entry.attr() == ATTR_LONG_NAME || (entry.attr() & ATTR_VOLUME)) return 0;
  return entry.attr() & ATTR_DIRECTORY ? files_in_directory(entry.first_cluster(), visited) : 1;
}

// The files in the directory whose chain starts at `first`, and in its
// subdirectories, as far as the chains and their data go; a directory ends
// at its first never-used entry, as every FAT reader has it.
int files_in_directory(uint16_t first, Visited& visited) {
  int count = 0;
  for (ChainWalk walk(first); walk.state() == ChainState::at_cluster; walk.advance()) {
    const int cluster = walk.cluster();
    const Block* block = cluster_data(cluster);
    if (!block || visited[cluster - FIRST_CLUSTER]) break;
    visited.set(cluster - FIRST_CLUSTER);
    for (int at = 0; at < SECTOR_SIZE; at += DIR_ENTRY_SIZE) {
      std::array<uint8_t, DIR_ENTRY_SIZE> raw{};
      std::copy_n(block->data() + at, DIR_ENTRY_SIZE, raw.begin());
      const DirEntry entry(raw.data());
      if (entry.name()[0] == NEVER_USED) return count;
      count += files_of(entry, visited);
    }
  }
  return count;
}

// The entry's 8.3 name as FAT tools show it: the dot only before an extension.
std::string disk_name(const DirEntry& entry) {
  std::string name, ext;
  append_field(name, entry.name(), NAME_LENGTH);
  append_field(ext, entry.ext(), EXT_LENGTH);
  return ext.empty() ? name : name + "." + ext;
}

// The attribute bits a file of FAT may carry.
constexpr uint8_t FILE_BITS = ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCHIVE;

// One line for each entry left out of write-back and not taken; how many.
int name_left_out(Console& console, const BackRecord& taken) {
  int count = 0;
  for (int k = 0; k < DIR_ENTRIES; ++k) {
    const DirEntry entry = DirEntry::root(k);
    if (!left_out_of_write_back(entry) || taken.done(k)) continue;
    console.print("Not written back: " + escaped(disk_name(entry)) + " (" + left_out_kind(entry) + ")\n");
    ++count;
  }
  return count;
}

// Records entry k's placing before its file is renamed over its name, so
// that a write-back ended between the rename and the entry's record is
// known later to have placed it.
class PlacingRecorder final : public RenameWatch {
 public:
  PlacingRecorder(BackRecord& record, int k) : record_(record), k_(k) {}
  void renaming(uint64_t temp, bool replacing, uint64_t replaced) override {
    record_.placing(KeptPlacing{k_, temp, replacing, replaced});
    recorded_ = true;
  }
  bool recorded() const { return recorded_; }

 private:
  BackRecord& record_;
  int k_;
  bool recorded_ = false;
};

// True when entry k's file took its name in a write-back that ended before
// its record (see placing_took_name): it is recorded now, and not written
// again over what may be an edit made since.
bool came_back_unrecorded(HostFiles& files, BackRecord& record, int k, const DirEntry& entry) {
  const KeptPlacing placing = record.placing_recorded();
  if (placing.entry != k) return false;
  const Result<uint64_t> number = files.file_number(host_name_of(entry));
  if (!placing_took_name(placing, number.ok(), number ? *number : 0)) return false;
  record.record(k, KeptBack::came_back);
  return true;
}

// write_entry, with entry k's placing recorded before the rename, and
// recorded as none again when the file did not take its name.
KeptBack write_recorded(Console& console, HostFiles& files, const DirEntry& entry, std::vector<std::string>& skipped,
                        BackRecord& record, int k) {
  PlacingRecorder recorder(record, k);
  files.watch_renames(&recorder);
  const KeptBack back = write_entry(console, files, entry, skipped);
  files.watch_renames(nullptr);
  if (back == KeptBack::not_yet && recorder.recorded()) record.placing(KeptPlacing{});
  return back;
}

}  // namespace

std::optional<LocalTime> fat_local_time(uint16_t date, uint16_t time) {
  const LocalTime local{1980 + (date >> 9), (date >> 5) & 0x0F, date & 0x1F,
                        time >> 11,         (time >> 5) & 0x3F, (time & 0x1F) * 2};
  if (date == 0 || local.month < 1 || local.month > 12 || local.day < 1) return std::nullopt;
  if (local.day > days_in_month(local.year, local.month)) return std::nullopt;
  if (local.hour > 23 || local.minute > 59 || local.second > 58) return std::nullopt;
  return local;
}

bool left_out_of_write_back(const DirEntry& entry) {
  const uint8_t attr = entry.attr();
  if (entry.name()[0] == NEVER_USED || entry.name()[0] == DELETED || chosen_for_write_back(entry)) return false;
  return !(attr & ATTR_VOLUME) && (attr & ~(ATTR_READ_ONLY | ATTR_ARCHIVE)) != 0;
}

std::string left_out_kind(const DirEntry& entry) {
  const uint8_t attr = entry.attr();
  if (attr & ATTR_DIRECTORY) {
    Visited visited;
    const int n = files_in_directory(entry.first_cluster(), visited);
    return "a directory with " + (n == 0 ? std::string("no files") : std::to_string(n) + (n == 1 ? " file" : " files"));
  }
  if (attr & ~FILE_BITS) {
    char text[32];
    std::snprintf(text, sizeof text, "a file of attribute 0x%02X", attr);
    return text;
  }
  std::string kind = "a";
  if (attr & ATTR_HIDDEN) kind += " hidden";
  if (attr & ATTR_SYSTEM) kind += " system";
  if (attr & ATTR_READ_ONLY) kind += " read-only";
  return kind + " file";
}

int entries_left_out(const BackRecord& taken) {
  int count = 0;
  for (int k = 0; k < DIR_ENTRIES; ++k) count += left_out_of_write_back(DirEntry::root(k)) && !taken.done(k);
  return count;
}

bool chosen_for_write_back(const DirEntry& entry) {
  const uint8_t attr = entry.attr();
  return entry.name()[0] != NEVER_USED && entry.name()[0] != DELETED && (attr == ATTR_ARCHIVE || attr == ATTR_NONE);
}

std::string host_name_of(const DirEntry& entry) {
  std::string name;
  append_field(name, entry.name(), NAME_LENGTH);
  name += '.';
  append_field(name, entry.ext(), EXT_LENGTH);
  return name;
}

WriteBackResult write_back_files(Console& console, HostFiles& files, std::string_view heading, Console& reasons,
                                 BackRecord& record) {
  console.print(heading);
  WriteBackResult result;
  std::vector<std::string> skipped;
  for (int k = 0; k < DIR_ENTRIES; ++k) {
    const DirEntry entry = DirEntry::root(k);
    if (!chosen_for_write_back(entry) || record.done(k) || came_back_unrecorded(files, record, k, entry)) continue;
    const KeptBack back = write_recorded(console, files, entry, skipped, record, k);
    if (back != KeptBack::not_yet) record.record(k, back);
    if (back != KeptBack::came_back) result.all_whole = false;
    if (back == KeptBack::not_yet) result.all_done = false;
  }
  console.print("done.\n");
  result.left_out = name_left_out(console, record);
  console.flush();
  for (const std::string& line : skipped) reasons.print(line);
  return result;
}

WriteBackResult write_back(Console& console, HostFiles& files, BackRecord& record) {
  NoConsole none;
  return write_back_files(console, files, HALT_HEADING, none, record);
}

bool write_back(Console& console, HostFiles& files) {
  NoRecord nothing;
  return write_back(console, files, nothing).all_whole;
}
