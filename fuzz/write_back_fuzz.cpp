// Runs write-back over a disk built from arbitrary input, against the
// in-memory host directory, and checks it against a reference written here:
// which entries are chosen, the host names, the console lines (those that
// name what write-back leaves out among them), and each
// file's bytes as an independent walk of its chain gives them. The disk must
// come out unchanged; the sanitizers catch any read outside it.
//
// Input: byte 0 is the host disk's capacity (below 0x20: that many times 64
// bytes for all files together; otherwise no limit). Then operations, each a
// byte (taken modulo OP_COUNT) followed by its arguments; 16- and 24-bit
// numbers low byte first, missing bytes read as zero:
//   ENTRY k e[32]         root-directory entry k (modulo 128) becomes e
//   FILE  k first size3   entry k becomes "Fkk.DAT" (kk in hex), attribute 0x20
//   CHAIN first count end consecutive clusters, each with a block, linked
//                         in order; the last one's FAT entry is `end`
//   LINK  n value         FAT entry n (modulo 1024) is set to value (12 bits)
//   BLOCK c seed          cluster c gets a block filled from seed
//   HOST  k what          the host name of entry k (as it ends up) is an
//                         existing file, a refused entry, or fails one step
//   RAW   offset len b[]  SystemArea bytes from offset (modulo 5632) are set
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "disk/disk_image.h"
#include "fake_host_files.h"
#include "fakes.h"
#include "files/write_back.h"

