/*
 * Runs service_loop from its first message to its end against a scripted link, keyboard and
 * console, and compares the bytes sent, the console's text and the order of events with exact
 * expectations. The input is queued on the link beforehand. Once it is used up the loop turns to
 * the keyboard, whose script running out counts as a halt, so a test without 'D' still ends. Tests
 * about order give the link and the console or keeper one shared Transcript, where replies,
 * indicators, waits and flushes line up. The disk image is global, so each test calls
 * init_disk_image() before the loop, or one test's writes would show in another's reads.
 */
#include "serve/service_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "disk/disk_image.h"
#include "fake_link.h"
#include "fake_trace.h"
#include "fakes.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes read_request(uint8_t lo, uint8_t hi) { return {'R', lo, hi}; }

// Builds a whole 'W' request of 133 bytes: command, two sector bytes, 128 data bytes, `byte131`
// and `mark`. The data counts up from `fill`, so a shifted or shortened copy shows. `byte131` sits
// at index 131 of the request and lands in transfer_buffer[128], which the next read sends as its
// last byte.
Bytes write_request(uint8_t lo, uint8_t hi, uint8_t fill, uint8_t byte131, uint8_t mark) {
  Bytes out = {'W', lo, hi};
  for (int i = 0; i < SECTOR_SIZE; ++i) out.push_back(static_cast<uint8_t>(fill + i));
  out.push_back(byte131);
  out.push_back(mark);
  return out;
}

// The same counting pattern as the data of write_request, so that a sector read back can be
// compared with the fill it was written with; the two must change together.
Bytes sector_bytes(uint8_t fill) {
  Bytes out;
  for (int i = 0; i < SECTOR_SIZE; ++i) out.push_back(static_cast<uint8_t>(fill + i));
  return out;
}

Bytes zeros(size_t n) { return Bytes(n, 0); }

struct LoopCase {
  const char* name;
  Bytes input;
  Bytes expected;  // every byte the server sends, in order
};

// GoogleTest finds this by argument-dependent lookup and names a failing case by it, instead of
// dumping the struct's bytes.
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class ServiceLoopTable : public testing::TestWithParam<LoopCase> {};

// No case here ends in 'D': the halt comes from the keyboard after the last input byte. The count
// of consumed bytes catches a loop that takes too few bytes for a request and falls out of step,
// even where the replies happen to match.
TEST_P(ServiceLoopTable, RepliesExactly) {
  init_disk_image();
  FakeLink link(GetParam().input);
  FakeKeyboard keyboard;
  FakeConsole console;
  EXPECT_EQ(service_loop(link, keyboard, console), LoopEnd::halt);
  EXPECT_EQ(link.sent, GetParam().expected);
  EXPECT_EQ(link.consumed(), GetParam().input.size()) << "every request byte is consumed";
}

Bytes fresh_fat_sector() {
  Bytes s = zeros(SECTOR_SIZE);
  s[0] = 0xF0;
  return s;
}

