/*
 * Converts between the process-wide disk image and the bytes of its kept file, in memory: no file
 * is opened here. Saving runs through put_kept_file, which joins the header, one record per
 * sector, cleared back records and the origin. Reading starts with kept_file_problem, whose checks
 * load_kept_file and the small readers rely on instead of repeating them; kept_file_blank needs no
 * such check first. Back records and the placing are read from the bytes and do not enter the disk
 * image.
 */
#include "disk/kept_disk_file.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int VERSION_AT = 16;
constexpr int SECTOR_SIZE_AT = 20;
constexpr int SECTOR_COUNT_AT = 22;
constexpr int SYSTEM_SECTORS_AT = 24;
constexpr int HEADER_SIZE_AT = 26;
constexpr int RECORD_SIZE_AT = 28;

void put16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

uint16_t get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

// The top byte is cast before its shift: promoted to int, a value of 0x80 or more would be shifted
// into the sign bit.
uint32_t get32(const uint8_t* at) {
  return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
}

void put64(uint8_t* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> 8 * i);
}

// Reads from at[7], the most significant byte, down to at[0], undoing put64 whatever the host's
// own byte order.
uint64_t get64(const uint8_t* at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

// Offsets within the record of the file being placed.
constexpr int PLACING_ENTRY_AT = 0;
// Bytes 3..7 are left out of these offsets and stay zero, so both 64-bit numbers start on a
// multiple of 8.
constexpr int PLACING_REPLACING_AT = 2;
constexpr int PLACING_TEMP_AT = 8;
constexpr int PLACING_REPLACED_AT = 16;

// Needs a whole header. Record offsets are computed from compile-time sizes, so a file with other
// sizes would be read at the wrong places.
bool geometry_matches(const uint8_t* h) {
  return get16(h + SECTOR_SIZE_AT) == SECTOR_SIZE && get16(h + SECTOR_COUNT_AT) == SECTOR_COUNT &&
         get16(h + SYSTEM_SECTORS_AT) == SYSTEM_SECTORS && get16(h + HEADER_SIZE_AT) == KEPT_HEADER_SIZE &&
         get16(h + RECORD_SIZE_AT) == KEPT_RECORD_SIZE;
}

// The size a file of `version` (1 or 2) has.
size_t size_of_version(uint32_t version) { return version == 1 ? KEPT_V1_FILE_SIZE : KEPT_FILE_SIZE; }

// Returns the first fault found, or an empty string. The caller has checked that all sector
// records are there; size tells whether back records follow them. With KEPT_V1_FILE_SIZE, which
// equals KEPT_BACK_OFFSET, the second loop does not run.
std::string marks_problem(const uint8_t* bytes, size_t size) {
  for (int s = 0; s < SECTOR_COUNT; ++s) {
    const uint8_t mark = bytes[kept_record_offset(s) + SECTOR_SIZE];
    const bool valid = mark == KEPT_HOLDS_DATA || (mark == KEPT_NO_DATA && s >= SYSTEM_SECTORS);
    if (!valid) return "damaged: sector " + std::to_string(s) + " has the mark " + std::to_string(mark);
  }
  for (size_t k = 0; size > KEPT_BACK_OFFSET && k < DIR_ENTRIES; ++k) {
    if (bytes[KEPT_BACK_OFFSET + k] > static_cast<uint8_t>(KeptBack::damaged_written))
      return "damaged: entry " + std::to_string(k) + " has the back record " +
             std::to_string(bytes[KEPT_BACK_OFFSET + k]);
  }
  return "";
}

}  // namespace

std::array<uint8_t, KEPT_HEADER_SIZE> kept_header() {
  std::array<uint8_t, KEPT_HEADER_SIZE> h{};
  std::memcpy(h.data(), KEPT_MAGIC, KEPT_MAGIC_SIZE);
  for (int i = 0; i < 4; ++i) h[VERSION_AT + i] = static_cast<uint8_t>(KEPT_VERSION >> 8 * i);
  put16(&h[SECTOR_SIZE_AT], SECTOR_SIZE);
  put16(&h[SECTOR_COUNT_AT], SECTOR_COUNT);
  put16(&h[SYSTEM_SECTORS_AT], SYSTEM_SECTORS);
  put16(&h[HEADER_SIZE_AT], KEPT_HEADER_SIZE);
  put16(&h[RECORD_SIZE_AT], KEPT_RECORD_SIZE);
  return h;
}

