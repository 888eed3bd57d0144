// The waits of a link session, the same on every host and for every kind of
// link device: what a wait watches and what a wake-up means, over the host's
// Poller (host/poller.h).
//
// Rules of the wait:
// - A wait watches the link in the direction asked (as the device arms it),
//   the console while it holds output it could not write, and, when the
//   keyboard is let in, the keyboard and the halt signal. A closed device is
//   watched for what it arms (what tells that a reopen may succeed), if
//   anything, besides the keyboard.
// - A hang-up counts as ready: the read or write that follows tells what it
//   is.
// - What the latest wait found of the link's input is kept, so that the next
//   question needs no system call; a read of the device forgets it.
// - Endless standard input that is no terminal is read in blocks with a rest
//   between them: a resting keyboard is not watched, and the wait ends when
//   the rest does and goes on, watching it again, until its own deadline.
// - The console (or standard error) taking its held output ends no wait
//   either; a held status indicator's due time does: the indicator is
//   written and the wait goes on until its own deadline. A wait has a timer
//   only while one is held, or while the trace holds lines.
// - A wait that lets the keyboard in is an idle moment of the link (no
//   request, or one stalled): the trace's held lines are written there once
//   due (host/trace.h), also while a request stays cut short.
// - A signal ends a wait before its deadline; the caller's deadline (a
//   stall's) stays as it was.
// - Right after a request nothing but the link can act. Only when the
//   operator may have acted (a key seen waiting, a halt signal) does the
//   question whether input is waiting look, without waiting, at the link and
//   the keyboard together, so that a link byte waiting goes before a key.
#pragma once

#include <cstdint>

#include "host/console.h"
#include "host/link_device.h"
#include "host/poller.h"

class LinkWaiter {
 public:
  /// Waits on `device` with `poller`, together with `keyboard` (its keys and
  /// the halt signals), the indicators `console` holds and the output `held`
  /// keeps for the console.
  LinkWaiter(LinkDevice& device, Poller& poller, WaitableKeyboard& keyboard, StatusConsole& console,
             ConsoleWaits& held)
      : device_(device), poller_(poller), keyboard_(keyboard), console_(console), held_(held) {}

  /// Waits until the line may give (input) or take (output) more, a closed
  /// device for what it arms and the keyboard, or until `deadline_ms` on now_ms()'s
  /// clock (NO_DEADLINE: none). `with_keyboard`: a waiting key or a halt
  /// signal ends the wait too. True when something is ready; false when the
  /// deadline passed or a signal interrupted the wait.
  bool wait(LinkDirection direction, int64_t deadline_ms, bool with_keyboard);

  /// What a read of the device would find now, without waiting (see
  /// LinkDevice::peek): moved when the latest wait found input waiting.
  LinkIo peek();

  /// The device was read or closed: what the latest wait found of its input
  /// is forgotten.
  void input_taken() { input_seen_ = false; }

  /// True when the latest wait for input found the link's waitable ready
  /// (for a closed device: what tells that a reopen may succeed).
  bool link_seen() const { return input_seen_; }

  /// Milliseconds on the clock of the waits' deadlines.
  int64_t now_ms() { return poller_.now_ms(); }

 private:
  // One wait on the host's poller, resumed after the wake-ups that are no
  // reason to end it, without the console's indicators.
  bool wait_until(LinkDirection direction, int64_t deadline_ms, bool with_keyboard);
  // What a wait watches, each in its place.
  enum Slot : size_t { LINK, KEY, HALT, HELD, HELD_ERRORS, SLOTS };
  // The poller's wait on the watched ones of `slots`; false for a signal.
  bool wait_on(const Waitable (&slots)[SLOTS], Woken (&found)[SLOTS], int timeout_ms);

  LinkDevice& device_;
  Poller& poller_;
  WaitableKeyboard& keyboard_;
  StatusConsole& console_;
  ConsoleWaits& held_;
  bool input_seen_ = false;  // the latest wait for input found the link ready
};