// Two groups of cases need care. A refused write (mark 0xFE) still copies its packet to
// transfer_buffer before the mark is judged, so the following read of sector 44 sends 128 zeros
// and then the leftover 0x5A. Out of range starts at 0x0400 = 1024. The last case writes to 0xFFFF
// and reads 0x03FF and 0x07FF, the sectors it would hit if the number were cut to 10 or 11 bits.
INSTANTIATE_TEST_SUITE_P(
    Requests, ServiceLoopTable,
    testing::Values(
        LoopCase{"fresh_fat_sector", read_request(0, 0), cat({fresh_fat_sector(), {0}})},
        LoopCase{"data_sector_44_reads_zero", read_request(0x2C, 0), zeros(129)},
        LoopCase{"write_then_read_256",
                 cat({write_request(0x00, 0x01, 7, 0x5A, 0xFF), read_request(0x00, 0x01)}),
                 cat({{0x00}, sector_bytes(7), {0x5A}})},
        LoopCase{"refused_write_stores_nothing_but_sets_byte_129",
                 cat({write_request(0x2C, 0, 7, 0x5A, 0xFE), read_request(0x2C, 0)}),
                 cat({zeros(128), {0x5A}})},
        LoopCase{"refused_write_then_next_command_in_step",
                 cat({write_request(12, 0, 1, 0, 0x00), write_request(12, 0, 3, 0x11, 0xFF),
                      read_request(12, 0)}),
                 cat({{0x00}, sector_bytes(3), {0x11}})},
        LoopCase{"system_sector_43_boundary",
                 cat({write_request(43, 0, 9, 0, 0xFF), read_request(42, 0), read_request(43, 0),
                      read_request(44, 0)}),
                 cat({{0x00}, zeros(129), sector_bytes(9), {0}, zeros(129)})},
        LoopCase{"lower_case_and_zero_ignored", Bytes{'r', 'w', 'd', 0x00, 0xFF}, Bytes{}},
        LoopCase{"out_of_range_read_is_zero", cat({write_request(1, 0, 5, 0x77, 0xFF),
                                                   read_request(0x00, 0x04), read_request(0xFF, 0xFF)}),
                 cat({{0x00}, zeros(128), {0x77}, zeros(128), {0x77}})},
        LoopCase{"out_of_range_write_acked_stores_nothing",
                 cat({write_request(0xFF, 0xFF, 5, 0, 0xFF), read_request(0xFF, 0x03),
                      read_request(0xFF, 0x07)}),
                 cat({{0x00}, zeros(129), zeros(129)})}),
    [](const testing::TestParamInfo<LoopCase>& info) { return std::string(info.param.name); });

// Sectors 1024 and 65535 lie outside the disk. Comparing the whole system area and counting the
// blocks covers both places a misdirected write could land: a data sector would have needed a
// block.
TEST(ServiceLoop, OutOfRangeWriteLeavesTheWholeDiskAlone) {
  init_disk_image();
  FakeLink link(cat({write_request(0x00, 0x04, 5, 0, 0xFF), write_request(0xFF, 0xFF, 5, 0, 0xFF)}));
  FakeKeyboard keyboard;
  FakeConsole console;
  service_loop(link, keyboard, console);
  SystemArea fresh{};
  fresh[0] = 0xF0;
  EXPECT_EQ(disk_image.system_area, fresh);
  EXPECT_EQ(blocks_in_use(), 0);
}

// Link and console write into the same transcript, so each indicator is seen to come before its
// reply. The refused write shows "\rW" with no reply, and the ignored 'x' shows only as one more
// "\rO".
TEST(ServiceLoop, IndicatorsAndRepliesInOrder) {
  init_disk_image();
  Transcript t;
  FakeLink link(cat({read_request(1, 0), write_request(2, 0, 0, 0, 0xFF),
                     write_request(2, 0, 0, 0, 0x01), {'x'}, {'D'}, read_request(0, 0)}),
                &t);
  FakeKeyboard keyboard;
  TranscriptConsole console(t);
  EXPECT_EQ(service_loop(link, keyboard, console), LoopEnd::halt);
  EXPECT_EQ(t.events,
            "\nHedra server started.\n\rO"
            "\rR<129 bytes>\rO"
            "\rW<1 bytes>\rO"
            "\rW\rO"
            "\rO");
  EXPECT_FALSE(keyboard.ran_dry) << "'D' halts by itself";
  EXPECT_EQ(link.consumed(), 3u + 133 + 133 + 1 + 1) << "nothing after 'D' is read";
  EXPECT_EQ(link.writes, 2) << "each reply is one write";
}

// The two keys that do not halt each lead to another wait inside wait_for_command, not to a new
// pass of service_loop, which is why "\rO" is printed once. The third poll meets HALT_KEY and
// leaves 'y' unread.
TEST(ServiceLoop, HaltKeyWhileIdleAfterOtherKeysAreDiscarded) {
  init_disk_image();
  FakeLink link({});
  FakeKeyboard keyboard({'x', 0x03, HALT_KEY, 'y'});
  FakeConsole console;
  EXPECT_EQ(service_loop(link, keyboard, console), LoopEnd::halt);
  EXPECT_FALSE(keyboard.ran_dry);
  EXPECT_EQ(keyboard.polls, 3) << "one key per pass; Ctrl-C read as a key is ignored";
  EXPECT_EQ(keyboard.keys_left(), 1u);
  EXPECT_EQ(console.out, "\nHedra server started.\n\rO");
}

