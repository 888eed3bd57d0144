// Waiting on several things at once, the same way on every host: the link,
// the keyboard, the halt signal and a console that holds output. Each of them
// says what can be waited on as a Waitable, which portable code carries
// without looking inside; the host's Poller (posix/poller.h: poll;
// win32/poller.h: WaitForMultipleObjects) waits on a short list of them.
// What to wait on and what a wake-up means is LinkWaiter's
// (serve/link_waiter.h), so that any kind of link device plugs in without a
// wait of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "host/console.h"
#include "host/link_port.h"
#include "host/result.h"

// Something a wait can watch, named the host's way.
struct Waitable {
  enum class Kind : uint8_t {
    none,      // nothing to watch: the entry is skipped
    readable,  // a descriptor, for input (or a hang-up)
    writable,  // a descriptor, for room to write
    handle,    // a handle that turns signalled (Windows)
  };
  Kind kind = Kind::none;
  intptr_t token = 0;  // the descriptor or the handle, as the host made it

  bool watched() const { return kind != Kind::none; }
};

// What a wait found of one waitable.
enum class Woken : uint8_t {
  no,       // nothing
  ready,    // ready for what it was watched for
  hung_up,  // its other end went away or it failed: the next read or write tells
};

class Poller {
 public:
  virtual ~Poller() = default;

  /// Waits until one of `watched` is ready or until `timeout_ms` have passed
  /// (-1: no limit; 0: one look without waiting). found[i] tells what became
  /// of watched[i]; `found` is as long as `watched`. A host that tells one
  /// ready waitable at a time (Windows) marks the first. The number found
  /// (0: the time ran out); a failure when a signal interrupted the wait or
  /// the wait failed. Unwatched entries are never found; with none watched
  /// the wait only sleeps.
  virtual Result<size_t> wait(std::span<const Waitable> watched, std::span<Woken> found, int timeout_ms) = 0;

  /// Milliseconds on the monotonic clock that the timeouts run by.
  virtual int64_t now_ms() = 0;
};

// The keyboard as a wait watches it, together with the halt signals that the
// keyboard reports (host/link_port.h).
class WaitableKeyboard : public Keyboard {
 public:
  /// What to watch for a key; unwatched while none can be read now (end of
  /// input, a rest).
  virtual Waitable key_waitable() = 0;
  /// What to watch for a halt signal; unwatched when the host has none.
  virtual Waitable halt_waitable() = 0;
  /// The milliseconds until a resting keyboard is watched again (a wait
  /// that watches the keyboard must end by then), or -1 when it does not
  /// rest. Ends a rest that is over.
  virtual int rest_ms() = 0;
  /// What the latest wait that watched the keyboard found of the key
  /// waitable: halt_key_poll may skip its look while nothing was.
  virtual void seen(bool waiting) = 0;
  /// A stall lets the keyboard in: the next halt_key_poll looks at it even
  /// though no wait watched it since.
  virtual void let_in() = 0;
  /// True when halt_key_poll may act on what a wait would tell it (a key
  /// seen waiting, a halt signal): a question whether link input is waiting
  /// then looks at the link first. A keyboard that looks for its keys itself
  /// in every halt_key_poll says so for a halt signal only.
  virtual bool may_act() const = 0;
};

// A console that holds output it could not write, as a wait watches it.
class ConsoleWaits {
 public:
  virtual ~ConsoleWaits() = default;
  /// What to watch while held output waits for the console to take more;
  /// unwatched otherwise.
  virtual Waitable held_output() const = 0;
  /// The held output's waitable was found: writes what the console takes.
  virtual void on_writable() = 0;
  /// As held_output, for standard error's held lines (where the host holds
  /// them apart from the console's); unwatched by default.
  virtual Waitable held_error_output() const { return {}; }
  /// held_error_output() was found: writes what standard error takes.
  virtual void on_error_output_writable() {}

  /// A console that never holds output for a wait (it writes by itself).
  static ConsoleWaits& none();
};
