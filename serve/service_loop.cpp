#include "serve/service_loop.h"

#include <algorithm>

#include "disk/disk_image.h"
#include "host/trace.h"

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
// The trace's lines wait for such an idle spell too.
bool wait_for_command(LinkPort& link, Keyboard& keyboard, DiskKeeper& keeper) {
  while (!link.link_ready()) {
    if (keyboard.halt_key_poll()) return false;
    trace().flush_if_due();
    if (!keeper.flush_pending() && !trace().pending()) {
      link.wait_for_input();
      continue;
    }
    link.wait_for_input(IDLE_FLUSH_MS);
    if (link.link_ready()) break;
    if (keeper.flush_pending()) keeper.flush();
    trace().flush();
  }
  return true;
}

// A halt that came from the keyboard or a halt signal.
LoopEnd operator_halt(Keyboard& keyboard) {
  trace().note(keyboard.halt_signalled() ? "halt signal" : "Ctrl-D");
  return LoopEnd::halt;
}

uint16_t sector_number(const uint8_t bytes[2]) {
  return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

Step serve_read(LinkPort& link) {
  uint8_t number[2];
  if (LinkRead r = link.link_read(number, 2); r != LinkRead::complete) return step_of(r);
  const uint16_t sector = sector_number(number);
  if (!read_sector(sector)) return Step::out_of_memory;
  const bool sent = link.link_write(transfer_buffer.data(), READ_REPLY_SIZE) == LinkWrite::sent;
  trace().read(sector, sent);
  return sent ? Step::next : Step::halt;
}

Trace::Write write_outcome(uint16_t sector, uint8_t mark) {
  if (mark != WRITE_MARK) return Trace::Write::refused;
  return sector < SECTOR_COUNT ? Trace::Write::stored : Trace::Write::out_of_range;
}

// The sector number and the packet are one read: both belong to this request.
Step serve_write(LinkPort& link, DiskKeeper& keeper) {
  uint8_t request[2 + WRITE_PACKET_SIZE];
  if (LinkRead r = link.link_read(request, sizeof request); r != LinkRead::complete) return step_of(r);
  std::copy_n(request + 2, WRITE_PACKET_SIZE, transfer_buffer.data());
  const uint16_t sector = sector_number(request);
  const uint8_t mark = transfer_buffer[WRITE_PACKET_SIZE - 1];
  const Trace::Write outcome = write_outcome(sector, mark);
  trace().write(sector, outcome, mark);
  if (outcome == Trace::Write::refused) return Step::next;
  if (!write_sector(sector)) return Step::out_of_memory;
  if (outcome == Trace::Write::stored) keeper.store_sector(sector);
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
    if (!wait_for_command(link, keyboard, keeper)) return operator_halt(keyboard);
    uint8_t command;
    if (LinkRead r = link.link_getc(command); r != LinkRead::complete) {
      if (r == LinkRead::halted) return operator_halt(keyboard);
      continue;
    }
    Step step = Step::next;
    if (command == HALT_COMMAND) {
      trace().note("D");
      return LoopEnd::halt;
    }
    if (command == WRITE_COMMAND) {
      stray = 0;
      console.print("\rW");
      step = serve_write(link, keeper);
    } else if (command == READ_COMMAND) {
      stray = 0;
      console.print("\rR");
      step = serve_read(link);
    } else {
      trace().stray(command);
      if (++stray == STRAY_RUN) console.print(STRAY_NOTE);
    }
    if (step == Step::halt) return operator_halt(keyboard);
    if (step == Step::out_of_memory) return LoopEnd::out_of_memory;
  }
}