// The halt key is there from the start. It would end the loop before the first reply if
// wait_for_command polled the keyboard before asking link_ready().
TEST(ServiceLoop, WaitingLinkBytesKeepTheKeyboardUnpolled) {
  init_disk_image();
  FakeLink link(cat({read_request(0, 0), read_request(1, 0)}));
  FakeKeyboard keyboard({HALT_KEY});
  FakeConsole console;
  EXPECT_EQ(service_loop(link, keyboard, console), LoopEnd::halt);
  EXPECT_EQ(link.sent.size(), 2u * READ_REPLY_SIZE) << "both reads are served before the halt key";
  EXPECT_EQ(keyboard.polls, 1);
}

// The note is printed when the count is exactly 16, so 40 bytes still give one. A request sets the
// count back to 0: 15 + 15 bytes around a read never reach 16. A refused write does the same,
// since the run is reset before serve_write looks at the mark.
TEST(ServiceLoop, RunOfStrayBytesIsReportedOncePerRun) {
  const std::string note = "\nBytes that are no request are arriving";
  struct Case {
    const char* name;
    Bytes input;
    int notes;
  };
  Bytes fifteen(15, 0x3F), sixteen(16, 0x3F), forty(40, 0xC3);
  const Case cases[] = {
      {"15 stray bytes say nothing", fifteen, 0},
      {"16 say it once", sixteen, 1},
      {"40 say it once", forty, 1},
      {"a read between two runs starts a new one", cat({sixteen, read_request(0, 0), sixteen}), 2},
      {"a read breaks a run of 30", cat({fifteen, read_request(0, 0), fifteen}), 0},
      {"a refused write is a request", cat({fifteen, write_request(1, 0, 0, 0, 0), fifteen}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    init_disk_image();
    FakeLink link(c.input);
    FakeKeyboard keyboard;
    FakeConsole console;
    EXPECT_EQ(service_loop(link, keyboard, console), LoopEnd::halt);
    int found = 0;
    for (size_t at = console.out.find(note); at != std::string::npos; at = console.out.find(note, at + 1)) ++found;
    EXPECT_EQ(found, c.notes) << console.out;
    EXPECT_EQ(link.consumed(), c.input.size()) << "the stray bytes are still read and ignored";
  }
}

TEST(ServiceLoop, StrayNoteNamesTheLineSpeedAndKeepsTheIndicator) {
  init_disk_image();
  FakeLink link(cat({Bytes(16, 'x'), read_request(0, 0)}));
  FakeKeyboard keyboard;
  FakeConsole console;
  service_loop(link, keyboard, console);
  // One "\rO" for each of the first 15 stray bytes; the sixteenth's is followed by the note. The
  // note ends its own line, so the next "\rO" does not overwrite it.
  std::string o15;
  for (int i = 0; i < 15; ++i) o15 += "\rO";
  EXPECT_EQ(console.out,
            "\nHedra server started.\n" + o15 +
                "\rO\nBytes that are no request are arriving: is the line speed the handheld's?"
                " Check it with stty (on Windows: mode).\n\rO\rR\rO");
  EXPECT_EQ(link.sent.size(), size_t{READ_REPLY_SIZE}) << "service goes on";
}

// The link's speed and format in the note; its error counts looked at when
// the note is said and after each idle second while bytes that are no request
// came last: never per request, and no timer on an idle link otherwise.
TEST(ServiceLoop, StrayBytesNameTheLinesFormatAndHaveItsErrorsLookedAtWhenIdle) {
  const Bytes sixteen(16, 'x');
  struct Case {
    const char* name;
    Bytes input;
    // How long the link's looks go on being worthwhile: with 1, the first look already answers
    // that there is nothing more to learn, and the next wait has no timeout.
    int looks_worth;
    std::string events;  // replies, waits and looks
  } cases[] = {
      {"no stray bytes: no timer", read_request(0, 0), 5, "<129 bytes><wait -1><wait -1>"},
      {"a few: a look each idle second", Bytes(3, 'x'), 5, "<wait 1000><look><wait 1000><look>"},
      {"until nothing more is to be learned", Bytes(3, 'x'), 1, "<wait 1000><look><wait -1>"},
      {"the note looks at once", sixteen, 1, "<look><wait -1><wait -1>"},
      {"a request ends the looks", cat({Bytes(3, 'x'), read_request(0, 0)}), 5, "<129 bytes><wait -1><wait -1>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    init_disk_image();
    Transcript transcript;
    FakeLink link(c.input, &transcript);
    link.brief = "9600 baud 8N1";
    link.looks_worth = c.looks_worth;
    // Two keys that do not halt give exactly two idle waits; the third poll halts. For three stray
    // bytes and looks that stay worthwhile this makes wait 1000, look, wait 1000, look.
    FakeKeyboard keyboard({'a', 'a'});
    FakeConsole console;
    EXPECT_EQ(service_loop(link, keyboard, console), LoopEnd::halt);
    EXPECT_EQ(transcript.events, c.events);
    if (c.input == sixteen) {
      EXPECT_NE(console.out.find("\nBytes that are no request are arriving: is the line speed the handheld's? The link "
                                 "is at 9600 baud 8N1; check it with stty (on Windows: mode).\n"),
                std::string::npos)
          << console.out;
    }
  }
}

// Memory that never has a block to give, so the first use of a data sector fails while the system
// area still works.
class RefusingMemory : public BlockMemory {
 public:
  std::unique_ptr<Block> get_block() override { return nullptr; }
};

// Sector 3 is in the system area and needs no block; 44 and 1023 are data sectors and do. The
// write fails in write_sector, before the acknowledgement is sent, and the final read would add
// another 129 bytes if the loop went on.
TEST(ServiceLoop, RefusedBlockEndsWithoutReply) {
  for (const Bytes& request : {read_request(44, 0), write_request(0xFF, 0x03, 0, 0, 0xFF)}) {
    RefusingMemory memory;
    init_disk_image(memory);
    FakeLink link(cat({read_request(3, 0), request, read_request(0, 0)}));
    FakeKeyboard keyboard;
    FakeConsole console;
    EXPECT_EQ(service_loop(link, keyboard, console), LoopEnd::out_of_memory);
    EXPECT_EQ(link.sent.size(), size_t{READ_REPLY_SIZE}) << "only the system sector was answered";
  }
}

// The request is cut to 50 bytes: the command and 49 of the 132 that serve_write asks for in one
// read. An incomplete read that is no halt gives Step::next, so the loop shows "\rO" again, and
// the halt then comes from the keyboard.
TEST(ServiceLoop, RequestCutOffByALostLinkIsAbandoned) {
  init_disk_image();
  Bytes partial = write_request(12, 0, 0, 0, 0xFF);
  partial.resize(50);
  FakeLink link(partial);
  FakeKeyboard keyboard;
  FakeConsole console;
  EXPECT_EQ(service_loop(link, keyboard, console), LoopEnd::halt);
  EXPECT_TRUE(link.sent.empty());
  EXPECT_EQ(disk_image.system_area[12 * SECTOR_SIZE], 0);
  EXPECT_EQ(console.out, "\nHedra server started.\n\rO\rW\rO");
}

// The two requests take different paths: serve_read treats anything but a sent reply as a halt,
// while serve_write tests the acknowledgement for LinkWrite::halted.
TEST(ServiceLoop, ReplyAbandonedByAHaltEndsTheLoop) {
  // The line took nothing of the reply and the operator halted meanwhile:
  // nothing after it is served, and write-back follows.
  for (const Bytes& request : {read_request(44, 0), write_request(44, 0, 0, 0, 0xFF)}) {
    init_disk_image();
    FakeLink link(cat({request, read_request(0, 0)}));
    link.halt_on_write = true;
    FakeKeyboard keyboard;
    FakeConsole console;
    EXPECT_EQ(service_loop(link, keyboard, console), LoopEnd::halt);
    EXPECT_EQ(link.writes, 1);
    EXPECT_EQ(link.consumed(), request.size()) << "the next request is left unread";
    // The halt came back through the Step of the request; operator_halt asks only what kind of
    // halt it was and polls no key.
    EXPECT_FALSE(keyboard.ran_dry);
  }
}

// Records what the loop keeps and when, in the transcript beside the replies.
class FakeKeeper : public DiskKeeper {
 public:
  explicit FakeKeeper(Transcript& transcript) : transcript_(transcript) {}
  // Runs while transfer_buffer still holds the packet just accepted. The data is copied, since the
  // next request reuses the buffer. A second write to a sector replaces its entry in `kept`, while
  // `stored` lists both.
  void store_sector(uint16_t sector) override {
    transcript_.events += "<store " + std::to_string(sector) + ">";
    stored.push_back(sector);
    kept[sector] = Bytes(transfer_buffer.begin(), transfer_buffer.begin() + SECTOR_SIZE);
    pending = true;
  }
  bool flush_pending() const override { return pending; }
  // Clearing `pending` is what lets the loop's next idle wait go without a timeout; left set, the
  // loop would flush again after each idle spell.
  void flush() override {
    transcript_.events += "<flush>";
    ++flushes;
    pending = false;
  }

  std::vector<uint16_t> stored;
  std::map<uint16_t, Bytes> kept;
  bool pending = false;
  int flushes = 0;

 private:
  Transcript& transcript_;
};

// 1023 is the last sector of the disk and 1024 the first beyond it, so only the former reaches the
// keeper, though both are acknowledged. At 'D' the kept writes are still pending: service_loop
// returns without flushing and leaves that to its caller.
TEST(ServiceLoopKeeper, AcceptedWriteIsKeptBeforeItsAcknowledgement) {
  init_disk_image();
  Transcript t;
  FakeLink link(cat({write_request(44, 0, 9, 0, 0xFF), write_request(45, 0, 9, 0, 0x01),
                     write_request(0xFF, 0x03, 7, 0, 0xFF), write_request(0x00, 0x04, 7, 0, 0xFF),
                     read_request(44, 0), read_request(60, 0), {'D'}}),
                &t);
  FakeKeyboard keyboard;
  TranscriptConsole console(t);
  FakeKeeper keeper(t);
  EXPECT_EQ(service_loop(link, keyboard, console, keeper), LoopEnd::halt);
  EXPECT_EQ(t.events,
            "\nHedra server started.\n\rO"
            "\rW<store 44><1 bytes>\rO"
            "\rW\rO"                        // refused: neither kept nor acknowledged
            "\rW<store 1023><1 bytes>\rO"
            "\rW<1 bytes>\rO"               // outside the disk: acknowledged, nothing to keep
            "\rR<129 bytes>\rO\rR<129 bytes>\rO");
  EXPECT_EQ(keeper.kept.at(44), sector_bytes(9));
  EXPECT_EQ(keeper.kept.at(1023), sector_bytes(7));
  EXPECT_EQ(keeper.flushes, 0) << "the link never went idle";
}

// Both writes share one flush. The first key leads to the bounded wait and the flush, the second
// to a wait with no timeout, and the third poll halts.
TEST(ServiceLoopKeeper, FlushedOnceTheLinkStaysIdleAfterWrites) {
  init_disk_image();
  Transcript t;
  FakeLink link(cat({write_request(12, 0, 1, 0, 0xFF), write_request(13, 0, 1, 0, 0xFF)}), &t);
  FakeKeyboard keyboard({'x', 'y'});  // two keys, then the halt
  TranscriptConsole console(t);
  FakeKeeper keeper(t);
  EXPECT_EQ(service_loop(link, keyboard, console, keeper), LoopEnd::halt);
  EXPECT_EQ(t.events,
            "\nHedra server started.\n\rO"
            "\rW<store 12><1 bytes>\rO\rW<store 13><1 bytes>\rO"
            "<wait 500><flush><wait -1>");
  EXPECT_EQ(link.wait_timeouts, (std::vector<int>{IDLE_FLUSH_MS, -1})) << "no timeout with nothing to flush";
}

TEST(ServiceLoopKeeper, NoFlushWhileTheLinkBringsMore) {
  // The wait ends with a request waiting: the writes go on, the flush waits.
  class BusyLink : public FakeLink {
   public:
    using FakeLink::FakeLink;
    // Hides the queued request until a wait has run, so that the loop first finds the link idle
    // and then busy, as if the request had arrived during the wait.
    bool link_ready() override { return released_ && FakeLink::link_ready(); }
    void wait_for_input(int timeout_ms) override {
      FakeLink::wait_for_input(timeout_ms);
      released_ = true;
    }
    bool released_ = false;
  };
  init_disk_image();
  Transcript t;
  BusyLink link(cat({write_request(12, 0, 1, 0, 0xFF)}), &t);
  FakeKeyboard keyboard({'x'});
  TranscriptConsole console(t);
  FakeKeeper keeper(t);
  // Set by hand, because no write has been served when the loop first waits; without it that wait
  // would have no timeout and no flush would be at stake. The second link_ready() then leaves
  // wait_for_command ahead of the flush. After the write, the keyboard halts before another wait.
  keeper.pending = true;
  EXPECT_EQ(service_loop(link, keyboard, console, keeper), LoopEnd::halt);
  EXPECT_EQ(t.events, "\nHedra server started.\n\rO<wait 500>\rW<store 12><1 bytes>\rO");
  EXPECT_EQ(keeper.flushes, 0);
}

}  // namespace

// The trace of the loop: one line per request, halt or run of bytes that are
// no request, held while requests keep coming.
TEST(ServiceLoopTrace, OneLinePerEvent) {
  init_disk_image();
  TraceRecorder recorder;
  // Sector bytes 0 and 4 make 4 * 256 = 1024. The bytes 'x' and 'y' share one line, as 78 79,
  // placed before the read that ends their run. The leading 0 of each line is the recorder's
  // clock, which does not move here.
  FakeLink link(cat({read_request(44, 0), write_request(45, 0, 1, 0, 0xFF), write_request(46, 0, 1, 0, 0xFE),
                     write_request(0, 4, 1, 0, 0xFF), {'x', 'y'}, read_request(0, 0), {'D'}}));
  FakeKeyboard keyboard;
  FakeConsole console;
  EXPECT_EQ(service_loop(link, keyboard, console), LoopEnd::halt);
  // With input waiting, wait_for_command returns without entering its loop, so the trace's flush
  // is never reached; 'D' then ends the service directly.
  EXPECT_TRUE(recorder.record.appends.empty()) << "nothing written while the link is busy";
  EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"0 R 44 129", "0 W 45 stored",
                                                        "0 W 46 refused (last byte 0xFE)", "0 W 1024 out of range",
                                                        "0 no request: 2 bytes: 78 79", "0 R 0 129", "0 D"}));
}

