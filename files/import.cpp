#include "files/import.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "disk/dir_entry.h"
#include "disk/disk_image.h"
#include "disk/fat12.h"
#include "files/host_names.h"
#include "files/write_back.h"
#include "host/text_encoding.h"

std::string current_path;

namespace {

constexpr int DIR_END = ROOT_DIR_OFFSET + DIR_ENTRY_SIZE * DIR_ENTRIES;  // 5632
constexpr int64_t CLUSTER_LIMIT = LAST_CLUSTER + 1;                      // 982

enum class Copy { done, read_error, out_of_memory };

// The path rules of the search that found current_path, for its 8.3 name.
const PathRules* current_rules = nullptr;

bool rewrite_current_path(bool found, const std::string& name, const PathRules& rules) {
  if (found) current_path = dir_prefix(current_path, rules) + name;
  current_rules = &rules;
  return found;
}

char upper_case(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; }

// The field with its letters a to z upper-cased. Under a double-byte code
// page the second byte of a character is part of it and stays as it is: the
// katakana di (0x83 0x61) would become a (0x83 0x41).
std::string upper_cased(std::string field) {
  const TextEncoding& encoding = name_encoding();
  for (size_t i = 0; i < field.size(); i += encoding.pair_size_at(field, i)) {
    if (encoding.pair_size_at(field, i) == 1) field[i] = upper_case(field[i]);
  }
  return field;
}

void fill_dir_entry(int slot, int first_cluster, int64_t size) {
  DirEntry entry(disk_image.system_area.data() + slot);
  // current_path comes from find_first_path or find_next_path, which set the rules.
  const std::string name =
      upper_cased(short_name(current_path, *current_rules)) + upper_cased(short_ext(current_path, *current_rules));
  entry.set_name(name);
  entry.set_attr(IMPORTED_ATTR);
  entry.set_first_cluster(static_cast<uint16_t>(first_cluster));
  entry.set_size(static_cast<uint32_t>(size));
}

void take_back_blocks(int first, int count) {
  for (int n = first; n < first + count; ++n) put_cluster_data(n, nullptr);
}

// Copies at most `length` bytes (the measured length) into clusters from
// `first` on, one read of up to 128 bytes per cluster, so the file never
// takes more than the length/128 + 1 clusters it was granted. A file that
// ends early ends there; `stored` tells how many bytes it gave, `clusters`
// how many clusters now hold them.
Copy copy_clusters(HostFile& file, int first, int64_t length, int64_t& stored, int& clusters) {
  stored = 0;
  clusters = 0;
  while (true) {
    int wanted = static_cast<int>(std::min<int64_t>(SECTOR_SIZE, length - stored));
    int got = wanted > 0 ? file.read(transfer_buffer.data(), wanted) : 0;
    if (got < 0) return Copy::read_error;
    std::unique_ptr<Block> block = allocate_block();
    if (!block) return Copy::out_of_memory;
    std::copy_n(transfer_buffer.data(), got, block->data());
    put_cluster_data(first + clusters, std::move(block));
    ++clusters;
    stored += got;
    if (got < SECTOR_SIZE) return Copy::done;
  }
}

// Two files under one 8.3 name: the handheld only ever reaches the first.
// The names stay as the rules make them; the user is told on `warnings`.
void check_disk_name(const DirEntry& entry, std::map<std::string, std::string>& first_path, Console& warnings) {
  const std::string key(reinterpret_cast<const char*>(entry.name()), NAME_LENGTH + EXT_LENGTH);
  const auto [earlier, added] = first_path.emplace(key, current_path);
  if (added) return;
  const std::string first = "\"" + escaped(earlier->second) + "\"";
  warnings.print("hedra-server: warning: \"" + escaped(current_path) + "\" and " + first + " are both " +
                 escaped(host_name_of(entry)) + " on the disk; the handheld can open only " + first + "\n");
}

// An argument that loads nothing and names nothing is most likely a typing
// error or an option the server does not have: the console stays as it is,
// the user is told on `warnings`.
void warn_of_nothing(const std::string& argument, const std::string& option_note, Console& warnings) {
  std::string line = "hedra-server: warning: nothing matches \"" + escaped(argument) + "\"";
  if (!argument.empty() && argument[0] == '-' && !option_note.empty()) line += "; " + option_note;
  warnings.print(line + "\n");
}

}  // namespace

bool find_first_path(DirSearch& search) {
  std::string name;
  return rewrite_current_path(search.find_first(current_path, name), name, search.rules());
}

bool find_next_path(DirSearch& search) {
  std::string name;
  return rewrite_current_path(search.find_next(name), name, search.rules());
}

bool import_file(HostFile& file, Console& console) {
  console.print("Reading \"" + escaped(current_path) + "\" ... ");
  if (disk_image.next_dir_slot >= DIR_END) {
    console.print("Exceeded 128 directory. Skip this file\n");
    return true;
  }
  int64_t length = file.length();
  if (length < 0) {
    console.print("read error. Skip this file\n");
    return true;
  }
  int first = disk_image.next_cluster;
  if (length / SECTOR_SIZE + 1 > CLUSTER_LIMIT - first) {
    console.print("not enough disk. Skip this file\n");
    return true;
  }
  int64_t stored = 0;
  int clusters = 0;
  Copy copy = copy_clusters(file, first, length, stored, clusters);
  if (copy != Copy::done) {
    // Nothing else has been written yet: the blocks are all there is to undo.
    take_back_blocks(first, clusters);
    if (copy == Copy::out_of_memory) return false;
    console.print("read error. Skip this file\n");
    return true;
  }
  fill_dir_entry(disk_image.next_dir_slot, first, stored);
  fat_build_chain(first, clusters);
  disk_image.next_cluster += clusters;
  disk_image.next_dir_slot += DIR_ENTRY_SIZE;
  console.print("done\n");
  return true;
}

bool import_arguments(const std::vector<std::string>& arguments, DirSearch& search, Console& console,
                      Console& warnings, const std::string& option_note) {
  std::map<std::string, std::string> first_path;  // 8.3 name as stored -> host path of its first file
  for (const std::string& argument : arguments) {
    current_path = argument;
    bool found = find_first_path(search);
    if (!found && search.named_nothing()) warn_of_nothing(argument, option_note, warnings);
    for (; found; found = find_next_path(search)) {
      std::unique_ptr<HostFile> file = search.open_file(current_path);
      if (!file) {
        console.print("Can't open \"" + escaped(current_path) + "\". Skip this file\n");
        continue;
      }
      const int slot = disk_image.next_dir_slot;
      if (!import_file(*file, console)) return false;
      if (disk_image.next_dir_slot != slot)
        check_disk_name(DirEntry(disk_image.system_area.data() + slot), first_path, warnings);
    }
  }
  return true;
}
