#include "win32/link.h"

#include <atomic>

#include "dos/dos_devices.h"
#include "win32/error_text.h"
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
    case ERROR_SHARING_VIOLATION: return LINK_IN_USE;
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

}  // namespace

Result<std::unique_ptr<LinkDevice>> Win32LinkDevice::open(const std::string& name) {
  std::string why;
  DWORD code = 0;
  DCB original{};
  COMMTIMEOUTS timeouts{};
  const std::string path = com_port_path(name);
  HANDLE port = open_port(path, nullptr, original, timeouts, why, code);
  if (port == INVALID_HANDLE_VALUE) return fail(name + ": " + why);
  at_break(restore_port_on_break);
  return std::unique_ptr<LinkDevice>(new Win32LinkDevice(path, port, original, timeouts));
}

Win32LinkDevice::Win32LinkDevice(std::string path, HANDLE port, const DCB& original, const COMMTIMEOUTS& timeouts)
    : path_(std::move(path)), first_(original), original_(original), original_timeouts_(timeouts) {
  attach(port);
}

Win32LinkDevice::~Win32LinkDevice() { close(); }

void Win32LinkDevice::close() {
  if (handle() == INVALID_HANDLE_VALUE) return;
  HANDLE port = detach();
  break_port = INVALID_HANDLE_VALUE;
  SetCommState(port, &original_);
  SetCommTimeouts(port, &original_timeouts_);
  CloseHandle(port);
}

DWORD Win32LinkDevice::queued_input() {
  COMSTAT stat{};
  DWORD errors = 0;
  return ClearCommError(handle(), &errors, &stat) ? stat.cbInQue : 0;
}

bool Win32LinkDevice::drained() {
  COMSTAT stat{};
  DWORD errors = 0;
  if (!ClearCommError(handle(), &errors, &stat) || stat.cbOutQue >= queued_) return false;
  const bool first_look = queued_ == MAXDWORD;
  queued_ = stat.cbOutQue;
  return !first_look;
}

void Win32LinkDevice::purge_output() { PurgeComm(handle(), PURGE_TXABORT | PURGE_TXCLEAR); }

LineSettings Win32LinkDevice::line_settings() {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(handle(), &dcb)) return {};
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
    attach(port);
    original_ = original;
    original_timeouts_ = timeouts;
    return Reopen(ReopenOutcome::opened);
  }
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Reopen(ReopenOutcome::absent);
  return Reopen(fail(why));
}
