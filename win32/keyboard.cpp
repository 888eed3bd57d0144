/*
 * Tells whether the halt key or a halt signal has come, from either kind of standard input.
 * start() chooses: a console's records are polled by halt_key_poll() itself, anything else is read
 * by a thread that reports through halt_key_ and key_event_. The console's old mode is given back
 * by the destructor or, on a break, by the handler, which finds it through break_console.
 */
#include "win32/keyboard.h"

#include "win32/poller.h"
#include "win32/signals.h"

namespace {

// The console whose input mode a break gives back (the handler runs on a
// thread of its own).
std::atomic<HANDLE> break_console{INVALID_HANDLE_VALUE};
DWORD break_console_mode = 0;

void restore_console_on_break() {
  HANDLE in = break_console.load();
  if (in != INVALID_HANDLE_VALUE) SetConsoleMode(in, break_console_mode);
}

}  // namespace

Win32Keyboard::~Win32Keyboard() {
  if (console_) {
    break_console = INVALID_HANDLE_VALUE;
    SetConsoleMode(in_, original_mode_);
  }
}

void Win32Keyboard::start() {
  if (in_ == nullptr || in_ == INVALID_HANDLE_VALUE) return;
  if (GetConsoleMode(in_, &original_mode_)) {
    console_ = true;
    // The mode is stored before the handle, so a handler that sees the handle also sees the mode.
    break_console_mode = original_mode_;
    break_console = in_;
    at_break(restore_console_on_break);
    // Processed input stays on, so Ctrl-C is still the break.
    SetConsoleMode(in_, ENABLE_PROCESSED_INPUT);
    return;
  }
  key_event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  reader_ = CreateThread(
      nullptr, 0, [](void* self) -> DWORD {
        static_cast<Win32Keyboard*>(self)->read_keys();
        return 0;
      },
      this, 0, nullptr);
}

void Win32Keyboard::read_keys() {
  for (;;) {
    uint8_t key = 0;
    DWORD n = 0;
    if (!ReadFile(in_, &key, 1, &n, nullptr) || n == 0) return;  // end of input
    if (key == HALT_KEY) {
      // The flag goes first: whoever the event wakes must find it set.
      halt_key_ = true;
      SetEvent(key_event_);
      return;
    }
  }
}

Waitable Win32Keyboard::key_waitable() { return handle_waitable(console_ ? in_ : key_event_); }

Waitable Win32Keyboard::halt_waitable() { return ::halt_event_waitable(); }

bool Win32Keyboard::may_act() const { return halt_event_arrived(); }

bool Win32Keyboard::halt_signalled() const { return halt_event_arrived(); }

bool Win32Keyboard::halt_key_poll() {
  if (halt_event_arrived()) return true;
  if (!console_) return halt_key_;
  DWORD events = 0;
  // The count is asked first because ReadConsoleInputA blocks on an empty queue.
  while (GetNumberOfConsoleInputEvents(in_, &events) && events > 0) {
    INPUT_RECORD record{};
    DWORD n = 0;
    if (!ReadConsoleInputA(in_, &record, 1, &n) || n == 0) return false;
    if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;  // not a key
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    const bool ctrl = key.dwControlKeyState & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED);
    // The first key pressed decides, and later records wait for the next call: after 'a' and
    // Ctrl-D this call gives false, the next one true.
    return static_cast<uint8_t>(key.uChar.AsciiChar) == HALT_KEY || (ctrl && key.wVirtualKeyCode == 'D');
  }
  return false;
}
