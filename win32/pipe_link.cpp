/*
 * Opens, closes and peeks at the client end of a named pipe; the base class holds the handle that
 * reopen() attaches and close() detaches.
 */
#include "win32/pipe_link.h"

#include "win32/error_text.h"

Win32PipeDevice::~Win32PipeDevice() { close(); }

void Win32PipeDevice::close() {
  if (handle() != INVALID_HANDLE_VALUE) CloseHandle(detach());
}

Reopen Win32PipeDevice::reopen() {
  HANDLE pipe = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe != INVALID_HANDLE_VALUE) {
    attach(pipe);
    return Reopen(ReopenOutcome::opened);
  }
  // An absent pipe is an outcome of its own, so the caller can try again; a busy pipe or any other
  // error is refused with its reason.
  const DWORD code = GetLastError();
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return Reopen(ReopenOutcome::absent);
    case ERROR_PIPE_BUSY: return Reopen(fail(LINK_IN_USE));
    default: return Reopen(fail(error_text(code)));
  }
}

DWORD Win32PipeDevice::queued_input() {
  DWORD available = 0;
  // A failed peek counts as no bytes waiting.
  return PeekNamedPipe(handle(), nullptr, 0, nullptr, &available, nullptr) ? available : 0;
}

std::string Win32PipeDevice::failure_words(DWORD code) {
  switch (code) {
    case ERROR_BROKEN_PIPE:
    case ERROR_PIPE_NOT_CONNECTED:
    case ERROR_NO_DATA: return "the other end closed the pipe";
    default: return error_text(code);
  }
}
