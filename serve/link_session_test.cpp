#include "serve/link_session.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fake_link_device.h"
#include "fake_trace.h"
#include "fakes.h"

namespace {

const std::string NAME = "/dev/ttyUSB0";
const std::string LOST =
    "\nLink lost (/dev/ttyUSB0: Input/output error). The disk is kept; Ctrl-D writes back. Retrying every second...\n";
const std::string BACK =
    "\nLink is back (/dev/ttyUSB0: 9600 baud, 8 data bits, no parity, 1 stop bit, no hardware flow control).\n";

std::string refused_line(const std::string& why) {
  return "\nNot taking /dev/ttyUSB0 as the link: " + why + ". Still retrying; Ctrl-D writes back.\n";
}

// A console with indicators held for the times in `dues` (ms from each ask).
class HeldIndicatorConsole : public FakeConsole {
 public:
  int show_status() override {
    ++asked;
    if (dues.empty()) return -1;
    const int due = dues.front();
    dues.pop_front();
    return due;
  }
  std::deque<int> dues;
  int asked = 0;
};

class LinkSessionTest : public testing::Test {
 protected:
  LinkRead read(size_t n) {
    received.assign(n, 0);
    return session.link_read(received.data(), n);
  }
  LinkWrite write(const std::string& reply) {
    return session.link_write(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
  }
  // Loses the link at once: the next read finds the line failed.
  void lose_link() {
    line.lost_at = line.now;
    ASSERT_EQ(read(1), LinkRead::lost);
    console.out.clear();
  }

  FakeLine line;
  HeldIndicatorConsole console;
  FakeHaltKeyboard keyboard{line};
  FakeLinePoller poller{line};
  LinkSession session{NAME, std::make_unique<FakeLinkDevice>(line), keyboard, console, poller};
  std::vector<uint8_t> received;
};

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Bytes that keep coming, each within STALL_MS of the last, are no stall
// however long the request takes: its waits never watch the keyboard, and an
// early halt is left for the idle loop.
TEST_F(LinkSessionTest, RequestWhoseBytesKeepComingIsNoStall) {
  line.input = {{0, "ab"}, {900, "c"}, {1800, "d"}, {2700, "e"}};
  line.halt_at = 100;
  EXPECT_EQ(read(5), LinkRead::complete);
  EXPECT_EQ(text(received), "abcde");
  EXPECT_EQ(line.now, 2700);
  EXPECT_FALSE(line.keyboard_watched_before(line.now + 1));
  EXPECT_EQ(line.keyboard_polls, 0);
}

// A signal that ends a wait early (SIGCONT, a console resize) moves the
// stall's deadline neither way.
TEST_F(LinkSessionTest, SignalThatInterruptsAWaitIsNoStall) {
  line.input = {{0, "a"}, {1500, "b"}};
  line.signals = {300, 600};
  line.halt_at = 100;
  EXPECT_EQ(read(2), LinkRead::halted);
  EXPECT_EQ(line.now, STALL_MS);
  EXPECT_FALSE(line.keyboard_watched_before(STALL_MS));
  for (const FakeLine::Wait& w : line.waits) {
    if (w.at < STALL_MS) {
      EXPECT_EQ(w.deadline, STALL_MS) << "wait at " << w.at;
    }
  }
}

struct StallCase {
  const char* name;
  int64_t halt_at;   // -1: no halt
  int64_t line_at;   // the rest of the request arrives, or the line takes the reply; -1: never
  bool halted;
  int64_t ends_at;
};

const StallCase STALLS[] = {
    {"halt_before_the_stall_acts_at_the_stall", 300, -1, true, STALL_MS},
    {"halt_during_the_stall", 2500, -1, true, 2500},
    {"line_goes_on_after_a_stall_without_a_halt", -1, 3000, false, 3000},
    {"halt_after_the_line_went_on_is_left_for_the_loop", 900, 800, false, 800},
};

class LinkSessionStallTest : public LinkSessionTest, public testing::WithParamInterface<StallCase> {};

TEST_P(LinkSessionStallTest, StalledRequest) {
  const StallCase& c = GetParam();
  line.input = {{0, "R\x01"}};
  if (c.line_at >= 0) line.input.push_back({c.line_at, "\x02"});
  line.halt_at = c.halt_at;
  EXPECT_EQ(read(3), c.halted ? LinkRead::halted : LinkRead::complete);
  EXPECT_EQ(line.now, c.ends_at);
  EXPECT_FALSE(line.keyboard_watched_before(STALL_MS));
  EXPECT_EQ(line.keyboard_looks, c.ends_at >= STALL_MS ? 1 : 0);
  EXPECT_TRUE(line.open);
  EXPECT_EQ(console.out, "");
}

TEST_P(LinkSessionStallTest, StalledReply) {
  const StallCase& c = GetParam();
  line.output = {{0, 4}};
  if (c.line_at >= 0) line.output.push_back({c.line_at, 100});
  line.halt_at = c.halt_at;
  EXPECT_EQ(write("reply"), c.halted ? LinkWrite::halted : LinkWrite::sent);
  EXPECT_EQ(line.now, c.ends_at);
  EXPECT_EQ(line.written, c.halted ? "repl" : "reply");
  EXPECT_EQ(line.discards, c.halted ? 1 : 0) << "a halted reply's rest is thrown away";
  EXPECT_FALSE(line.keyboard_watched_before(STALL_MS));
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkSessionStallTest, testing::ValuesIn(STALLS),
                         [](const testing::TestParamInfo<StallCase>& info) { return info.param.name; });

// A device that keeps its write going reports the line draining it as
// progress with nothing yet taken: that is no stall either.
TEST_F(LinkSessionTest, ReplyThatDrainsSlowlyIsNoStall) {
  line.output = {{0, 10}, {900, 0}, {1800, 0}, {2700, 200}};
  line.halt_at = 100;
  const std::string reply(129, 'x');
  EXPECT_EQ(write(reply), LinkWrite::sent);
  EXPECT_EQ(line.written, reply);
  EXPECT_EQ(line.keyboard_polls, 0);
}

// A reply the line refuses is no loss by itself: the next read tells.
TEST_F(LinkSessionTest, RefusedReplyIsLeftToTheNextRead) {
  line.write_fails = true;
  EXPECT_EQ(write("reply"), LinkWrite::sent);
  EXPECT_TRUE(line.open);
  EXPECT_EQ(console.out, "");
}

// A loss mid-request abandons it, says so once, and the server goes on with
// the keyboard: every wait then is a RETRY_MS wait that watches it, and a
// halt key ends one early without a reopen.
TEST_F(LinkSessionTest, LossMidRequestKeepsServingTheKeyboard) {
  line.input = {{0, "R\x01"}};
  line.lost_at = 500;
  EXPECT_EQ(read(3), LinkRead::lost);
  EXPECT_EQ(line.now, 500);
  EXPECT_EQ(console.out, LOST);
  EXPECT_EQ(line.closes, 1);

  EXPECT_FALSE(session.link_ready());
  EXPECT_EQ(read(1), LinkRead::lost);
  EXPECT_EQ(write("reply"), LinkWrite::sent);
  EXPECT_EQ(line.written, "");

  session.wait_for_input();
  EXPECT_EQ(line.waits.back().deadline, 500 + RETRY_MS);
  EXPECT_TRUE(line.waits.back().with_keyboard);
  EXPECT_EQ(line.reopen_calls, 1);
  line.halt_at = 1700;
  session.wait_for_input();
  EXPECT_EQ(line.now, 1700);
  EXPECT_EQ(line.reopen_calls, 1) << "a key is no reason to reopen";
  EXPECT_TRUE(keyboard.halt_key_poll());
  EXPECT_EQ(console.out, LOST);
}

// A loss seen while idle (a device that tells it without a read) is said
// once, and the link is then not ready.
TEST_F(LinkSessionTest, LossSeenWhileIdleIsSaidOnce) {
  line.lost_at = 0;
  EXPECT_FALSE(session.link_ready());
  EXPECT_FALSE(session.link_ready());
  EXPECT_EQ(console.out, LOST);
  EXPECT_EQ(line.closes, 1);
}

// The idle wait takes the loop's timeout and wakes for the link's input.
TEST_F(LinkSessionTest, IdleWaitEndsAtItsTimeoutOrAtInput) {
  EXPECT_FALSE(session.link_ready());
  session.wait_for_input(500);
  EXPECT_EQ(line.now, 500);
  line.input = {{700, "R"}};
  session.wait_for_input();
  EXPECT_EQ(line.waits.back().deadline, NO_DEADLINE);
  EXPECT_EQ(line.now, 700);
  EXPECT_TRUE(session.link_ready());
  EXPECT_EQ(line.reopen_calls, 0);
}

struct ReopenCase {
  const char* name;
  std::vector<Reopen> outcomes;  // one a retry
  std::string console;
  bool open;
};

const std::string IN_USE = "in use by another program";
const std::string OTHERS = "owned by another user";

const ReopenCase REOPENS[] = {
    {"refused_then_accepted",
     {Reopen(fail(IN_USE)), Reopen(fail(IN_USE)), Reopen(fail(IN_USE)),
      Reopen(ReopenOutcome::opened)},
     refused_line(IN_USE) + BACK, true},
    {"absent_then_opened", {Reopen(ReopenOutcome::absent), Reopen(ReopenOutcome::absent), Reopen(ReopenOutcome::opened)},
     BACK, true},
    {"absent_resets_the_refusal",
     {Reopen(fail(IN_USE)), Reopen(ReopenOutcome::absent), Reopen(fail(IN_USE))},
     refused_line(IN_USE) + refused_line(IN_USE), false},
    {"each_new_reason_is_said",
     {Reopen(fail(IN_USE)), Reopen(fail(OTHERS)), Reopen(fail(IN_USE))},
     refused_line(IN_USE) + refused_line(OTHERS) + refused_line(IN_USE), false},
    {"opened_resets_the_refusal",
     {Reopen(fail(IN_USE)), Reopen(ReopenOutcome::opened)},
     refused_line(IN_USE) + BACK, true},
};

class LinkSessionReopenTest : public LinkSessionTest, public testing::WithParamInterface<ReopenCase> {};

TEST_P(LinkSessionReopenTest, RetriesEverySecond) {
  const ReopenCase& c = GetParam();
  lose_link();
  line.reopens.assign(c.outcomes.begin(), c.outcomes.end());
  for (size_t i = 0; i < c.outcomes.size(); ++i) session.wait_for_input();
  EXPECT_EQ(line.reopen_calls, static_cast<int>(c.outcomes.size()));
  EXPECT_EQ(line.now, static_cast<int64_t>(c.outcomes.size()) * RETRY_MS);
  EXPECT_EQ(console.out, c.console);
  EXPECT_EQ(line.open, c.open);
  // Once back, the link serves requests again.
  line.input = {{line.now, "R"}};
  line.lost_at = -1;
  EXPECT_EQ(session.link_ready(), c.open);
  EXPECT_EQ(read(1), c.open ? LinkRead::complete : LinkRead::lost);
}

TEST_F(LinkSessionTest, RefusalThatComesBackAfterTheLinkWasBackIsSaidAgain) {
  lose_link();
  line.reopens = {Reopen(fail(IN_USE)), Reopen(ReopenOutcome::opened)};
  session.wait_for_input();
  session.wait_for_input();
  lose_link();
  line.reopens = {Reopen(fail(IN_USE))};
  session.wait_for_input();
  EXPECT_EQ(console.out, refused_line(IN_USE));
}

// The trace tells the loss, each refusal the console tells, and the link
// coming back with the settings it came back with.
TEST_F(LinkSessionTest, LossAndReopensAreTraced) {
  TraceRecorder recorder(&line.now);
  line.lost_at = 0;
  ASSERT_EQ(read(1), LinkRead::lost);
  line.reopens = {Reopen(fail(IN_USE)), Reopen(fail(IN_USE)), Reopen(ReopenOutcome::absent),
                  Reopen(ReopenOutcome::opened)};
  line.settings.baud = 19200;
  for (int i = 0; i < 4; ++i) session.wait_for_input();
  EXPECT_EQ(recorder.lines(), (std::vector<std::string>{
                                  "0 link lost: Input/output error",
                                  "1000 reopen refused: in use by another program",
                                  "4000 link reopened: 19200 baud, 8 data bits, no parity, 1 stop bit, "
                                  "no hardware flow control",
                              }));
}

// A request whose bytes are all there takes one read of the device; what
// follows it (the next request, here) waits in the session for the next pass.
TEST_F(LinkSessionTest, RequestThatIsAllThereIsOneRead) {
  line.input = {{0, std::string("R\x2c\x00R\x01", 5)}, {50, std::string("\x00W", 2) + std::string(132, 'x')}};
  EXPECT_EQ(read(1), LinkRead::complete);
  EXPECT_EQ(read(2), LinkRead::complete);
  EXPECT_EQ(text(received), std::string("\x2c\x00", 2));
  EXPECT_EQ(line.reads, 1);
  EXPECT_TRUE(session.link_ready()) << "the next request's bytes are waiting";
  EXPECT_EQ(read(1), LinkRead::complete);
  EXPECT_EQ(text(received), "R");
  EXPECT_EQ(read(2), LinkRead::complete) << "the rest of it arrives later";
  EXPECT_EQ(text(received), std::string("\x01\x00", 2));
  ASSERT_EQ(line.input.size(), 1u);
  EXPECT_EQ(line.input.front().bytes.size(), 1u) << "at most REQUEST_BUFFER bytes are read ahead";
  EXPECT_EQ(read(1), LinkRead::complete);
  EXPECT_EQ(read(132), LinkRead::complete);
  EXPECT_EQ(text(received), std::string(132, 'x'));
  EXPECT_FALSE(session.link_ready());
}

// A request that the drop cut short is dropped: the next device's bytes
// begin a request of their own, never the rest of that one.
TEST_F(LinkSessionTest, RequestCutByTheDropIsNotCompletedAfterIt) {
  line.input = {{0, "W\x05\x00" + std::string(40, 'a')}};
  line.lost_at = 100;
  EXPECT_EQ(read(1), LinkRead::complete);
  EXPECT_EQ(read(132), LinkRead::lost);
  line.lost_at = -1;
  line.reopens = {Reopen(ReopenOutcome::opened)};
  line.input = {{line.now + 10, std::string("R\x07\x00", 3)}};
  session.wait_for_input();
  ASSERT_TRUE(line.open);
  EXPECT_TRUE(session.link_ready());
  EXPECT_EQ(read(3), LinkRead::complete);
  EXPECT_EQ(text(received), std::string("R\x07\x00", 3));
}

const std::string SOCKET_NAME = "tcp-listen:6502";
const std::string UP =
    "\nLink is up (tcp-listen:6502: 9600 baud, 8 data bits, no parity, 1 stop bit, no hardware flow control).\n";

// A device handed over closed: a socket that no emulator has connected to.
class ClosedAtStartTest : public testing::Test {
 protected:
  void start(bool watched) {
    line.starts_open = false;
    line.reopen_watched = watched;
    session = std::make_unique<LinkSession>(SOCKET_NAME, std::make_unique<FakeLinkDevice>(line), keyboard, console,
                                            poller);
  }
  bool any_timed_wait() const {
    for (const FakeLine::Wait& w : line.waits)
      if (w.deadline != NO_DEADLINE) return true;
    return false;
  }