// Halts at the first poll and says that a signal was the cause, which makes operator_halt note
// "halt signal" instead of "Ctrl-D".
class SignalKeyboard : public Keyboard {
 public:
  bool halt_key_poll() override { return true; }
  bool halt_signalled() const override { return true; }
};

TEST(ServiceLoopTrace, SaysWhatHalted) {
  init_disk_image();
  TraceRecorder recorder;
  FakeLink keyed({});
  FakeKeyboard ctrl_d({HALT_KEY});
  FakeConsole console;
  service_loop(keyed, ctrl_d, console);
  FakeLink signalled({});
  SignalKeyboard keyboard;
  service_loop(signalled, keyboard, console);
  // The abandoned read is noted first, then the halt. The keyboard is not polled in this run, as
  // the request was waiting; the halt counts as Ctrl-D because no signal is reported.
  FakeLink stalled_reply(read_request(1, 0));
  stalled_reply.halt_on_write = true;
  service_loop(stalled_reply, ctrl_d, console);
  EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"0 Ctrl-D", "0 halt signal", "0 R 1 abandoned", "0 Ctrl-D"}));
}

// Held lines are written once the link has been idle for IDLE_FLUSH_MS; with
// none held the loop waits with no timeout again.
TEST(ServiceLoopTrace, WrittenWhenTheLinkIsIdle) {
  init_disk_image();
  TraceRecorder recorder;
  FakeLink link(read_request(44, 0));
  FakeKeyboard keyboard({'a', 'b'});
  FakeConsole console;
  service_loop(link, keyboard, console);
  // No keeper is passed, so the held trace line alone bounds the first wait. Once it is written,
  // the second wait has no timeout.
  EXPECT_EQ(link.wait_timeouts, (std::vector<int>{IDLE_FLUSH_MS, -1}));
  EXPECT_EQ(recorder.record.written, "0 R 44 129\n");
  // The halt is noted after the idle flush, so its line is recorded but not among the text written
  // so far.
  EXPECT_EQ(recorder.lines().back(), "0 Ctrl-D");
}
