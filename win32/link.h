// The link device (a serial port named by HEDRA_AUX, COM1 when unset) on
// Windows; the rules of stalls, losses and reopening are LinkSession's
// (serve/link_session.h), its reads, writes and waits those of every
// overlapped device (win32/overlapped_device.h).
//
// Principles of operation:
// - The port is opened exclusively and overlapped. Only what makes it a raw
//   binary line is set (binary mode, no XON/XOFF either way, no error or
//   null-byte replacement, no abort on error, no time-outs); speed, data
//   bits, parity, stop bits and the handshake lines stay as `mode` set them.
//   The port gets its own settings back on every way out, a break included.
// - What has arrived, and the progress of a write, are the driver's queues
//   (ClearCommError); a reply abandoned is purged from the output queue.
// - A reopened port gets the first open's line settings. A COM port is a
//   system device, not a path that another user could plant something at,
//   so the owner and session checks of the POSIX link have no counterpart
//   here.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "win32/overlapped_device.h"

class Win32LinkDevice final : public OverlappedDevice {
 public:
  /// Opens and prepares the port `name`; the reason of a failure is
  /// "<name>: <why>".
  static Result<std::unique_ptr<LinkDevice>> open(const std::string& name);
  ~Win32LinkDevice() override;

  Reopen reopen() override;
  void close() override;
  LineFormat line_format() override;
  LineSettings line_settings() override;

 private:
  Win32LinkDevice(std::string path, HANDLE port, const DCB& original, const COMMTIMEOUTS& timeouts);
  DWORD queued_input() override;
  void write_begun() override { queued_ = MAXDWORD; }
  bool drained() override;
  void purge_output() override;

  std::string path_;
  DCB first_;              // the line settings of the first open
  DCB original_;           // the port's own settings, given back at the end
  COMMTIMEOUTS original_timeouts_;
  DWORD queued_ = MAXDWORD;  // the pending write's output queue as last seen
};
