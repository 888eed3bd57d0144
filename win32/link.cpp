#include "win32/link.h"
#include "win32/error_text.h"
#include "serve/link_messages.h"

#include "dos/dos_devices.h"
#include "win32/signals.h"

namespace {

// The port whose settings a break gives back (the handler runs on its own
// thread; the port is only ever replaced while no break can matter).
std::atomic<HANDLE> break_port{INVALID_HANDLE_VALUE};
DCB break_dcb{};
std::atomic<HANDLE> break_console{INVALID_HANDLE_VALUE};
DWORD break_console_mode = 0;

void restore_port_on_break() {
  HANDLE port = break_port.load();
  if (port != INVALID_HANDLE_VALUE) SetCommState(port, &break_dcb);
}

void restore_console_on_break() {
  HANDLE in = break_console.load();
  if (in != INVALID_HANDLE_VALUE) SetConsoleMode(in, break_console_mode);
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

}  // namespace

int64_t monotonic_ms() { return static_cast<int64_t>(GetTickCount64()); }

// ---- keyboard ----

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
      halt_key_ = true;
      SetEvent(key_event_);
      return;
    }
  }
}

HANDLE Win32Keyboard::wait_handle() const {
  if (console_) return in_;
  return key_event_;
}

bool Win32Keyboard::halt_key_poll() {
  if (halt_event_received()) return true;
  if (!console_) return halt_key_;
  DWORD events = 0;
  while (GetNumberOfConsoleInputEvents(in_, &events) && events > 0) {
    INPUT_RECORD record{};
    DWORD n = 0;
    if (!ReadConsoleInputA(in_, &record, 1, &n) || n == 0) return false;
    if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;  // not a key
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    const bool ctrl = key.dwControlKeyState & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED);
    return static_cast<uint8_t>(key.uChar.AsciiChar) == HALT_KEY || (ctrl && key.wVirtualKeyCode == 'D');
  }
  return false;
}

// ---- link ----

std::unique_ptr<Win32Link> Win32Link::open(const std::string& name, Win32Keyboard& keyboard, Console& console,
                                           std::string& error) {
  std::string why;
  DWORD code = 0;
  DCB original{};
  COMMTIMEOUTS timeouts{};
  HANDLE port = open_port(com_port_path(name), nullptr, original, timeouts, why, code);
  if (port == INVALID_HANDLE_VALUE) {
    error = name + ": " + why;
    return nullptr;
  }
  at_break(restore_port_on_break);
  return std::unique_ptr<Win32Link>(new Win32Link(name, port, original, timeouts, keyboard, console));
}

Win32Link::Win32Link(std::string name, HANDLE port, const DCB& original, const COMMTIMEOUTS& timeouts,
                     Win32Keyboard& keyboard, Console& console)
    : name_(std::move(name)),
      path_(com_port_path(name_)),
      port_(port),
      first_(original),
      original_(original),
      original_timeouts_(timeouts),
      keyboard_(keyboard),
      console_(console),
      read_event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      write_event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

Win32Link::~Win32Link() {
  release();
  CloseHandle(read_event_);
  CloseHandle(write_event_);
}

void Win32Link::release() {
  if (port_ == INVALID_HANDLE_VALUE) return;
  if (read_pending_) cancel_io(read_event_, read_ov_);
  break_port = INVALID_HANDLE_VALUE;
  SetCommState(port_, &original_);
  SetCommTimeouts(port_, &original_timeouts_);
  CloseHandle(port_);
  port_ = INVALID_HANDLE_VALUE;
  read_pending_ = byte_waiting_ = idle_read_ = false;
}

void Win32Link::cancel_io(HANDLE event, OVERLAPPED& ov) {
  CancelIo(port_);
  DWORD ignored = 0;
  GetOverlappedResult(port_, &ov, &ignored, TRUE);
  ResetEvent(event);
  if (event == read_event_) read_pending_ = idle_read_ = false;
}

Win32Link::Io Win32Link::start_read(uint8_t* dst, DWORD n) {
  read_ov_ = OVERLAPPED{};
  read_ov_.hEvent = read_event_;
  ResetEvent(read_event_);
  read_count_ = 0;
  if (ReadFile(port_, dst, n, &read_count_, &read_ov_)) return Io::done;
  const DWORD code = GetLastError();
  if (code == ERROR_IO_PENDING) {
    read_pending_ = true;
    return Io::pending;
  }
  lose(error_text(code));
  return Io::failed;
}

Win32Link::Io Win32Link::check_read(bool wait) {
  if (!read_pending_) return Io::done;
  if (GetOverlappedResult(port_, &read_ov_, &read_count_, wait ? TRUE : FALSE)) {
    read_pending_ = false;
    return Io::done;
  }
  const DWORD code = GetLastError();
  if (code == ERROR_IO_INCOMPLETE) return Io::pending;
  read_pending_ = false;
  lose(error_text(code));
  return Io::failed;
}

bool Win32Link::idle_byte_ready() {
  if (port_ == INVALID_HANDLE_VALUE) return false;
  if (byte_waiting_) return true;
  Io io = read_pending_ ? check_read(false) : Io::failed;
  if (port_ == INVALID_HANDLE_VALUE) return false;  // that read lost the link
  if (!read_pending_ && io != Io::done) {
    idle_read_ = true;
    io = start_read(&idle_byte_, 1);
  }
  if (io != Io::done) return false;
  idle_read_ = false;
  if (read_count_ == 1) {
    byte_waiting_ = true;
    return true;
  }
  // A read with no time-out that gives nothing: the line has gone.
  lose("end of file");
  return false;
}

