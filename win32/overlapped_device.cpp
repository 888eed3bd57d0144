/*
 * Moves a link's bytes by overlapped I/O, with at most one read and one write pending, each with
 * its own event for arm() to hand to the waiter. Input passes from fill() into in_ and from there
 * through take() to the caller; output is sent from the copy in out_. A read failure stays in
 * failure_ and answers every peek() and read() until detach(), which has to come before the handle
 * is closed.
 */
#include "win32/overlapped_device.h"

#include <algorithm>
#include <cstring>

#include "win32/error_text.h"
#include "win32/poller.h"

namespace {

LinkIo moved(size_t count) { return LinkIo::moved(count); }
LinkIo waiting() { return {}; }
LinkIo failed(std::string why) { return LinkIo(fail(std::move(why))); }

// Waits for what the overlapped I/O of `ov` did, after a cancel.
void wait_until_ended(HANDLE handle, OVERLAPPED& ov) {
  // The last argument makes this call block: until the I/O has really ended, the system may still
  // write into `ov` and the buffer.
  DWORD ignored = 0;
  GetOverlappedResult(handle, &ov, &ignored, TRUE);
  ResetEvent(ov.hEvent);
}

}  // namespace

OverlappedDevice::OverlappedDevice()
    : read_event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      write_event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
  in_.reserve(256);
}

OverlappedDevice::~OverlappedDevice() {
  CloseHandle(read_event_);
  CloseHandle(write_event_);
}

void OverlappedDevice::attach(HANDLE handle) { handle_ = handle; }

HANDLE OverlappedDevice::detach() {
  cancel_pending();
  const HANDLE handle = handle_;
  handle_ = INVALID_HANDLE_VALUE;
  in_pos_ = in_end_ = 0;
  failure_.clear();
  return handle;
}

std::string OverlappedDevice::failure_words(DWORD code) { return error_text(code); }

void OverlappedDevice::cancel_pending() {
  if (!read_pending_ && !write_pending_) return;
  // CancelIo reaches only I/O issued by the calling thread, so this has to run on the thread that
  // reads and writes.
  CancelIo(handle_);
  if (read_pending_) wait_until_ended(handle_, read_ov_);
  if (write_pending_) wait_until_ended(handle_, write_ov_);
  read_pending_ = write_pending_ = false;
}

LinkIo OverlappedDevice::arrived(DWORD got) {
  if (got == 0) return empty_read_ends() ? failed(failure_ = "end of file") : waiting();
  in_pos_ = 0;
  in_end_ = got;
  return moved(got);
}

LinkIo OverlappedDevice::read_failed(DWORD code) {
  read_pending_ = false;
  return failed(failure_ = failure_words(code));
}

// `n` counts only when a read is started; a pending one keeps its own size. in_ is resized only
// while no read is pending, so its storage never moves under the driver.
LinkIo OverlappedDevice::fill(DWORD n) {
  DWORD got = 0;
  if (!read_pending_) {
    in_.resize(n);
    read_ov_ = OVERLAPPED{};
    read_ov_.hEvent = read_event_;
    ResetEvent(read_event_);
    if (ReadFile(handle_, in_.data(), n, &got, &read_ov_)) return arrived(got);
    const DWORD code = GetLastError();
    if (code != ERROR_IO_PENDING) return read_failed(code);
    read_pending_ = true;
    return waiting();
  }
  if (GetOverlappedResult(handle_, &read_ov_, &got, FALSE)) {
    read_pending_ = false;
    return arrived(got);
  }
  const DWORD code = GetLastError();
  if (code == ERROR_IO_INCOMPLETE) return waiting();
  return read_failed(code);
}

LinkIo OverlappedDevice::take(uint8_t* dst, size_t n) {
  const size_t count = std::min(n, buffered());
  std::memcpy(dst, in_.data() + in_pos_, count);
  in_pos_ += count;
  return moved(count);
}

LinkIo OverlappedDevice::peek() {
  if (handle_ == INVALID_HANDLE_VALUE) return waiting();
  if (!failure_.empty()) return failed(failure_);
  if (buffered() > 0) return moved(buffered());
  return fill(1);  // the idle read, kept pending
}

LinkIo OverlappedDevice::read(uint8_t* dst, size_t n) {
  if (!failure_.empty()) return failed(failure_);
  if (buffered() > 0) return take(dst, n);
  // A read of a COM port with no time-out ends only when all its bytes are
  // here: it asks for what has arrived (at least one byte).
  if (!read_pending_) n = std::min<size_t>(n, std::max<DWORD>(1, queued_input()));
  // With n = 10 and 4 bytes queued, 4 are asked for and handed out. If the idle read was pending,
  // its single byte comes back first and the next call asks for the rest.
  LinkIo io = fill(static_cast<DWORD>(n));
  return io.flow() == LinkFlow::moved ? take(dst, n) : io;
}

// The caller repeats the call until the write ends; while one is pending, `src` and `n` are not
// looked at.
LinkIo OverlappedDevice::write(const uint8_t* src, size_t n) {
  DWORD done = 0;
  if (!write_pending_) {
    out_.assign(src, src + n);
    write_ov_ = OVERLAPPED{};
    write_ov_.hEvent = write_event_;
    ResetEvent(write_event_);
    if (WriteFile(handle_, out_.data(), static_cast<DWORD>(n), &done, &write_ov_)) {
      return done > 0 ? moved(done) : failed("nothing written");
    }
    if (GetLastError() != ERROR_IO_PENDING) return failed(failure_words(GetLastError()));
    write_pending_ = true;
    write_begun();
  }
  if (GetOverlappedResult(handle_, &write_ov_, &done, FALSE)) {
    write_pending_ = false;
    return done > 0 ? moved(done) : failed("nothing written");
  }
  if (GetLastError() != ERROR_IO_INCOMPLETE) {
    write_pending_ = false;
    return failed(failure_words(GetLastError()));
  }
  // Moving 0 bytes reports progress without an end. On a COM port whose output queue is seen at
  // 500 and then at 300 bytes, the first look gives waiting, the second moved(0).
  return drained() ? moved(0) : waiting();
}

Armed OverlappedDevice::arm(LinkDirection direction) {
  if (handle_ == INVALID_HANDLE_VALUE) return {};
  if (direction == LinkDirection::output) return {false, write_pending_ ? handle_waitable(write_event_) : Waitable{}};
  // Input is waited for through a pending read: the idle one when none is.
  if (!failure_.empty() || buffered() > 0) return {true, {}};
  // A read that ends or fails at once leaves nothing to wait for: its bytes or its failure are
  // kept for the next peek() or read().
  if (!read_pending_ && fill(1).flow() != LinkFlow::waiting) return {true, {}};
  return {false, handle_waitable(read_event_)};
}

void OverlappedDevice::discard_output() {
  // This ends the idle read too; the next peek() or arm() starts another.
  cancel_pending();
  purge_output();
}
