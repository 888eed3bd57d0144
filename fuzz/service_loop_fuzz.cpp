// Feeds the service loop an arbitrary byte stream on an in-memory link and
// checks every reply byte, the console indicators, how far the stream was
// read, how the loop ended and the final disk against a model of the
// protocol written here from its rules alone: a plain 1024 x 128 array, the
// 129th-byte rule, the 'W' mark, ignored bytes, 'D', and sector numbers
// above 1023 reading as zeros and storing nothing. A keeper stand-in checks
// that the kept copy follows the disk: each accepted 'W' is kept before its
// acknowledgement goes out, and at the end the copy matches the disk.
//
// Input layout:
//   byte 0         memory: below 0x40 the disk gets that many data blocks and
//                  is then refused memory; otherwise no limit
//   byte 1         number of keys typed (low three bits)
//   3 bytes a key  link offset (16-bit, low byte first) at which the key is
//                  typed, while the link pauses there; then the key
//   the rest       the link stream
// Once the stream and the keys are used up the keyboard asks for a halt, so
// every run ends.
#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "disk/disk_image.h"
#include "disk/kept_disk_file.h"
#include "fakes.h"
#include "serve/service_loop.h"

namespace {

constexpr int UNLIMITED = -1;

struct Key {
  size_t offset;
  uint8_t key;
};

struct Scenario {
  int block_limit = UNLIMITED;
  std::vector<Key> keys;  // in the order typed
  std::vector<uint8_t> stream;
};

Scenario parse(const uint8_t* data, size_t size) {
  Scenario s;
  size_t i = 0;
  if (i < size && data[i] < 0x40) s.block_limit = data[i];
  ++i;
  const int key_count = i < size ? data[i] & 7 : 0;
  ++i;
  for (int k = 0; k < key_count && i + 3 <= size; ++k, i += 3) {
    s.keys.push_back({static_cast<size_t>(data[i] | data[i + 1] << 8), data[i + 2]});
  }
  if (i < size) s.stream.assign(data + i, data + size);
  for (Key& key : s.keys) key.offset = std::min(key.offset, s.stream.size());
  std::stable_sort(s.keys.begin(), s.keys.end(), [](const Key& a, const Key& b) { return a.offset < b.offset; });
  return s;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "service_loop_fuzz: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// ---- The stand-ins the loop runs against ----------------------------------

// The stream, the keys and how far each has been read, shared by the link
// and the keyboard: the link is idle while a key typed at or before the
// current offset is still unread.
struct Script {
  const Scenario& scenario;
  size_t pos = 0;
  size_t next_key = 0;
  int polls = 0;
  bool key_waiting() const {
    return next_key < scenario.keys.size() && scenario.keys[next_key].offset <= pos;
  }
};

// The kept copy, record by record; `awaiting_ack` from a store until the
// link sends the acknowledgement that must follow it.
struct KeptCopy : DiskKeeper {
  std::array<KeptRecord, SECTOR_COUNT> records;
  bool awaiting_ack = false;
  bool pending = false;
  KeptCopy() {
    for (int s = 0; s < SECTOR_COUNT; ++s) records[s] = kept_record(s);
  }
  void store_sector(uint16_t sector) override {
    check(sector < SECTOR_COUNT, "kept a sector outside the disk");
    check(!awaiting_ack, "kept twice before one acknowledgement");
    records[sector] = kept_record(sector);
    awaiting_ack = pending = true;
  }
  bool flush_pending() const override { return pending; }
  void flush() override {
    check(pending, "flushed with nothing to flush");
    pending = false;
  }
};

class ScriptedLink : public LinkPort {
 public:
  ScriptedLink(Script& script, KeptCopy& kept) : script_(script), kept_(kept) {}
  bool link_ready() override { return script_.pos < script_.scenario.stream.size() && !script_.key_waiting(); }
  void wait_for_input(int) override {}
  // A request cut off by the end of the stream is a dropped link.
  LinkRead link_read(uint8_t* dst, size_t n) override {
    const std::vector<uint8_t>& stream = script_.scenario.stream;
    if (stream.size() - script_.pos < n) {
      script_.pos = stream.size();
      return LinkRead::lost;
    }
    std::copy_n(stream.begin() + static_cast<long>(script_.pos), n, dst);
    script_.pos += n;
    return LinkRead::complete;
  }
  LinkWrite link_write(const uint8_t* src, size_t n) override {
    if (kept_.awaiting_ack) check(n == 1 && src[0] == 0x00, "the acknowledgement follows the store");
    kept_.awaiting_ack = false;
    sent.insert(sent.end(), src, src + n);
    return LinkWrite::sent;
  }
  std::string line_brief() override { return "9600 baud 8N1"; }
  std::vector<uint8_t> sent;

 private:
  Script& script_;
  KeptCopy& kept_;
};

class ScriptedKeyboard : public Keyboard {
 public:
  explicit ScriptedKeyboard(Script& script) : script_(script) {}
  bool halt_key_poll() override {
    // Each poll either takes a key or ends the run, so more polls than keys
    // plus one means the loop spins.
    check(++script_.polls <= static_cast<int>(script_.scenario.keys.size()) + 1, "keyboard polled in a loop");
    if (script_.key_waiting()) return script_.scenario.keys[script_.next_key++].key == HALT_KEY;
    return true;  // nothing left to come: the operator halts
  }

 private:
  Script& script_;
};

// Gives out `limit` zeroed blocks, then refuses.
class LimitedMemory : public BlockMemory {
 public:
  explicit LimitedMemory(int limit) : left_(limit) {}
  std::unique_ptr<Block> get_block() override {
    if (left_ == 0) return nullptr;
    if (left_ > 0) --left_;
    return std::make_unique<Block>();
  }

 private:
  int left_;
};

// ---- The model ------------------------------------------------------------

struct Outcome {
  std::array<std::array<uint8_t, 128>, 1024> disk{};
  uint8_t trailer = 0;  // 129th byte of the latest 'W' packet
  uint8_t mark = 0;     // 130th byte of the latest 'W' packet
  int blocks = 0;
  std::vector<uint8_t> replies;
  std::string console;
  size_t consumed = 0;
  LoopEnd end = LoopEnd::halt;
};

class Model {
 public:
  explicit Model(const Scenario& s) : s_(s) { out_.disk[0][0] = 0xF0; }

  const Outcome& run() {
    out_.console = "\nHedra server started.\n";
    for (;;) {
      out_.console += "\rO";
      if (halted_at_idle()) break;
      const uint8_t command = s_.stream[pos_++];
      if (command == 'D') break;
      // 16 command bytes in a row that are no command: one note per run.
      stray_ = command == 'R' || command == 'W' ? 0 : stray_ + 1;
      if (stray_ == 16) {
        out_.console +=
            "\nBytes that are no request are arriving: is the line speed the handheld's?"
            " The link is at 9600 baud 8N1; check it with stty (on Windows: mode).\n";
      }
      if (command == 'R' && !read_request()) break;
      if (command == 'W' && !write_request()) break;
    }
    out_.consumed = pos_;
    return out_;
  }

  // The data sectors that got a block.
  const std::bitset<1024>& has_block() const { return has_block_; }

 private:
  // While the link is idle the keys typed so far are read one at a time.
  bool halted_at_idle() {
    while (key_ < s_.keys.size() && s_.keys[key_].offset <= pos_) {
      if (s_.keys[key_++].key == 0x04) return true;
    }
    return pos_ >= s_.stream.size();
  }

  size_t left() const { return s_.stream.size() - pos_; }

  // False when the request ends the loop (no memory for the sector).
  bool read_request() {
    out_.console += "\rR";
    if (left() < 2) return dropped();
    const unsigned sector = take_sector();
    if (!touch(sector)) return out_of_memory();
    for (int i = 0; i < 128; ++i) out_.replies.push_back(sector < 1024 ? out_.disk[sector][i] : 0);
    out_.replies.push_back(out_.trailer);
    return true;
  }

  bool write_request() {
    out_.console += "\rW";
    if (left() < 2) return dropped();
    const unsigned sector = take_sector();
    if (left() < 130) return dropped();
    const uint8_t* packet = s_.stream.data() + pos_;
    pos_ += 130;
    out_.trailer = packet[128];
    out_.mark = packet[129];
    if (out_.mark != 0xFF) return true;
    if (!touch(sector)) return out_of_memory();
    if (sector < 1024) std::copy_n(packet, 128, out_.disk[sector].begin());
    out_.replies.push_back(0x00);
    return true;
  }

  unsigned take_sector() {
    const unsigned sector = s_.stream[pos_] | s_.stream[pos_ + 1] << 8;
    pos_ += 2;
    return sector;
  }

  // The request is abandoned with the rest of the stream; the loop goes on.
  bool dropped() {
    pos_ = s_.stream.size();
    return true;
  }

  bool out_of_memory() {
    out_.end = LoopEnd::out_of_memory;
    return false;
  }

  // A data sector gets its block on first use; false when memory is refused.
  bool touch(unsigned sector) {
    if (sector < 44 || sector >= 1024 || has_block_[sector]) return true;
    if (out_.blocks == s_.block_limit) return false;
    has_block_.set(sector);
    ++out_.blocks;
    return true;
  }

  const Scenario& s_;
  Outcome out_;
  size_t pos_ = 0;
  size_t key_ = 0;
  int stray_ = 0;  // command bytes in a row that were no command
  std::bitset<1024> has_block_;
};

// ---- The comparison -------------------------------------------------------

// Every sector is read back through read_sector. Memory is refused now, so a
// data sector that has no block yet fails to read: that must be exactly the
// sectors the model never touched, which still hold zeros.
void check_disk(const Outcome& expected, const std::bitset<1024>& has_block) {
  check(blocks_in_use() == expected.blocks, "data blocks obtained");
  check(transfer_buffer[128] == expected.trailer, "transfer buffer position 128");
  check(transfer_buffer[129] == expected.mark, "transfer buffer position 129");
  LimitedMemory none(0);
  disk_image.memory = &none;
  static const std::array<uint8_t, 128> ZEROS{};
  for (int sector = 0; sector < 1024; ++sector) {
    const bool untouched = sector >= 44 && !has_block[sector];
    if (untouched) {
      check(!read_sector(static_cast<uint16_t>(sector)), "a data sector got a block it was never asked for");
      check(expected.disk[sector] == ZEROS, "model: untouched sector not zero");
      continue;
    }
    check(read_sector(static_cast<uint16_t>(sector)), "read back");
    check(std::equal(expected.disk[sector].begin(), expected.disk[sector].end(), transfer_buffer.begin()),
          "sector contents");
  }
  disk_image.memory = &host_block_memory();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Scenario scenario = parse(data, size);
  Model model(scenario);
  const Outcome& expected = model.run();

  LimitedMemory memory(scenario.block_limit);
  init_disk_image(memory);
  Script script{scenario};
  KeptCopy kept;
  ScriptedLink link(script, kept);
  ScriptedKeyboard keyboard(script);
  FakeConsole console;
  const LoopEnd end = service_loop(link, keyboard, console, kept);

  check(end == expected.end, "how the loop ended");
  check(link.sent == expected.replies, "reply bytes");
  check(console.out == expected.console, "console indicators");
  check(script.pos == expected.consumed, "link bytes read");
  check(!kept.awaiting_ack, "a kept sector was never acknowledged");
  for (int s = 0; s < SECTOR_COUNT; ++s) check(kept.records[s] == kept_record(s), "the kept copy follows the disk");
  check_disk(expected, model.has_block());
  init_disk_image(host_block_memory());  // frees the blocks for the next run
  return 0;
}
