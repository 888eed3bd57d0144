// A named pipe as the link (\\.\pipe\NAME): the serial port of a virtual
// machine (VirtualBox, Hyper-V, VMware), which makes the pipe and waits for
// a client; the server is that client.
//
// Principles of operation:
// - The device is handed over closed: the session opens it at its first
//   wait and then, while the pipe does not exist (the machine not started),
//   every second; a pipe whose one instance another client holds is
//   refused as in use, once.
// - It is opened overlapped and read and written as every overlapped device
//   (win32/overlapped_device.h), with no line settings: a pipe has no speed.
// - A broken pipe (the machine stopped, or its end closed) is a loss; the
//   disk is kept and the pipe reopened once it is there again.
// - The pipe's server may only identify the server, never act as it
//   (SECURITY_IDENTIFICATION). Who made the pipe is not checked: Hyper-V
//   makes it as the virtual machine's own account.
#pragma once

#include <string>

#include "win32/overlapped_device.h"

class Win32PipeDevice final : public OverlappedDevice {
 public:
  /// The pipe `path` ("\\.\pipe\NAME"), closed.
  explicit Win32PipeDevice(std::string path) : path_(std::move(path)) {}
  ~Win32PipeDevice() override;

  Reopen reopen() override;
  void close() override;
  /// No speed: the console's indicator keeps a frame.
  LineFormat line_format() override { return {}; }
  LineSettings line_settings() override { return {}; }
  bool starts_open() const override { return false; }
  std::string describe() override { return "named pipe, connected"; }
  std::string describe_start() override { return "named pipe, waiting for the emulator to make it"; }

 private:
  /// PeekNamedPipe's count of bytes waiting.
  DWORD queued_input() override;
  /// A broken pipe in words of its own.
  std::string failure_words(DWORD code) override;
  /// A message of no bytes is none.
  bool empty_read_ends() const override { return false; }

  std::string path_;
};
