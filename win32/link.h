// The link (a serial port named by HEDRA_AUX, COM1 when unset) and the
// keyboard (standard input) on Windows, served by waits on handles.
//
// Principles of operation:
// - The port is opened exclusively and overlapped. Only what makes it a raw
//   binary line is set (binary mode, no XON/XOFF either way, no error or
//   null-byte replacement, no abort on error, no time-outs); speed, data
//   bits, parity, stop bits and the handshake lines stay as `mode` set them.
//   The port gets its own settings back on every way out, a break included.
// - While idle one overlapped one-byte read is kept pending, and the server
//   sleeps in one WaitForMultipleObjects on that read, the console input and
//   the halt event: no busy waiting, no timer.
// - A request whose bytes stop for more than STALL_MS, or a reply that the
//   line does not take for that long, lets the keyboard and the halt event
//   in, so that Ctrl-D (or closing the window) still halts with write-back.
// - A failed read (a pulled USB adapter) loses the link: the server says so,
//   keeps the disk, and tries to open the same port again every RETRY_MS,
//   giving it the first open's line settings. A COM port is a system device,
//   not a path that another user could plant something at, so the owner and
//   session checks of the POSIX link have no counterpart here.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>

#include "host/console.h"
#include "host/link_port.h"

constexpr int STALL_MS = 1000;
constexpr int RETRY_MS = 1000;

// Standard input as the keyboard. A console: its input records are read
// (ReadConsoleInput), Ctrl-D is the key with character 0x04, every other
// record is discarded; Ctrl-C stays a break. A pipe or a file: its bytes are
// the keys, read by a thread of their own (a pipe cannot be waited on), and
// at its end the keyboard is no longer looked at.
class Win32Keyboard : public Keyboard {
 public:
  explicit Win32Keyboard(HANDLE in) : in_(in) {}
  ~Win32Keyboard() override;
  Win32Keyboard(const Win32Keyboard&) = delete;
  Win32Keyboard& operator=(const Win32Keyboard&) = delete;

  /// Puts a console into a mode without line input and echo, or starts the
  /// reader of a pipe or file.
  void start();
  bool halt_key_poll() override;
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

class Win32Link : public LinkPort {
 public:
  /// Opens and prepares the port `name`; null with a reason in `error`
  /// ("<name>: <why>") when it cannot be used.
  static std::unique_ptr<Win32Link> open(const std::string& name, Win32Keyboard& keyboard, Console& console,
                                         std::string& error);
  ~Win32Link() override;

  bool link_ready() override;
  void wait_for_input(int timeout_ms = -1) override;
  LinkRead link_read(uint8_t* dst, size_t n) override;
  LinkWrite link_write(const uint8_t* src, size_t n) override;

 private:
  Win32Link(std::string name, HANDLE port, const DCB& original, const COMMTIMEOUTS& timeouts,
            Win32Keyboard& keyboard, Console& console);
  enum class Io { done, pending, failed };
  // Starts an overlapped read of `n` bytes into `dst`, or sees how it stands.
  Io start_read(uint8_t* dst, DWORD n);
  Io check_read(bool wait);
  // Keeps the idle one-byte read pending; true when its byte is here.
  bool idle_byte_ready();
  // Waits for `io` (the read's or the write's event) with the stall rule:
  // the keyboard and the halt event only once STALL_MS passed without
  // progress. True when the operator halted meanwhile.
  bool wait_with_stall(HANDLE io, int64_t& stall_at, bool& stalled);
  void cancel_io(HANDLE event, OVERLAPPED& ov);
  void lose(const std::string& why);
  void try_reopen();
  void release();

  std::string name_;
  std::string path_;
  HANDLE port_;
  DCB first_;              // the line settings of the first open
  DCB original_;           // the port's own settings, given back at the end
  COMMTIMEOUTS original_timeouts_;
  Win32Keyboard& keyboard_;
  Console& console_;
  HANDLE read_event_;
  HANDLE write_event_;
  OVERLAPPED read_ov_{};
  bool read_pending_ = false;
  DWORD read_count_ = 0;     // bytes the finished read gave
  uint8_t idle_byte_ = 0;    // the idle read's byte
  bool idle_read_ = false;   // the pending or finished read is the idle one
  bool byte_waiting_ = false;
  std::string refused_;      // why the latest reopen failed, as shown
};

/// Milliseconds since some fixed time, for stall deadlines.
int64_t monotonic_ms();