std::array<uint8_t, KEPT_HEADER_SIZE> kept_header_being_made() {
  std::array<uint8_t, KEPT_HEADER_SIZE> h = kept_header();
  std::fill_n(&h[VERSION_AT], 4, 0);
  return h;
}

// With temp 7 and replaced 42, number 7 gives true, 42 gives false and 99 gives true. Without
// replacing, the replaced field means nothing, so 42 gives true as well. The standing test comes
// first because number has no meaning when no file is there.
bool placing_took_name(const KeptPlacing& placing, bool standing, uint64_t number) {
  if (!standing) return false;
  if (number == placing.temp) return true;
  return !placing.replacing || number != placing.replaced;
}

std::array<uint8_t, KEPT_PLACING_SIZE> kept_placing_bytes(const KeptPlacing& placing) {
  std::array<uint8_t, KEPT_PLACING_SIZE> bytes{};
  if (placing.entry < 0) return bytes;
  // Stored one higher so that zero bytes mean no placing: entry 0 is written as 1, entry 127 as
  // 128.
  put16(&bytes[PLACING_ENTRY_AT], static_cast<uint16_t>(placing.entry + 1));
  bytes[PLACING_REPLACING_AT] = placing.replacing ? 1 : 0;
  put64(&bytes[PLACING_TEMP_AT], placing.temp);
  put64(&bytes[PLACING_REPLACED_AT], placing.replaced);
  return bytes;
}

KeptPlacing kept_placing(const uint8_t* bytes, size_t size) {
  KeptPlacing placing;
  // The size is tested first, since reading the version touches bytes 16..19.
  if (size < static_cast<size_t>(KEPT_HEADER_SIZE) || kept_file_version(bytes) < 2) return placing;
  const uint8_t* at = bytes + KEPT_PLACING_OFFSET;
  // The subtraction is done in int, so a stored 0 becomes -1 and fails the range test below.
  const int entry = get16(at + PLACING_ENTRY_AT) - 1;
  if (entry < 0 || entry >= DIR_ENTRIES) return placing;
  placing.entry = entry;
  placing.replacing = at[PLACING_REPLACING_AT] == 1;
  placing.temp = get64(at + PLACING_TEMP_AT);
  placing.replaced = get64(at + PLACING_REPLACED_AT);
  return placing;
}

KeptRecord kept_record(int sector) {
  KeptRecord record{};
  if (sector < SYSTEM_SECTORS) {
    std::copy_n(disk_image.system_area.data() + SECTOR_SIZE * sector, SECTOR_SIZE, record.data());
    record[SECTOR_SIZE] = KEPT_HOLDS_DATA;
    return record;
  }
  const int index = sector - SYSTEM_SECTORS;
  // A block can exist without holding data, as after a mere read. Its bytes are copied all the
  // same, but the mark stays KEPT_NO_DATA and loading skips it.
  if (const Block* block = disk_image.block_table[index].get()) std::copy_n(block->data(), SECTOR_SIZE, record.data());
  record[SECTOR_SIZE] = disk_image.holds_data[index] ? KEPT_HOLDS_DATA : KEPT_NO_DATA;
  return record;
}

void put_kept_file(uint8_t* out, const std::string& origin) {
  const auto h = kept_header();
  std::copy(h.begin(), h.end(), out);
  for (int s = 0; s < SECTOR_COUNT; ++s) {
    const KeptRecord record = kept_record(s);
    std::copy(record.begin(), record.end(), out + kept_record_offset(s));
  }
  // Clears back records and origin in one go, so it must come before the origin is copied in.
  std::fill_n(out + KEPT_BACK_OFFSET, KEPT_FILE_SIZE - KEPT_BACK_OFFSET, 0);
  // One zero byte at least stays at the end.
  std::copy_n(origin.begin(), std::min(origin.size(), KEPT_ORIGIN_SIZE - 1), out + KEPT_ORIGIN_OFFSET);
}

std::vector<uint8_t> kept_file_bytes(const std::string& origin) {
  std::vector<uint8_t> bytes(KEPT_FILE_SIZE);
  put_kept_file(bytes.data(), origin);
  return bytes;
}

