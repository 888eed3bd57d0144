#include "serve/link_waiter.h"

#include <algorithm>
#include <climits>

#include "host/trace.h"

namespace {

// The shorter of two timeouts (-1: none).
int sooner(int a_ms, int b_ms) { return b_ms >= 0 && (a_ms < 0 || b_ms < a_ms) ? b_ms : a_ms; }

// The timeout that ends at `deadline_ms` (-1: none), at least 0.
int timeout_until(int64_t deadline_ms, int64_t now_ms) {
  if (deadline_ms == NO_DEADLINE) return -1;
  return static_cast<int>(std::clamp<int64_t>(deadline_ms - now_ms, 0, INT_MAX));
}

// A wait that lets the keyboard in is an idle moment (no request, or one
// stalled past STALL_MS): the trace's lines are written there once due.
int trace_due_ms() {
  trace().flush_if_due();
  return trace().due_in_ms();
}

}  // namespace

bool LinkWaiter::wait(LinkDirection direction, int64_t deadline_ms, bool with_keyboard) {
  for (;;) {
    const int due_ms = with_keyboard ? sooner(console_.show_status(), trace_due_ms()) : console_.show_status();
    if (due_ms < 0) return wait_until(direction, deadline_ms, with_keyboard);
    const int64_t due = now_ms() + due_ms;
    if (deadline_ms != NO_DEADLINE && deadline_ms <= due) return wait_until(direction, deadline_ms, with_keyboard);
    if (wait_until(direction, due, with_keyboard)) return true;
    if (now_ms() < due) return false;  // a signal
  }
}

bool LinkWaiter::wait_until(LinkDirection direction, int64_t deadline_ms, bool with_keyboard) {
  const bool input = direction == LinkDirection::input;
  for (;;) {
    const Armed link = device_.arm(direction);
    if (link.ready) return true;
    int timeout_ms = timeout_until(deadline_ms, now_ms());
    if (with_keyboard) timeout_ms = sooner(timeout_ms, keyboard_.rest_ms());
    const Waitable slots[SLOTS] = {
        link.waitable,
        with_keyboard ? keyboard_.key_waitable() : Waitable{},
        with_keyboard ? keyboard_.halt_waitable() : Waitable{},
        held_.held_output(),
        held_.held_error_output(),
    };
    Woken found[SLOTS] = {};
    if (!wait_on(slots, found, timeout_ms)) {  // a signal
      if (input) input_seen_ = false;
      return false;
    }
    if (found[HELD] != Woken::no) held_.on_writable();
    if (found[HELD_ERRORS] != Woken::no) held_.on_error_output_writable();
    // A hang-up counts as ready: the read that follows tells what it is.
    const bool line = found[LINK] != Woken::no;
    if (input) input_seen_ = line;
    if (with_keyboard) keyboard_.seen(found[KEY] != Woken::no);
    if (line || found[KEY] != Woken::no || found[HALT] != Woken::no) return true;
    // Only the keyboard's rest ended, or the console took its output.
    if (deadline_ms != NO_DEADLINE && now_ms() >= deadline_ms) return false;
  }
}

// Only the watched slots go to the poller: a host may refuse a list longer
// than the descriptors a process may hold (poll under `ulimit -n 4`).
bool LinkWaiter::wait_on(const Waitable (&slots)[SLOTS], Woken (&found)[SLOTS], int timeout_ms) {
  Waitable watched[SLOTS];
  size_t slot_of[SLOTS];
  size_t count = 0;
  for (size_t slot = 0; slot < SLOTS; ++slot) {
    if (!slots[slot].watched()) continue;
    watched[count] = slots[slot];
    slot_of[count++] = slot;
  }
  Woken woken[SLOTS] = {};
  if (!poller_.wait(std::span(watched, count), std::span(woken, count), timeout_ms)) return false;
  for (size_t i = 0; i < count; ++i) found[slot_of[i]] = woken[i];
  return true;
}

LinkIo LinkWaiter::peek() {
  if (input_seen_) return LinkIo::moved(1);
  const LinkIo input = device_.peek();
  if (input.flow() != LinkFlow::waiting || !keyboard_.may_act()) return input;
  wait_until(LinkDirection::input, now_ms(), true);
  return input_seen_ ? LinkIo::moved(1) : input;
}