namespace {

enum Op { ENTRY, FILE_ENTRY, CHAIN, LINK, BLOCK, HOST, RAW, OP_COUNT };

constexpr int HOST_STATES = 8;  // existing, refused, then one per Fault
const std::string OLD_CONTENT = "old content";

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "write_back_fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

void check(bool ok, const char* what, const std::string& detail = "") {
  if (!ok) fail(what, detail);
}

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  uint32_t byte() { return pos_ < size_ ? data_[pos_++] : (pos_++, 0); }
  uint32_t number(int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= byte() << 8 * i;
    return value;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// ---- Building the disk ----------------------------------------------------

// The FAT12 packing, written out here rather than taken from the server.
unsigned fat_entry(const SystemArea& area, unsigned n) {
  const unsigned i = n * 3 / 2;
  return n % 2 == 0 ? area[i] | (area[i + 1] & 0x0F) << 8 : area[i] >> 4 | area[i + 1] << 4;
}

void set_fat_entry(SystemArea& area, unsigned n, unsigned value) {
  const unsigned i = n * 3 / 2;
  if (n % 2 == 0) {
    area[i] = static_cast<uint8_t>(value);
    area[i + 1] = static_cast<uint8_t>((area[i + 1] & 0xF0) | (value >> 8 & 0x0F));
  } else {
    area[i] = static_cast<uint8_t>((area[i] & 0x0F) | (value & 0x0F) << 4);
    area[i + 1] = static_cast<uint8_t>(value >> 4);
  }
}

uint8_t* entry_bytes(int k) { return disk_image.system_area.data() + dir_entry_offset(k); }

void put_block(unsigned cluster, unsigned seed) {
  if (cluster < 2 || cluster > 981) return;
  auto block = std::make_unique<Block>();
  for (int i = 0; i < SECTOR_SIZE; ++i) (*block)[i] = static_cast<uint8_t>(seed * 31 + cluster * 7 + i);
  put_cluster_data(static_cast<int>(cluster), std::move(block));
}

void put_file_entry(int k, unsigned first, uint32_t size) {
  uint8_t* e = entry_bytes(k);
  char name[12];
  std::snprintf(name, sizeof name, "F%02X     DAT", k);
  std::copy_n(name, 11, e);
  e[11] = 0x20;
  e[26] = static_cast<uint8_t>(first);
  e[27] = static_cast<uint8_t>(first >> 8);
  for (int i = 0; i < 3; ++i) e[28 + i] = static_cast<uint8_t>(size >> 8 * i);
}

void put_chain(unsigned first, unsigned count, unsigned end) {
  for (unsigned c = first; c < first + count && c < 1024; ++c) {
    put_block(c, first);
    set_fat_entry(disk_image.system_area, c, c + 1 == first + count ? end & 0xFFF : c + 1);
  }
}

// Host states are kept by entry and resolved once the directory is final.
using HostStates = std::vector<std::pair<int, int>>;

void apply(Op op, Reader& in, HostStates& host) {
  switch (op) {
    case ENTRY: {
      uint8_t* e = entry_bytes(static_cast<int>(in.byte() % 128));
      for (int i = 0; i < DIR_ENTRY_SIZE; ++i) e[i] = static_cast<uint8_t>(in.byte());
      break;
    }
    case FILE_ENTRY: {
      const int k = static_cast<int>(in.byte() % 128);
      const unsigned first = in.number(2);
      put_file_entry(k, first, in.number(3));
      break;
    }
    case CHAIN: {
      const unsigned first = in.number(2) % 1024, count = in.byte();
      put_chain(first, count, in.number(2));
      break;
    }
    case LINK: {
      const unsigned n = in.number(2) % 1024;
      set_fat_entry(disk_image.system_area, n, in.number(2) & 0xFFF);
      break;
    }
    case BLOCK: {
      const unsigned cluster = in.number(2);
      put_block(cluster, in.byte());
      break;
    }
    case HOST: {
      const int k = static_cast<int>(in.byte() % 128);
      host.emplace_back(k, static_cast<int>(in.byte() % HOST_STATES));
      break;
    }
    case RAW: {
      unsigned offset = in.number(2) % SYSTEM_AREA_SIZE;
      for (unsigned len = in.byte(); len > 0 && offset < SYSTEM_AREA_SIZE; --len) {
        disk_image.system_area[offset++] = static_cast<uint8_t>(in.byte());
      }
      break;
    }
    default:
      break;
  }
}

// ---- The reference --------------------------------------------------------

// Archive alone, or no attribute at all.
bool chosen(const uint8_t* e) { return e[0] != 0x00 && e[0] != 0xE5 && (e[11] == 0x20 || e[11] == 0x00); }

std::string host_name(const uint8_t* e) {
  std::string name;
  for (int i = 0; i < 8 && e[i] != ' '; ++i) {
    if (e[i]) name += static_cast<char>(e[i]);
  }
  name += '.';
  for (int i = 8; i < 11 && e[i] != ' '; ++i) {
    if (e[i]) name += static_cast<char>(e[i]);
  }
  return name;
}

bool outside_directory(const std::string& name) {
  return name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
         name.find(':') != std::string::npos;
}

// Bytes below 0x20 and DEL are refused, but for a first byte 0x05.
bool control_byte(const std::string& name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if ((c < 0x20 || c == 0x7F) && !(i == 0 && c == 0x05)) return true;
  }
  return false;
}

// A hidden name, which FAT never gives: refused.
bool begins_with_dot(const std::string& name) { return !name.empty() && name[0] == '.'; }

// The console form: C0, DEL and C1 bytes as \xhh.
std::string shown(const std::string& name) {
  std::string out;
  char hex[5];
  for (char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out;
}

// Where a damaged copy goes when the name is taken: NAME.n.EXT, or NAME.n.
std::string numbered(const uint8_t* e, int n) {
  std::string base, ext;
  for (int i = 0; i < 8 && e[i] != ' '; ++i) {
    if (e[i]) base += static_cast<char>(e[i]);
  }
  for (int i = 8; i < 11 && e[i] != ' '; ++i) {
    if (e[i]) ext += static_cast<char>(e[i]);
  }
  return base + "." + std::to_string(n) + (ext.empty() ? "" : "." + ext);
}

struct Walk {
  std::string bytes;
  bool broken = false;
};

// The chain from `first` cut to `size`. It ends at 0xFF0 or 0xFF8..0xFFF, or
// once the size is used up; it is broken at a cluster outside 2..981, one
// seen before, or one without a block.
Walk walk_chain(const SystemArea& area, unsigned first, uint32_t size) {
  Walk walk;
  std::vector<bool> seen(1024);
  unsigned cluster = first;
  while (walk.bytes.size() < size) {
    if (cluster < 2 || cluster > 981 || seen[cluster] || !cluster_data(static_cast<int>(cluster))) {
      walk.broken = true;
      break;
    }
    seen[cluster] = true;
    const Block& block = *cluster_data(static_cast<int>(cluster));
    const size_t n = std::min<size_t>(SECTOR_SIZE, size - walk.bytes.size());
    walk.bytes.append(reinterpret_cast<const char*>(block.data()), n);
    const unsigned next = fat_entry(area, cluster);
    if (next == 0xFF0 || next >= 0xFF8) break;
    cluster = next;
  }
  return walk;
}

// ---- What write-back leaves out ---------------------------------------------

// In use and not chosen: a directory, or a file with any bit but read-only
// and archive; never a volume label (nor a long-name piece, which has its bit).
bool left_out(const uint8_t* e) {
  return e[0] != 0x00 && e[0] != 0xE5 && !chosen(e) && !(e[11] & 0x08) && (e[11] & ~0x21) != 0;
}

// The files of the directory whose chain starts at `first`, through its
// subdirectories; each cluster is read once in all, and a directory ends
// at its first never-used entry.
int files_under(const SystemArea& area, unsigned first, std::vector<bool>& seen) {
  int count = 0;
  for (unsigned c = first; c >= 2 && c <= 981 && !seen[c] && cluster_data(static_cast<int>(c));) {
    seen[c] = true;
    const uint8_t* block = cluster_data(static_cast<int>(c))->data();
    for (int at = 0; at < SECTOR_SIZE; at += 32) {
      const uint8_t* e = block + at;
      if (e[0] == 0x00) return count;
      if (e[0] == 0xE5 || e[0] == '.' || e[11] == 0x0F || (e[11] & 0x08)) continue;
      count += (e[11] & 0x10) ? files_under(area, e[26] | e[27] << 8, seen) : 1;
    }
    const unsigned next = fat_entry(area, c);
    if (next == 0xFF0 || next >= 0xFF8) break;
    c = next;
  }
  return count;
}

std::string kind(const SystemArea& area, const uint8_t* e) {
  const unsigned attr = e[11];
  if (attr & 0x10) {
    std::vector<bool> seen(1024);
    const int n = files_under(area, e[26] | e[27] << 8, seen);
    return "a directory with " + (n == 0 ? std::string("no files") : std::to_string(n) + (n == 1 ? " file" : " files"));
  }
  char text[40];
  if (attr & 0xD8) {
    std::snprintf(text, sizeof text, "a file of attribute 0x%02X", attr);
    return text;
  }
  std::snprintf(text, sizeof text, "a%s%s%s file", attr & 0x02 ? " hidden" : "", attr & 0x04 ? " system" : "",
                attr & 0x01 ? " read-only" : "");
  return text;
}

// NAME.EXT as FAT tools show it: no dot without an extension.
std::string disk_name(const uint8_t* e) {
  std::string name, ext;
  for (int i = 0; i < 8 && e[i] != ' '; ++i) {
    if (e[i]) name += static_cast<char>(e[i]);
  }
  for (int i = 8; i < 11 && e[i] != ' '; ++i) {
    if (e[i]) ext += static_cast<char>(e[i]);
  }
  return ext.empty() ? name : name + "." + ext;
}

std::string left_out_lines(const SystemArea& area) {
  std::string out;
  for (int k = 0; k < 128; ++k) {
    const uint8_t* e = area.data() + 1536 + 32 * k;
    if (left_out(e)) out += "Not written back: " + shown(disk_name(e)) + " (" + kind(area, e) + ")\n";
  }
  return out;
}

struct Host {
  std::map<std::string, std::string> files;
  std::set<std::string> refused;
  std::map<std::string, FakeHostFiles::Fault> faults;
  long capacity = -1;
  long stored = 0;

  bool fails(const std::string& name, FakeHostFiles::Fault step) const {
    auto it = faults.find(name);
    return it != faults.end() && it->second == step;
  }
  // Stores what the capacity allows; false when something was refused.
  bool store(const std::string& name, size_t n) {
    if (fails(name, FakeHostFiles::Fault::write)) return false;
    const long room = capacity < 0 ? static_cast<long>(n) : std::min<long>(static_cast<long>(n), capacity - stored);
    stored += room;
    return room == static_cast<long>(n);
  }
};

// The console text and the host files that write-back must leave.
std::string expected_run(const SystemArea& area, Host& host) {
  using Fault = FakeHostFiles::Fault;
  std::string out = "\r*\nHedra server halted. Syncing...\n";
  for (int k = 0; k < 128; ++k) {
    const uint8_t* e = area.data() + 1536 + 32 * k;
    if (!chosen(e)) continue;
    const std::string name = host_name(e);
    if (outside_directory(name) || control_byte(name) || begins_with_dot(name) || host.refused.count(name) ||
        host.fails(name, Fault::create)) {
      out += "Can't open \"" + shown(name) + "\". Skip this file\n";
      continue;
    }
    out += "Writing \"" + shown(name) + "\" ... ";
    const uint32_t size = e[28] | e[29] << 8 | static_cast<uint32_t>(e[30]) << 16;
    const Walk walk = walk_chain(area, e[26] | e[27] << 8, size);
    bool written = true;
    for (size_t at = 0; at < walk.bytes.size(); at += SECTOR_SIZE) {
      written = host.store(name, std::min<size_t>(SECTOR_SIZE, walk.bytes.size() - at)) && written;
    }
    if (!written || host.fails(name, Fault::sync) || host.fails(name, Fault::close) ||
        host.fails(name, Fault::rename)) {
      out += "disk full. Skip this file\n";
      continue;
    }
    if (!walk.broken) {
      host.files[name] = walk.bytes;
      out += "done\n";
      continue;
    }
    // A damaged chain takes the first name where nothing stands.
    std::string placed = name;
    for (int n = 1; host.files.count(placed) || host.refused.count(placed); ++n) placed = numbered(e, n);
    host.files[placed] = walk.bytes;
    out += "damaged chain, " + std::to_string(walk.bytes.size()) + " of " + std::to_string(size) + " bytes";
    out += placed == name ? "\n" : ", written to \"" + shown(placed) + "\"\n";
  }
  return out + "done.\n" + left_out_lines(area);
}

void set_host_states(const HostStates& states, Host& host) {
  for (auto [k, what] : states) {
    const std::string name = host_name(entry_bytes(k));
    if (what == 0) host.files[name] = OLD_CONTENT;
    if (what == 1) host.refused.insert(name);
    if (what >= 2) host.faults[name] = static_cast<FakeHostFiles::Fault>(what - 2);
  }
}

// ---- The comparison -------------------------------------------------------

struct Snapshot {
  SystemArea area;
  std::vector<std::pair<int, Block>> blocks;
};

Snapshot snapshot() {
  Snapshot s{disk_image.system_area, {}};
  for (int i = 0; i < DATA_SECTORS; ++i) {
    if (disk_image.block_table[i]) s.blocks.emplace_back(i, *disk_image.block_table[i]);
  }
  return s;
}

bool same_disk(const Snapshot& s) {
  const Snapshot now = snapshot();
  return now.area == s.area && now.blocks == s.blocks;
}

void check_creates(const FakeHostFiles& files, const std::set<std::string>& chosen_names) {
  for (const std::string& call : files.calls) {
    if (call.rfind("create ", 0) != 0) continue;
    std::string name = call.substr(7);
    const std::string as_new = " as new";
    if (name.size() > as_new.size() && name.ends_with(as_new)) name.resize(name.size() - as_new.size());
    check(!outside_directory(name), "created a name outside the directory:", name);
    check(chosen_names.count(name) == 1, "created a name no chosen entry has:", name);
  }
}

std::set<std::string> chosen_names(const SystemArea& area) {
  std::set<std::string> names;
  for (int k = 0; k < 128; ++k) {
    const uint8_t* e = area.data() + 1536 + 32 * k;
    if (chosen(e)) names.insert(host_name(e));
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  init_disk_image(host_block_memory());
  Host host;
  if (const uint32_t c = in.byte(); c < 0x20) host.capacity = 64L * c;
  HostStates states;
  while (!in.done()) apply(static_cast<Op>(in.byte() % OP_COUNT), in, states);
  set_host_states(states, host);

  FakeHostFiles files;
  files.files = host.files;
  files.refused = host.refused;
  files.faults = host.faults;
  files.capacity = host.capacity;
  const Snapshot before = snapshot();
  const std::string expected_console = expected_run(disk_image.system_area, host);

  FakeConsole console;
  write_back(console, files);

  check(console.out == expected_console, "console text", console.out + "\n----\n" + expected_console);
  check(files.files == host.files, "host files");
  check(files.misuse.empty(), "host calls out of order:", files.misuse.empty() ? "" : files.misuse[0]);
  check(!files.has_temp(), "a temporary file left behind");
  check_creates(files, chosen_names(disk_image.system_area));
  check(same_disk(before), "the disk changed");
  init_disk_image(host_block_memory());
  return 0;
}
