#include "win32/link.h"
#include "win32/error_text.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "dos/dos_devices.h"
#include "win32/poller.h"
#include "win32/signals.h"

namespace {

// The port whose settings a break gives back (the handler runs on its own
// thread; the port is only ever replaced while no break can matter).
std::atomic<HANDLE> break_port{INVALID_HANDLE_VALUE};
DCB break_dcb{};

void restore_port_on_break() {
  HANDLE port = break_port.load();
  if (port != INVALID_HANDLE_VALUE) SetCommState(port, &break_dcb);
}

// Raw binary: nothing is translated, replaced or acted on in the data. The
// speed, character size, parity, stop bits and handshake lines stay.
DCB raw_line(DCB dcb) {
  dcb.fBinary = TRUE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  return dcb;
}

// A re-plugged adapter comes back with the driver's defaults: it gets the
// line as the user set it up for the handheld.
void take_line_settings(DCB& dcb, const DCB& line) {
  dcb.BaudRate = line.BaudRate;
  dcb.ByteSize = line.ByteSize;
  dcb.Parity = line.Parity;
  dcb.StopBits = line.StopBits;
  dcb.fParity = line.fParity;
  dcb.fOutxCtsFlow = line.fOutxCtsFlow;
  dcb.fOutxDsrFlow = line.fOutxDsrFlow;
  dcb.fDtrControl = line.fDtrControl;
  dcb.fRtsControl = line.fRtsControl;
  dcb.fDsrSensitivity = line.fDsrSensitivity;
}

std::string open_failure(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "no such port";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return "in use by another program";
    default: return error_text(code);
  }
}

// Opens and prepares the port; INVALID_HANDLE_VALUE with a reason when it
// cannot be used (`code` then holds the open's error, 0 for a refusal).
HANDLE open_port(const std::string& path, const DCB* first, DCB& original, COMMTIMEOUTS& timeouts,
                 std::string& why, DWORD& code) {
  code = 0;
  HANDLE port = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
  if (port == INVALID_HANDLE_VALUE) {
    code = GetLastError();
    why = open_failure(code);
    return port;
  }
  original.DCBlength = sizeof original;
  if (GetFileType(port) != FILE_TYPE_CHAR || !GetCommState(port, &original) || !GetCommTimeouts(port, &timeouts)) {
    why = "not a serial port";
    CloseHandle(port);
    return INVALID_HANDLE_VALUE;
  }
  DCB wanted = original;
  if (first) take_line_settings(wanted, *first);
  DCB raw = raw_line(wanted);
  SetCommState(port, &raw);
  // No time-outs: a read ends when its bytes are here, a write when the
  // line took them; the server's own waits bound both.
  COMMTIMEOUTS none{};
  SetCommTimeouts(port, &none);
  break_dcb = original;
  break_port = port;
  return port;
}

LineSettings::Parity parity_of(BYTE parity) {
  switch (parity) {
    case ODDPARITY: return LineSettings::Parity::odd;
    case EVENPARITY: return LineSettings::Parity::even;
    case MARKPARITY: return LineSettings::Parity::mark;
    case SPACEPARITY: return LineSettings::Parity::space;
    default: return LineSettings::Parity::none;
  }
}

LineSettings::Flow flow_of(const DCB& dcb) {
  if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) return LineSettings::Flow::rts_cts;
  if (dcb.fOutxDsrFlow || dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) return LineSettings::Flow::dtr_dsr;
  return LineSettings::Flow::none;
}

LineSettings settings_of(const DCB& dcb) {
  LineSettings line;
  line.baud = dcb.BaudRate;
  line.data_bits = dcb.ByteSize;
  line.parity = parity_of(dcb.Parity);
  line.stop_halves = dcb.StopBits == ONE5STOPBITS ? 3 : dcb.StopBits == TWOSTOPBITS ? 4 : 2;
  line.flow = flow_of(dcb);
  return line;
}

LinkIo moved(size_t count) { return {LinkFlow::moved, count, {}}; }
LinkIo waiting() { return {}; }
LinkIo failed(std::string why) { return {LinkFlow::failed, 0, std::move(why)}; }

// Waits for what the overlapped I/O of `ov` did, after a cancel.
void wait_until_ended(HANDLE port, OVERLAPPED& ov) {
  DWORD ignored = 0;
  GetOverlappedResult(port, &ov, &ignored, TRUE);
  ResetEvent(ov.hEvent);
}

}  // namespace

std::unique_ptr<Win32LinkDevice> Win32LinkDevice::open(const std::string& name, std::string& error) {
  std::string why;
  DWORD code = 0;
  DCB original{};
  COMMTIMEOUTS timeouts{};
  const std::string path = com_port_path(name);
  HANDLE port = open_port(path, nullptr, original, timeouts, why, code);
  if (port == INVALID_HANDLE_VALUE) {
    error = name + ": " + why;
    return nullptr;
  }
  at_break(restore_port_on_break);
  return std::unique_ptr<Win32LinkDevice>(new Win32LinkDevice(path, port, original, timeouts));
}

Win32LinkDevice::Win32LinkDevice(std::string path, HANDLE port, const DCB& original, const COMMTIMEOUTS& timeouts)
    : path_(std::move(path)),
      port_(port),
      first_(original),
      original_(original),
      original_timeouts_(timeouts),
      read_event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      write_event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
  in_.reserve(256);
}

Win32LinkDevice::~Win32LinkDevice() {
  close();
  CloseHandle(read_event_);
  CloseHandle(write_event_);
}

void Win32LinkDevice::close() {
  if (port_ == INVALID_HANDLE_VALUE) return;
  cancel_pending();
  break_port = INVALID_HANDLE_VALUE;
  SetCommState(port_, &original_);
  SetCommTimeouts(port_, &original_timeouts_);
  CloseHandle(port_);
  port_ = INVALID_HANDLE_VALUE;
  in_pos_ = in_end_ = 0;
  failure_.clear();
}

