// Standard input as the keyboard on Windows. A console: its input records
// are read (ReadConsoleInput), Ctrl-D is the key with character 0x04, every
// other record is discarded; Ctrl-C stays a break. A pipe or a file: its
// bytes are the keys, read by a thread of their own (a pipe cannot be waited
// on), and at its end the keyboard is no longer looked at.
#pragma once

#include <windows.h>

#include <atomic>

#include "host/poller.h"

class Win32Keyboard : public WaitableKeyboard {
 public:
  explicit Win32Keyboard(HANDLE in) : in_(in) {}
  ~Win32Keyboard() override;
  Win32Keyboard(const Win32Keyboard&) = delete;
  Win32Keyboard& operator=(const Win32Keyboard&) = delete;

  /// Puts a console into a mode without line input and echo, or starts the
  /// reader of a pipe or file.
  void start() override;
  bool halt_key_poll() override;
  bool halt_signalled() const override;
  /// The console's input, or the event of the reader of a pipe or file;
  /// unwatched when there is neither.
  Waitable key_waitable() override;
  /// The halt event of win32/signals.h.
  Waitable halt_waitable() override;
  /// The keyboard never rests.
  int rest_ms() override { return -1; }
  /// halt_key_poll looks at the keyboard for itself on every call: nothing
  /// a wait found is kept for it.
  void seen(bool) override {}
  void let_in() override {}
  /// Only a halt signal: halt_key_poll finds the keys without a wait.
  bool may_act() const override;

 private:
  void read_keys();

  HANDLE in_;
  bool console_ = false;
  DWORD original_mode_ = 0;
  HANDLE key_event_ = nullptr;  // set by the reader when it read HALT_KEY
  HANDLE reader_ = nullptr;
  std::atomic<bool> halt_key_{false};
};
