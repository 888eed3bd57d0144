#include "serve/service_loop.h"

#include <algorithm>

#include "disk/disk_image.h"

namespace {

class NoKeeper : public DiskKeeper {
 public:
  void store_sector(uint16_t) override {}
  bool flush_pending() const override { return false; }
  void flush() override {}
};

enum class Step { next, halt, out_of_memory };

// A handheld at another line speed sends bytes that are no command; they are
// ignored as always, but once per such run the console says why nothing works.
constexpr int STRAY_RUN = 16;
constexpr const char* STRAY_NOTE =
    "\nBytes that are no request are arriving: is the line speed the handheld's?"
    " Check it with stty (on Windows: mode).\n";

Step step_of(LinkRead read) {
  return read == LinkRead::halted ? Step::halt : Step::next;
}

// Waits for a command byte, polling the keyboard while the link is idle.
// Writes still to be flushed bound the wait; if the link is still idle after
// it, they are flushed. False when the keyboard asked for a halt instead.
bool wait_for_command(LinkPort& link, Keyboard& keyboard, DiskKeeper& keeper) {
  while (!link.link_ready()) {
    if (keyboard.halt_key_poll()) return false;
    if (!keeper.flush_pending()) {
      link.wait_for_input();
      continue;
    }
    link.wait_for_input(IDLE_FLUSH_MS);
    if (!link.link_ready()) keeper.flush();
  }
  return true;
}

uint16_t sector_number(const uint8_t bytes[2]) {
  return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

Step serve_read(LinkPort& link) {
  uint8_t number[2];
  if (LinkRead r = link.link_read(number, 2); r != LinkRead::complete) return step_of(r);
  if (!read_sector(sector_number(number))) return Step::out_of_memory;
  if (link.link_write(transfer_buffer.data(), READ_REPLY_SIZE) == LinkWrite::halted) return Step::halt;
  return Step::next;
}

// The sector number and the packet are one read: both belong to this request.
Step serve_write(LinkPort& link, DiskKeeper& keeper) {
  uint8_t request[2 + WRITE_PACKET_SIZE];
  if (LinkRead r = link.link_read(request, sizeof request); r != LinkRead::complete) return step_of(r);
  std::copy_n(request + 2, WRITE_PACKET_SIZE, transfer_buffer.data());
  if (transfer_buffer[WRITE_PACKET_SIZE - 1] != WRITE_MARK) return Step::next;
  const uint16_t sector = sector_number(request);
  if (!write_sector(sector)) return Step::out_of_memory;
  if (sector < SECTOR_COUNT) keeper.store_sector(sector);
  if (link.link_putc(WRITE_ACK) == LinkWrite::halted) return Step::halt;
  return Step::next;
}

}  // namespace

DiskKeeper& DiskKeeper::none() {
  static NoKeeper keeper;
  return keeper;
}

LoopEnd service_loop(LinkPort& link, Keyboard& keyboard, Console& console, DiskKeeper& keeper) {
  console.print("\nHedra server started.\n");
  int stray = 0;  // command bytes in a row that were no command
  for (;;) {
    console.print("\rO");
    if (!wait_for_command(link, keyboard, keeper)) return LoopEnd::halt;
    uint8_t command;
    if (LinkRead r = link.link_getc(command); r != LinkRead::complete) {
      if (r == LinkRead::halted) return LoopEnd::halt;
      continue;
    }
    Step step = Step::next;
    if (command == HALT_COMMAND) return LoopEnd::halt;
    if (command == WRITE_COMMAND) {
      stray = 0;
      console.print("\rW");
      step = serve_write(link, keeper);
    } else if (command == READ_COMMAND) {
      stray = 0;
      console.print("\rR");
      step = serve_read(link);
    } else if (++stray == STRAY_RUN) {
      console.print(STRAY_NOTE);
    }
    if (step == Step::halt) return LoopEnd::halt;
    if (step == Step::out_of_memory) return LoopEnd::out_of_memory;
  }
}