  FakeLine line;
  FakeConsole console;
  FakeHaltKeyboard keyboard{line};
  FakeLinePoller poller{line};
  std::unique_ptr<LinkSession> session;
};

// Tried at once at the first wait, then whenever what the closed device
// watches turns ready, with no timer meanwhile; its first open is "up", the
// one after a loss "back", and its loss says it waits for a new connection.
TEST_F(ClosedAtStartTest, WatchedDeviceOpensWhenReadyWithNoTimer) {
  start(true);
  line.reopens = {Reopen(ReopenOutcome::absent), Reopen(ReopenOutcome::opened)};
  line.reopen_ready_at = 2500;
  EXPECT_FALSE(session->link_ready());
  EXPECT_EQ(session->line_settings(), "");
  session->wait_for_input();
  EXPECT_EQ(line.now, 2500);
  EXPECT_EQ(line.reopen_calls, 2) << "tried at once, then once ready";
  EXPECT_TRUE(line.open);
  EXPECT_EQ(console.out, UP);
  EXPECT_FALSE(any_timed_wait());

  console.out.clear();
  line.input = {{3000, "R"}};
  line.lost_at = 3000;
  session->wait_for_input();
  EXPECT_TRUE(session->link_ready());
  uint8_t command = 0;
  EXPECT_EQ(session->link_getc(command), LinkRead::complete);
  uint8_t rest[2];
  EXPECT_EQ(session->link_read(rest, 2), LinkRead::lost);
  EXPECT_EQ(console.out, "\nLink lost (tcp-listen:6502: Input/output error). The disk is kept; Ctrl-D writes back. "
                         "Waiting for a new connection...\n");
  console.out.clear();
  line.lost_at = -1;
  line.reopen_ready_at = 7000;
  line.reopens = {Reopen(ReopenOutcome::opened)};
  session->wait_for_input();
  EXPECT_EQ(line.now, 7000);
  EXPECT_EQ(console.out, BACK.substr(0, 15) + "tcp-listen:6502" + BACK.substr(27));
  EXPECT_FALSE(any_timed_wait());
}

// A closed device that watches nothing (a connection yet to be tried) is
// tried at once, then every RETRY_MS; the keyboard is served meanwhile.
TEST_F(ClosedAtStartTest, UnwatchedDeviceIsTriedEverySecond) {
  start(false);
  line.reopens = {Reopen(ReopenOutcome::absent), Reopen(ReopenOutcome::absent), Reopen(ReopenOutcome::opened)};
  for (int i = 0; i < 3 && !line.open; ++i) session->wait_for_input();
  EXPECT_EQ(line.reopen_calls, 3);
  EXPECT_EQ(line.now, 2 * RETRY_MS);
  EXPECT_EQ(console.out, UP);
  for (const FakeLine::Wait& w : line.waits) EXPECT_TRUE(w.with_keyboard);
}

// The console is paced for the line, and a held indicator bounds a wait: the
// wait goes on, with its own deadline, once the indicator is written.
TEST_F(LinkSessionTest, WaitsEndWhenAnIndicatorIsDue) {
  EXPECT_EQ(console.line.baud, line.format.baud);
  line.input = {{100, "R"}};
  console.dues = {17, 17};
  session.wait_for_input();
  ASSERT_EQ(line.waits.size(), 3u);
  EXPECT_EQ(line.waits[0].deadline, 17);
  EXPECT_EQ(line.waits[1].deadline, 34);
  EXPECT_EQ(line.waits[2].deadline, NO_DEADLINE) << "none once nothing is held";
  EXPECT_EQ(line.now, 100);
  // A stall's deadline that comes first is kept.
  line.waits.clear();
  line.input = {{100 + STALL_MS + 500, "x"}};
  console.dues = {5000};
  line.halt_at = 0;
  EXPECT_EQ(read(2), LinkRead::halted);
  EXPECT_EQ(line.waits.front().deadline, 100 + STALL_MS);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkSessionReopenTest, testing::ValuesIn(REOPENS),
                         [](const testing::TestParamInfo<ReopenCase>& info) { return info.param.name; });

}  // namespace

namespace {

// The driver's error counts: taken at each open, looked at again only when
// asked, and their first growth since the open said once.
TEST(LinkSessionErrors, FirstGrowthSinceTheOpenIsSaidOnce) {
  FakeLine line;
  FakeConsole console;
  FakeHaltKeyboard keyboard{line};
  FakeLinePoller poller{line};
  line.error_counts = {{3, 0, 7}, {3, 0, 7}, {15, 0, 8}};
  LinkSession session{NAME, std::make_unique<FakeLinkDevice>(line), keyboard, console, poller};
  EXPECT_EQ(line.error_asks, 1) << "counted at the open";
  EXPECT_TRUE(session.look_for_line_errors()) << "nothing grew yet";
  EXPECT_EQ(console.out, "");
  EXPECT_FALSE(session.look_for_line_errors());
  EXPECT_EQ(console.out, "\nThe link's driver has counted 12 framing errors and 1 overrun since the link was opened: "
                         "the handheld's line speed or format probably differs from the link's (9600 baud 8N1).\n");
  EXPECT_FALSE(session.look_for_line_errors());
  EXPECT_EQ(line.error_asks, 3) << "told once, then never asked again";
}

TEST(LinkSessionErrors, ADriverThatCountsNoneIsAskedOnlyAtTheOpenAndAgainAfterAReopen) {
  FakeLine line;
  FakeConsole console;
  FakeHaltKeyboard keyboard{line};
  FakeLinePoller poller{line};
  LinkSession session{NAME, std::make_unique<FakeLinkDevice>(line), keyboard, console, poller};
  EXPECT_FALSE(session.look_for_line_errors());
  EXPECT_EQ(line.error_asks, 1);

  // Lost and back on a serial port that counts: counted anew at that open.
  line.lost_at = 0;
  uint8_t byte;
  ASSERT_EQ(session.link_read(&byte, 1), LinkRead::lost);
  line.lost_at = -1;
  line.reopens = {Reopen(ReopenOutcome::opened)};
  line.error_counts = {{100, 2, 0}, {100, 3, 0}};
  session.wait_for_input();
  ASSERT_TRUE(line.open);
  EXPECT_EQ(line.error_asks, 2);
  console.out.clear();
  EXPECT_FALSE(session.look_for_line_errors());
  EXPECT_NE(console.out.find("counted 1 parity error since"), std::string::npos) << console.out;
}

}  // namespace