void Win32LinkDevice::cancel_pending() {
  if (!read_pending_ && !write_pending_) return;
  CancelIo(port_);
  if (read_pending_) wait_until_ended(port_, read_ov_);
  if (write_pending_) wait_until_ended(port_, write_ov_);
  read_pending_ = write_pending_ = false;
}

LinkIo Win32LinkDevice::arrived(DWORD got) {
  // A read with no time-out that gives nothing: the line has gone.
  if (got == 0) return failed(failure_ = "end of file");
  in_pos_ = 0;
  in_end_ = got;
  return moved(got);
}

LinkIo Win32LinkDevice::fill(DWORD n) {
  DWORD got = 0;
  if (!read_pending_) {
    in_.resize(n);
    read_ov_ = OVERLAPPED{};
    read_ov_.hEvent = read_event_;
    ResetEvent(read_event_);
    if (ReadFile(port_, in_.data(), n, &got, &read_ov_)) return arrived(got);
    const DWORD code = GetLastError();
    if (code != ERROR_IO_PENDING) return failed(failure_ = error_text(code));
    read_pending_ = true;
    return waiting();
  }
  if (GetOverlappedResult(port_, &read_ov_, &got, FALSE)) {
    read_pending_ = false;
    return arrived(got);
  }
  const DWORD code = GetLastError();
  if (code == ERROR_IO_INCOMPLETE) return waiting();
  read_pending_ = false;
  return failed(failure_ = error_text(code));
}

LinkIo Win32LinkDevice::take(uint8_t* dst, size_t n) {
  const size_t count = std::min(n, buffered());
  std::memcpy(dst, in_.data() + in_pos_, count);
  in_pos_ += count;
  return moved(count);
}

LinkIo Win32LinkDevice::peek() {
  if (port_ == INVALID_HANDLE_VALUE) return waiting();
  if (!failure_.empty()) return failed(failure_);
  if (buffered() > 0) return moved(buffered());
  return fill(1);  // the idle read, kept pending
}

DWORD Win32LinkDevice::queued_input() {
  COMSTAT stat{};
  DWORD errors = 0;
  return ClearCommError(port_, &errors, &stat) ? stat.cbInQue : 0;
}

LinkIo Win32LinkDevice::read(uint8_t* dst, size_t n) {
  if (!failure_.empty()) return failed(failure_);
  if (buffered() > 0) return take(dst, n);
  // A read with no time-out ends only when all its bytes are here: it asks
  // for what has arrived (at least one byte). A pending read (the idle one)
  // is finished first: its byte comes first.
  if (!read_pending_) n = std::min<size_t>(n, std::max<DWORD>(1, queued_input()));
  LinkIo io = fill(static_cast<DWORD>(n));
  return io.flow == LinkFlow::moved ? take(dst, n) : io;
}

bool Win32LinkDevice::drained() {
  COMSTAT stat{};
  DWORD errors = 0;
  if (!ClearCommError(port_, &errors, &stat) || stat.cbOutQue >= queued_) return false;
  const bool first_look = queued_ == MAXDWORD;
  queued_ = stat.cbOutQue;
  return !first_look;
}

LinkIo Win32LinkDevice::write(const uint8_t* src, size_t n) {
  DWORD done = 0;
  if (!write_pending_) {
    out_.assign(src, src + n);
    write_ov_ = OVERLAPPED{};
    write_ov_.hEvent = write_event_;
    ResetEvent(write_event_);
    if (WriteFile(port_, out_.data(), static_cast<DWORD>(n), &done, &write_ov_)) {
      return done > 0 ? moved(done) : failed("nothing written");
    }
    if (GetLastError() != ERROR_IO_PENDING) return failed(error_text(GetLastError()));
    write_pending_ = true;
    queued_ = MAXDWORD;
  }
  if (GetOverlappedResult(port_, &write_ov_, &done, FALSE)) {
    write_pending_ = false;
    return done > 0 ? moved(done) : failed("nothing written");
  }
  if (GetLastError() != ERROR_IO_INCOMPLETE) {
    write_pending_ = false;
    return failed(error_text(GetLastError()));
  }
  return drained() ? moved(0) : waiting();
}

Armed Win32LinkDevice::arm(LinkDirection direction) {
  if (port_ == INVALID_HANDLE_VALUE) return {};
  if (direction == LinkDirection::output) return {false, write_pending_ ? handle_waitable(write_event_) : Waitable{}};
  // Input is waited for through a pending read: the idle one when none is.
  if (!failure_.empty() || buffered() > 0) return {true, {}};
  if (!read_pending_ && fill(1).flow != LinkFlow::waiting) return {true, {}};
  return {false, handle_waitable(read_event_)};
}

void Win32LinkDevice::discard_output() {
  cancel_pending();
  PurgeComm(port_, PURGE_TXABORT | PURGE_TXCLEAR);
}

LineSettings Win32LinkDevice::line_settings() {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(port_, &dcb)) return {};
  return settings_of(dcb);
}

LineFormat Win32LinkDevice::line_format() { return format_of(settings_of(first_)); }

Reopen Win32LinkDevice::reopen() {
  std::string why;
  DWORD code = 0;
  DCB original{};
  COMMTIMEOUTS timeouts{};
  HANDLE port = open_port(path_, &first_, original, timeouts, why, code);
  if (port != INVALID_HANDLE_VALUE) {
    port_ = port;
    original_ = original;
    original_timeouts_ = timeouts;
    return {ReopenOutcome::opened, {}};
  }
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {ReopenOutcome::absent, {}};
  return {ReopenOutcome::refused, why};
}
