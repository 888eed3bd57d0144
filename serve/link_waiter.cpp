#include "serve/link_waiter.h"

#include <algorithm>
#include <climits>

namespace {

// Where each waitable stands in the list a wait gives the poller.
enum Slot : size_t { LINK, KEY, HALT, HELD, SLOTS };

// The shorter of two timeouts (-1: none).
int sooner(int a_ms, int b_ms) { return b_ms >= 0 && (a_ms < 0 || b_ms < a_ms) ? b_ms : a_ms; }

// The timeout that ends at `deadline_ms` (-1: none), at least 0.
int timeout_until(int64_t deadline_ms, int64_t now_ms) {
  if (deadline_ms == NO_DEADLINE) return -1;
  return static_cast<int>(std::clamp<int64_t>(deadline_ms - now_ms, 0, INT_MAX));
}

}  // namespace

bool LinkWaiter::wait(LinkDirection direction, int64_t deadline_ms, bool with_keyboard) {
  for (;;) {
    const int due_ms = console_.show_status();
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
    const Waitable watched[SLOTS] = {
        link.waitable,
        with_keyboard ? keyboard_.key_waitable() : Waitable{},
        with_keyboard ? keyboard_.halt_waitable() : Waitable{},
        held_.held_output(),
    };
    Woken found[SLOTS] = {};
    if (!poller_.wait(watched, found, timeout_ms)) {  // a signal
      if (input) input_seen_ = false;
      return false;
    }
    if (found[HELD] != Woken::no) held_.on_writable();
    // A hang-up counts as ready: the read that follows tells what it is.
    const bool line = found[LINK] != Woken::no;
    if (input) input_seen_ = line;
    if (with_keyboard) keyboard_.seen(found[KEY] != Woken::no);
    if (line || found[KEY] != Woken::no || found[HALT] != Woken::no) return true;
    // Only the keyboard's rest ended, or the console took its output.
    if (deadline_ms != NO_DEADLINE && now_ms() >= deadline_ms) return false;
  }
}

LinkIo LinkWaiter::peek() {
  if (input_seen_) return {LinkFlow::moved, 1, {}};
  const LinkIo input = device_.peek();
  if (input.flow != LinkFlow::waiting || !keyboard_.may_act()) return input;
  wait_until(LinkDirection::input, now_ms(), true);
  return input_seen_ ? LinkIo{LinkFlow::moved, 1, {}} : input;
}