bool Win32Link::link_ready() { return idle_byte_ready(); }

void Win32Link::wait_for_input(int timeout_ms) {
  HANDLE handles[3];
  DWORD count = 0;
  const bool connected = port_ != INVALID_HANDLE_VALUE;
  if (connected) {
    if (idle_byte_ready() || port_ == INVALID_HANDLE_VALUE) return;
    handles[count++] = read_event_;
  }
  if (HANDLE key = keyboard_.wait_handle()) handles[count++] = key;
  if (HANDLE halt = halt_event_handle()) handles[count++] = halt;
  const DWORD wait_ms = connected ? (timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms)) : RETRY_MS;
  const DWORD woke = count ? WaitForMultipleObjects(count, handles, FALSE, wait_ms) : (Sleep(wait_ms), WAIT_TIMEOUT);
  if (!connected && woke == WAIT_TIMEOUT) try_reopen();
}

bool Win32Link::wait_with_stall(HANDLE io, int64_t& stall_at, bool& stalled) {
  if (!stalled) {
    const int64_t now = monotonic_ms();
    if (stall_at == 0) stall_at = now + STALL_MS;
    if (now < stall_at) {
      WaitForSingleObject(io, static_cast<DWORD>(stall_at - now));
      return false;
    }
    stalled = true;
  }
  if (keyboard_.halt_key_poll()) return true;
  HANDLE handles[3] = {io};
  DWORD count = 1;
  if (HANDLE key = keyboard_.wait_handle()) handles[count++] = key;
  if (HANDLE halt = halt_event_handle()) handles[count++] = halt;
  WaitForMultipleObjects(count, handles, FALSE, INFINITE);
  return false;
}

LinkRead Win32Link::link_read(uint8_t* dst, size_t n) {
  if (port_ == INVALID_HANDLE_VALUE) return LinkRead::lost;
  size_t got = 0;
  int64_t stall_at = 0;
  bool stalled = false;
  while (got < n) {
    if (byte_waiting_) {
      dst[got++] = idle_byte_;
      byte_waiting_ = false;
      stall_at = 0;
      stalled = false;
      continue;
    }
    Io io = Io::pending;
    if (!read_pending_) io = start_read(dst + got, static_cast<DWORD>(n - got));
    while (io == Io::pending) {
      if (wait_with_stall(read_event_, stall_at, stalled)) {
        cancel_io(read_event_, read_ov_);
        return LinkRead::halted;
      }
      io = check_read(false);
    }
    if (io == Io::failed) return LinkRead::lost;
    if (idle_read_) {
      // The idle read finished while the request went on: its byte comes first.
      idle_read_ = false;
      if (read_count_ == 1) byte_waiting_ = true;
      continue;
    }
    if (read_count_ == 0) {
      lose("end of file");
      return LinkRead::lost;
    }
    got += read_count_;
    stall_at = 0;
    stalled = false;
  }
  return LinkRead::complete;
}

LinkWrite Win32Link::link_write(const uint8_t* src, size_t n) {
  while (n > 0 && port_ != INVALID_HANDLE_VALUE) {
    OVERLAPPED ov{};
    ov.hEvent = write_event_;
    ResetEvent(write_event_);
    DWORD done = 0;
    if (!WriteFile(port_, src, static_cast<DWORD>(n), &done, &ov)) {
      // A failed line shows itself to the next read.
      if (GetLastError() != ERROR_IO_PENDING) return LinkWrite::sent;
      int64_t stall_at = 0;
      bool stalled = false;
      DWORD queued = MAXDWORD;
      while (!GetOverlappedResult(port_, &ov, &done, FALSE)) {
        if (GetLastError() != ERROR_IO_INCOMPLETE) return LinkWrite::sent;
        // Bytes leaving the output queue are progress, however slow the line.
        COMSTAT stat{};
        DWORD errors = 0;
        if (ClearCommError(port_, &errors, &stat) && stat.cbOutQue < queued) {
          if (queued != MAXDWORD) stall_at = 0, stalled = false;
          queued = stat.cbOutQue;
        }
        if (wait_with_stall(write_event_, stall_at, stalled)) {
          // The line took nothing for a while and the operator halted: the
          // rest of the reply is thrown away.
          cancel_io(write_event_, ov);
          PurgeComm(port_, PURGE_TXABORT | PURGE_TXCLEAR);
          return LinkWrite::halted;
        }
      }
    }
    if (done == 0) return LinkWrite::sent;
    src += done;
    n -= done;
  }
  return LinkWrite::sent;
}

void Win32Link::lose(const std::string& why) {
  release();
  console_.print(link_lost_line(name_, why));
}

void Win32Link::try_reopen() {
  std::string why;
  DWORD code = 0;
  DCB original{};
  COMMTIMEOUTS timeouts{};
  HANDLE port = open_port(path_, &first_, original, timeouts, why, code);
  if (port != INVALID_HANDLE_VALUE) {
    port_ = port;
    original_ = original;
    original_timeouts_ = timeouts;
    refused_.clear();
    console_.print(link_back_line(name_));
    return;
  }
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    refused_.clear();  // nothing there yet: the usual wait
    return;
  }
  if (why == refused_) return;  // said once, not every second
  refused_ = why;
  console_.print(link_refused_line(name_, why));
}
