// The link device (a serial port named by HEDRA_AUX, COM1 when unset) on
// Windows; the rules of stalls, losses and reopening are LinkSession's
// (serve/link_session.h), and its waits, on the events of its overlapped
// I/O together with the keyboard, LinkWaiter's (serve/link_waiter.h) on
// win32/poller.h.
//
// Principles of operation:
// - The port is opened exclusively and overlapped. Only what makes it a raw
//   binary line is set (binary mode, no XON/XOFF either way, no error or
//   null-byte replacement, no abort on error, no time-outs); speed, data
//   bits, parity, stop bits and the handshake lines stay as `mode` set them.
//   The port gets its own settings back on every way out, a break included.
// - While idle one overlapped one-byte read is kept pending, and the server
//   sleeps in one WaitForMultipleObjects on that read, the console input and
//   the halt event: no busy waiting, no timer. A read's bytes arrive in a
//   buffer of the device's own, so that a read still pending when a request
//   is abandoned writes into nothing of the caller's.
// - A reopened port gets the first open's line settings. A COM port is a
//   system device, not a path that another user could plant something at,
//   so the owner and session checks of the POSIX link have no counterpart
//   here.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "host/console.h"
#include "host/link_device.h"
#include "host/link_port.h"
#include "win32/keyboard.h"

class Win32LinkDevice final : public LinkDevice {
 public:
  /// Opens and prepares the port `name`; null with a reason in `error`
  /// ("<name>: <why>") when it cannot be used.
  static std::unique_ptr<Win32LinkDevice> open(const std::string& name, std::string& error);
  ~Win32LinkDevice() override;
  Win32LinkDevice(const Win32LinkDevice&) = delete;
  Win32LinkDevice& operator=(const Win32LinkDevice&) = delete;

  Reopen reopen() override;
  LinkIo peek() override;
  LinkIo read(uint8_t* dst, size_t n) override;
  LinkIo write(const uint8_t* src, size_t n) override;
  /// Input: the event of the pending read, the idle one started when none
  /// is. Output: the event of the pending write.
  Armed arm(LinkDirection direction) override;
  void discard_output() override;
  void close() override;
  LineFormat line_format() override;
  LineSettings line_settings() override;

 private:
  Win32LinkDevice(std::string path, HANDLE port, const DCB& original, const COMMTIMEOUTS& timeouts);
  // Sees how the pending read stands, or starts one of `n` bytes; moved
  // once its bytes are in the buffer.
  LinkIo fill(DWORD n);
  // The finished read's `got` bytes are in the buffer.
  LinkIo arrived(DWORD got);
  // Hands out buffered bytes.
  LinkIo take(uint8_t* dst, size_t n);
  size_t buffered() const { return in_end_ - in_pos_; }
  // Bytes the driver has received and holds for a read; 0 when not known.
  DWORD queued_input();
  // True when the pending write's bytes have left the output queue since
  // the last look: progress, however slow the line.
  bool drained();
  // Cancels the pending read and write and waits until they have ended.
  void cancel_pending();

  std::string path_;
  HANDLE port_;
  DCB first_;              // the line settings of the first open
  DCB original_;           // the port's own settings, given back at the end
  COMMTIMEOUTS original_timeouts_;
  HANDLE read_event_;
  HANDLE write_event_;
  OVERLAPPED read_ov_{};
  bool read_pending_ = false;
  std::vector<uint8_t> in_;  // what the latest read asked for and got
  size_t in_pos_ = 0;        // bytes of it handed out
  size_t in_end_ = 0;        // bytes of it that arrived
  std::string failure_;      // why the latest read failed, until close()
  OVERLAPPED write_ov_{};
  bool write_pending_ = false;
  std::vector<uint8_t> out_;  // the bytes of the pending write
  DWORD queued_ = MAXDWORD;   // its output queue as last seen
};
