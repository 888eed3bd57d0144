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
// ignored as always, but once per such run the console says why nothing
// works, naming the link's speed and format where it has them.
constexpr int STRAY_RUN = 16;
constexpr const char* STRAY_NOTE = "\nBytes that are no request are arriving: is the line speed the handheld's?";

std::string stray_note(LinkPort& link) {
  const std::string line = link.line_brief();
  if (line.empty()) return std::string(STRAY_NOTE) + " Check it with stty (on Windows: mode).\n";
  return std::string(STRAY_NOTE) + " The link is at " + line + "; check it with stty (on Windows: mode).\n";
}

// The run of bytes that are no request, and whether the link's error counts
// are still worth a look at an idle moment: only while such bytes came last,
// so that an idle link with none has no timer, and no request costs a look.
class StrayRun {
 public:
  void request() {
    count_ = 0;
    look_ = false;
  }
  void stray(LinkPort& link, Console& console) {
    if (++count_ == 1) look_ = true;
    if (count_ != STRAY_RUN) return;
    console.print(stray_note(link));
    look_ = link.look_for_line_errors();
  }
  bool looking() const { return look_; }
  void look(LinkPort& link) { look_ = link.look_for_line_errors(); }

 private:
  int count_ = 0;  // command bytes in a row that were no command
  bool look_ = false;
};

Step step_of(LinkRead read) {
  return read == LinkRead::halted ? Step::halt : Step::next;
}

// Waits for a command byte, polling the keyboard while the link is idle.
// Writes still to be flushed bound the wait; if the link is still idle after
// it, they are flushed. False when the keyboard asked for a halt instead.
// The trace's lines wait for such an idle spell too, and so does a look at
// the link's error counts after bytes that are no request.
bool wait_for_command(LinkPort& link, Keyboard& keyboard, DiskKeeper& keeper, StrayRun& strays) {
  while (!link.link_ready()) {
    if (keyboard.halt_key_poll()) return false;
    trace().flush_if_due();
    const bool flush = keeper.flush_pending() || trace().pending();
    if (!flush && !strays.looking()) {
      link.wait_for_input();
      continue;
    }
    link.wait_for_input(flush ? IDLE_FLUSH_MS : ERROR_LOOK_MS);
    if (link.link_ready()) break;
    if (!flush) {
      strays.look(link);
      continue;
    }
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
  StrayRun strays;
  for (;;) {
    console.print("\rO");
    if (!wait_for_command(link, keyboard, keeper, strays)) return operator_halt(keyboard);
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
      strays.request();
      console.print("\rW");
      step = serve_write(link, keeper);
    } else if (command == READ_COMMAND) {
      strays.request();
      console.print("\rR");
      step = serve_read(link);
    } else {
      trace().stray(command);
      strays.stray(link, console);
    }
    if (step == Step::halt) return operator_halt(keyboard);
    if (step == Step::out_of_memory) return LoopEnd::out_of_memory;
  }
}
