// What the Windows link devices that move their bytes by overlapped I/O
// share (a COM port: win32/link.h; a named pipe: win32/pipe_link.h): reads
// and writes that never wait, and events for the waits of LinkWaiter
// (serve/link_waiter.h) on win32/poller.h.
//
// Principles of operation:
// - While idle one overlapped one-byte read is kept pending, and the server
//   sleeps in one WaitForMultipleObjects on that read, the console input and
//   the halt event: no busy waiting, no timer. A read's bytes arrive in a
//   buffer of the device's own, so that a read still pending when a request
//   is abandoned writes into nothing of the caller's.
// - A read asks for what the device says has arrived (at least one byte),
//   so that it ends at once; a pending read is finished first, its byte
//   coming first.
// - A write is one overlapped WriteFile of the whole reply, kept going while
//   the device takes it; its bytes are the device's own copy.
// - A read that fails is the link lost; the failure is given again until
//   the device is closed.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "host/link_device.h"

class OverlappedDevice : public LinkDevice {
 public:
  /// Closes the events; the device's own class has closed its handle.
  ~OverlappedDevice() override;
  OverlappedDevice(const OverlappedDevice&) = delete;
  OverlappedDevice& operator=(const OverlappedDevice&) = delete;

  LinkIo peek() override;
  LinkIo read(uint8_t* dst, size_t n) override;
  LinkIo write(const uint8_t* src, size_t n) override;
  /// Input: the event of the pending read, the idle one started when none
  /// is. Output: the event of the pending write.
  Armed arm(LinkDirection direction) override;
  void discard_output() override;

 protected:
  OverlappedDevice();

  /// The open handle; INVALID_HANDLE_VALUE while closed.
  HANDLE handle() const { return handle_; }
  /// Serves `handle`, newly opened for overlapped I/O.
  void attach(HANDLE handle);
  /// Ends the pending I/O and forgets what was read and why it failed; the
  /// handle, given back, is the caller's to close.
  HANDLE detach();

  /// Bytes that have arrived and wait for a read; 0 when not known.
  virtual DWORD queued_input() = 0;
  /// A write has become pending: its progress is looked at from now on.
  virtual void write_begun() {}
  /// True when the pending write's bytes have left the device's queue since
  /// the last look: progress, however slow the line. False when not known.
  virtual bool drained() { return false; }
  /// Throws away what the device holds of the output, after a cancel.
  virtual void purge_output() {}
  /// The reason of a failed read or write with `code`, as the link's loss.
  virtual std::string failure_words(DWORD code);
  /// Whether a read that ends with no byte is the end of the link (a COM
  /// port, whose reads have no time-out), or only an empty message.
  virtual bool empty_read_ends() const { return true; }

 private:
  // Sees how the pending read stands, or starts one of `n` bytes; moved
  // once its bytes are in the buffer.
  LinkIo fill(DWORD n);
  // The finished read's `got` bytes are in the buffer.
  LinkIo arrived(DWORD got);
  // Hands out buffered bytes.
  LinkIo take(uint8_t* dst, size_t n);
  size_t buffered() const { return in_end_ - in_pos_; }
  LinkIo read_failed(DWORD code);
  // Cancels the pending read and write and waits until they have ended.
  void cancel_pending();

  HANDLE handle_ = INVALID_HANDLE_VALUE;
  HANDLE read_event_;
  HANDLE write_event_;
  OVERLAPPED read_ov_{};
  bool read_pending_ = false;
  std::vector<uint8_t> in_;  // what the latest read asked for and got
  size_t in_pos_ = 0;        // bytes of it handed out
  size_t in_end_ = 0;        // bytes of it that arrived
  std::string failure_;      // why the latest read failed, until detach()
  OVERLAPPED write_ov_{};
  bool write_pending_ = false;
  std::vector<uint8_t> out_;  // the bytes of the pending write
};
