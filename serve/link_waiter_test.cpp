#include "serve/link_waiter.h"

#include <gtest/gtest.h>

#include <vector>

#include "fake_poller.h"
#include "fake_trace.h"
#include "fake_wait_sources.h"

namespace {

// The waiter over stand-ins that share the poller's clock.
struct Rig {
  ScriptedPoller poller;
  WaitedDevice device;
  RestingKeyboard keyboard{poller};
  HoldingConsole console;
  LinkWaiter waiter{device, poller, keyboard, console, console};

  // The tokens the wait `i` watched, in order.
  std::vector<intptr_t> watched(size_t i) const {
    std::vector<intptr_t> tokens;
    for (const Waitable& w : poller.calls.at(i).watched) tokens.push_back(w.token);
    return tokens;
  }
};

using Tokens = std::vector<intptr_t>;

class LinkWaiterTest : public testing::Test, protected Rig {};

// A keyboard that rests (endless input that is no terminal) is not watched,
// and bounds the wait's timeout; once the rest is over the wait watches it
// again and goes on until its own deadline, not ending at the rest.
TEST_F(LinkWaiterTest, RestingKeyboardIsNotWatchedAndTheWaitGoesOn) {
  keyboard.rest_until = 50;
  EXPECT_FALSE(waiter.wait(LinkDirection::input, 200, true));
  EXPECT_EQ(poller.now, 200);
  ASSERT_EQ(poller.calls.size(), 2u);
  EXPECT_EQ(watched(0), (Tokens{LINK_WAITABLE, HALT_WAITABLE}));
  EXPECT_EQ(poller.calls[0].timeout_ms, 50);
  EXPECT_EQ(watched(1), (Tokens{LINK_WAITABLE, KEY_WAITABLE, HALT_WAITABLE}));
  EXPECT_EQ(poller.calls[1].timeout_ms, 150);

  // A key that came during a rest is found once the rest is over, however
  // long the wait might have gone on.
  poller.calls.clear();
  keyboard.seen_log.clear();
  keyboard.rest_until = 250;
  poller.ready[KEY_WAITABLE] = {220};
  EXPECT_TRUE(waiter.wait(LinkDirection::input, NO_DEADLINE, true));
  EXPECT_EQ(poller.now, 250);
  ASSERT_EQ(poller.calls.size(), 2u);
  EXPECT_EQ(poller.calls[0].timeout_ms, 50);
  EXPECT_EQ(poller.calls[1].timeout_ms, -1);
  EXPECT_EQ(keyboard.seen_log, (std::vector<bool>{false, true}));
}

// Without the keyboard only the link and the console's held output are
// watched, and a rest does not shorten the wait. The console taking its
// output is no reason to end the wait.
TEST_F(LinkWaiterTest, HeldOutputIsWatchedAndEndsNoWait) {
  keyboard.rest_until = 50;
  console.holding = true;
  poller.ready[HELD_WAITABLE] = {100};
  EXPECT_FALSE(waiter.wait(LinkDirection::input, 300, false));
  EXPECT_EQ(poller.now, 300);
  EXPECT_EQ(console.writables, 1);
  ASSERT_EQ(poller.calls.size(), 2u);
  EXPECT_EQ(watched(0), (Tokens{LINK_WAITABLE, HELD_WAITABLE}));
  EXPECT_EQ(poller.calls[0].timeout_ms, 300);
  EXPECT_EQ(watched(1), (Tokens{LINK_WAITABLE}));
  EXPECT_EQ(poller.calls[1].timeout_ms, 200);
  EXPECT_TRUE(keyboard.seen_log.empty()) << "the keyboard was not watched";
}

// Standard error's held lines are watched beside the console's, and their
// room to write ends no wait either.
TEST_F(LinkWaiterTest, StandardErrorsHeldLinesAreWatchedToo) {
  console.errors_holding = true;
  poller.ready[HELD_ERRORS_WAITABLE] = {100};
  EXPECT_FALSE(waiter.wait(LinkDirection::input, 300, false));
  EXPECT_EQ(poller.now, 300);
  EXPECT_EQ(console.error_writables, 1);
  EXPECT_EQ(watched(0), (Tokens{LINK_WAITABLE, HELD_ERRORS_WAITABLE}));
  EXPECT_EQ(watched(1), (Tokens{LINK_WAITABLE}));
}

// A wait that lets the keyboard in (an idle link, a stalled request) writes
// the trace's lines once they are due, and has a timer for that only while
// lines are held; a wait within a request writes none.
TEST_F(LinkWaiterTest, TraceLinesAreWrittenOnceDueWhereTheKeyboardIsLetIn) {
  TraceRecorder recorder(&poller.now);
  trace().note("R 1 129");
  poller.ready[LINK_WAITABLE] = {5000};
  EXPECT_FALSE(waiter.wait(LinkDirection::input, 4000, false));
  EXPECT_TRUE(recorder.record.appends.empty()) << "in the middle of a request";

  trace().note("R 2 129");  // held since 0: due at once
  poller.calls.clear();
  EXPECT_TRUE(waiter.wait(LinkDirection::input, NO_DEADLINE, true));
  EXPECT_EQ(recorder.record.written, "0 R 1 129\n4000 R 2 129\n");
  ASSERT_EQ(poller.calls.size(), 1u);
  EXPECT_EQ(poller.calls[0].timeout_ms, -1) << "nothing held: no timer";

  trace().note("R 3 129");  // at 5000: due at 6000
  poller.ready[LINK_WAITABLE] = {7000};
  poller.calls.clear();
  EXPECT_TRUE(waiter.wait(LinkDirection::input, NO_DEADLINE, true));
  EXPECT_EQ(poller.now, 7000);
  EXPECT_EQ(recorder.record.written, "0 R 1 129\n4000 R 2 129\n5000 R 3 129\n");
  ASSERT_EQ(poller.calls.size(), 2u);
  EXPECT_EQ(poller.calls[0].timeout_ms, 1000);
  EXPECT_EQ(poller.calls[1].timeout_ms, -1);
}

// What a wait found of the link's input answers the next question without
// another wait, until the device is read. A hang-up counts as input: the
// read tells what it is.
TEST_F(LinkWaiterTest, InputFoundIsKeptUntilTheDeviceIsRead) {
  for (Woken as : {Woken::ready, Woken::hung_up}) {
    Rig rig;
    rig.poller.ready[LINK_WAITABLE] = {40, as};
    EXPECT_TRUE(rig.waiter.wait(LinkDirection::input, NO_DEADLINE, true));
    EXPECT_EQ(rig.poller.now, 40);
    EXPECT_EQ(rig.waiter.peek().flow(), LinkFlow::moved);
    EXPECT_EQ(rig.waiter.peek().flow(), LinkFlow::moved);
    rig.waiter.input_taken();
    EXPECT_EQ(rig.waiter.peek().flow(), LinkFlow::waiting);
    EXPECT_EQ(rig.poller.calls.size(), 1u) << "no wait for a question";
  }
}

// A signal ends the wait before its deadline, forgets what an earlier wait
// found, and is not taken for an indicator's due time (which would resume
// the wait).
TEST_F(LinkWaiterTest, SignalEndsTheWait) {
  poller.ready[LINK_WAITABLE] = {0};
  ASSERT_TRUE(waiter.wait(LinkDirection::input, NO_DEADLINE, true));
  poller.ready.clear();
  poller.signals = {30, 60};
  EXPECT_FALSE(waiter.wait(LinkDirection::input, 100, true));
  EXPECT_EQ(poller.now, 30);
  EXPECT_EQ(waiter.peek().flow(), LinkFlow::waiting);

  console.dues = {50, 50};
  EXPECT_FALSE(waiter.wait(LinkDirection::input, NO_DEADLINE, true));
  EXPECT_EQ(poller.now, 60);
  EXPECT_EQ(console.dues.size(), 1u) << "the wait was not resumed";
}

// A question whether input is waiting looks (one wait of no time, at the
// link and the keyboard together) only when the operator may have acted and
// the device could not tell by itself.
TEST_F(LinkWaiterTest, QuestionLooksOnlyWhenTheOperatorMayHaveActed) {
  struct Case {
    bool acts;
    LinkFlow device;   // what the device's own peek says
    int64_t link_at;   // when the link's input is there; -1: not
    LinkFlow answer;
    size_t looks;
  };
  const Case cases[] = {
      {false, LinkFlow::waiting, 0, LinkFlow::waiting, 0},
      {true, LinkFlow::waiting, 0, LinkFlow::moved, 1},
      {true, LinkFlow::waiting, -1, LinkFlow::waiting, 1},
      {true, LinkFlow::failed, 0, LinkFlow::failed, 0},
      {true, LinkFlow::moved, -1, LinkFlow::moved, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "acts " << c.acts << ", device " << static_cast<int>(c.device));
    Rig rig;
    rig.keyboard.acts = c.acts;
    rig.device.peeked = c.device == LinkFlow::moved    ? LinkIo::moved(1)
                        : c.device == LinkFlow::failed ? LinkIo(fail("Input/output error"))
                                                       : LinkIo();
    if (c.link_at >= 0) rig.poller.ready[LINK_WAITABLE] = {c.link_at};
    EXPECT_EQ(rig.waiter.peek().flow(), c.answer);
    ASSERT_EQ(rig.poller.calls.size(), c.looks);
    if (c.looks == 0) continue;
    EXPECT_EQ(rig.poller.calls[0].timeout_ms, 0);
    EXPECT_EQ(rig.watched(0), (Tokens{LINK_WAITABLE, KEY_WAITABLE, HALT_WAITABLE}));
    EXPECT_EQ(rig.keyboard.seen_log, std::vector<bool>{false});
  }
}

// A device that has something to report already (Windows: bytes of a read
// that finished, a failure) needs no wait; one that is closed is waited on
// for the keyboard alone.
TEST_F(LinkWaiterTest, DeviceReadyOrClosed) {
  device.ready_at_arm = true;
  EXPECT_TRUE(waiter.wait(LinkDirection::input, NO_DEADLINE, false));
  EXPECT_TRUE(poller.calls.empty());

  device.ready_at_arm = false;
  device.open = false;
  poller.ready[LINK_WAITABLE] = {0};
  poller.ready[KEY_WAITABLE] = {60};
  EXPECT_TRUE(waiter.wait(LinkDirection::input, 1000, true));
  EXPECT_EQ(poller.now, 60);
  EXPECT_EQ(watched(0), (Tokens{KEY_WAITABLE, HALT_WAITABLE}));
  EXPECT_EQ(waiter.peek().flow(), LinkFlow::waiting) << "a key is no link input";
}

// A wait for the line to take more watches it for room to write; what it
// finds says nothing of input.
TEST_F(LinkWaiterTest, OutputWaitWatchesRoomToWrite) {
  poller.ready[LINK_WAITABLE] = {7};
  EXPECT_TRUE(waiter.wait(LinkDirection::output, NO_DEADLINE, false));
  EXPECT_EQ(poller.now, 7);
  ASSERT_EQ(poller.calls.size(), 1u);
  EXPECT_EQ(poller.calls[0].watched.at(0).kind, Waitable::Kind::writable);
  EXPECT_EQ(waiter.peek().flow(), LinkFlow::waiting);
}

}  // namespace