// The order matters: each test makes sure of the bytes or the meaning that the next one uses. The
// magic precedes the header size so that a short foreign file is not called truncated, and the
// geometry is compared only once the version is known.
std::string kept_file_problem(const uint8_t* bytes, size_t size) {
  if (size < static_cast<size_t>(KEPT_MAGIC_SIZE) || std::memcmp(bytes, KEPT_MAGIC, KEPT_MAGIC_SIZE) != 0)
    return "not a kept disk";
  if (size < static_cast<size_t>(KEPT_HEADER_SIZE)) return "truncated: its header is cut off";
  const uint32_t version = get32(bytes + VERSION_AT);
  if (version == 0) return "a kept disk whose making was cut short";
  if (version != 1 && version != KEPT_VERSION)
    return "a kept disk of version " + std::to_string(version) + "; this program reads versions 1 to " +
           std::to_string(KEPT_VERSION);
  if (!geometry_matches(bytes)) return "a kept disk of another geometry";
  const size_t whole = size_of_version(version);
  // A version 1 disk whose making into version 2 was cut short before its
  // header changed: the records after its end do not count yet.
  if (version == 1 && size == KEPT_FILE_SIZE) return marks_problem(bytes, KEPT_V1_FILE_SIZE);
  if (size < whole) return "truncated: " + std::to_string(size) + " of " + std::to_string(whole) + " bytes";
  if (size > whole) return "damaged: longer than a kept disk (" + std::to_string(whole) + " bytes)";
  return marks_problem(bytes, size);
}

uint32_t kept_file_version(const uint8_t* bytes) { return get32(bytes + VERSION_AT); }

KeptBack kept_back(const uint8_t* bytes, size_t size, int k) {
  // The size alone is not enough: a version 1 file already extended to full length has bytes here
  // that do not count yet. The index k is not checked.
  if (size < KEPT_FILE_SIZE || kept_file_version(bytes) < 2) return KeptBack::not_yet;
  return static_cast<KeptBack>(bytes[KEPT_BACK_OFFSET + static_cast<size_t>(k)]);
}

std::string kept_origin(const uint8_t* bytes, size_t size) {
  if (size < KEPT_FILE_SIZE || kept_file_version(bytes) < 2) return "";
  const uint8_t* origin = bytes + KEPT_ORIGIN_OFFSET;
  // Without a zero byte, find returns the end of the field, so the string never runs past 4096
  // bytes.
  return std::string(origin, std::find(origin, origin + KEPT_ORIGIN_SIZE, 0));
}

bool kept_file_blank(const uint8_t* bytes, size_t size) {
  const bool headed = size >= static_cast<size_t>(KEPT_MAGIC_SIZE) && std::memcmp(bytes, KEPT_MAGIC, KEPT_MAGIC_SIZE) == 0;
  if (headed && size >= static_cast<size_t>(VERSION_AT + 4) && get32(bytes + VERSION_AT) == 0) return true;  // still being made
  // A matching header is skipped because its own numbers are not zero; without the magic the scan
  // starts at byte 0. A finished disk is not blank even with no files on it, since its system
  // sectors carry the mark 0x01.
  const size_t from = headed ? std::min(size, static_cast<size_t>(KEPT_HEADER_SIZE)) : 0;
  return std::all_of(bytes + from, bytes + size, [](uint8_t b) { return b == 0; });
}

bool load_kept_file(const uint8_t* bytes) {
  // Formatting keeps the block source already in use; the host's serves when none is set.
  BlockMemory* memory = disk_image.memory ? disk_image.memory : &host_block_memory();
  init_disk_image(*memory);
  for (int s = 0; s < SYSTEM_SECTORS; ++s)
    std::copy_n(bytes + kept_record_offset(s), SECTOR_SIZE, disk_image.system_area.data() + SECTOR_SIZE * s);
  for (int s = SYSTEM_SECTORS; s < SECTOR_COUNT; ++s) {
    const uint8_t* record = bytes + kept_record_offset(s);
    if (record[SECTOR_SIZE] != KEPT_HOLDS_DATA) continue;
    std::unique_ptr<Block> block = allocate_block();
    // Sectors before this one are already loaded by now, so after false the image holds part of
    // the disk.
    if (!block) return false;
    std::copy_n(record, SECTOR_SIZE, block->data());
    // Sector 44 is the first data sector and becomes cluster 2. Putting the block in also marks it
    // as holding data.
    put_cluster_data(s - SYSTEM_SECTORS + FIRST_CLUSTER, std::move(block));
  }
  return true;
}
