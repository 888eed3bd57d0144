// Standard input as the keyboard on Windows. A console: its input records
// are read (ReadConsoleInput), Ctrl-D is the key with character 0x04, every
// other record is discarded; Ctrl-C stays a break. A pipe or a file: its
// bytes are the keys, read by a thread of their own (a pipe cannot be waited
// on), and at its end the keyboard is no longer looked at.
#pragma once

#include <windows.h>

#include <atomic>

#include "host/link_port.h"

class Win32Keyboard : public Keyboard {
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
  /// The handle that turns signalled when a key may be waiting, or null.
  HANDLE wait_handle() const;

 private:
  void read_keys();

  HANDLE in_;
  bool console_ = false;
  DWORD original_mode_ = 0;
  HANDLE key_event_ = nullptr;  // set by the reader when it read HALT_KEY
  HANDLE reader_ = nullptr;
  std::atomic<bool> halt_key_{false};
};
