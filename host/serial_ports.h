// The serial ports a host has, as its system lists them without opening
// any of them: standard error names them when the link cannot be opened,
// and hedra-server --ports prints them. What is listed and how it is shown
// is portable (ports/); each host supplies only its reading:
//   Linux    a read-only file tree (FileTreeReader) over /sys/class/tty,
//            /dev/serial/by-id and /proc/consoles
//   Windows  the registry's list of serial ports (RegisteredPort) and what
//            the device installer tells of each
#pragma once

#include <string>
#include <vector>

#include "host/result.h"

// One port, each part empty (or -1) where the system tells nothing of it.
struct SerialPort {
  std::string device;    // what HEDRA_AUX takes: "/dev/ttyUSB0", "COM3"
  std::string maker;     // the USB adapter's manufacturer string
  std::string product;   // its product string; on Windows the friendly name
  std::string usb_id;    // vendor:product, "0403:6001"
  std::string driver;    // "ftdi_sio", "serial8250"; Windows: its service
  int latency_ms = -1;   // an FTDI adapter's latency timer
  std::string by_id;     // its lasting name, /dev/serial/by-id/...
  bool console = false;  // the system console writes to it
  // Where `console`: the console= words of the kernel's command line that
  // name it (all of them when none does), or "" when it names no console.
  std::string console_setting;
};

// A directory tree read through three calls, with "/"-separated paths from
// its root ("/sys/class/tty"); symbolic links are never followed by the
// reader itself, so the tree's own links can be walked as the kernel would.
class FileTreeReader {
 public:
  virtual ~FileTreeReader() = default;
  /// The names in the directory `path` (a link to one counts), without "."
  /// and "..", in any order; a failure when it cannot be listed.
  virtual Result<std::vector<std::string>> list(const std::string& path) = 0;
  /// The contents of the file `path`, of which only the first 4 KiB are
  /// read (the attributes read here are a line each).
  virtual Result<std::string> read_small(const std::string& path) = 0;
  /// The target of the symbolic link `path` as it is stored; a failure
  /// when `path` is no symbolic link.
  virtual Result<std::string> link_target(const std::string& path) = 0;
};

// One value of Windows's list of serial ports (the registry's
// HKLM\HARDWARE\DEVICEMAP\SERIALCOMM), and what the device installer
// (SetupAPI) tells of the device that has that port name.
struct RegisteredPort {
  std::string kernel_name;  // the value's name: "\Device\Serial0"
  std::string port;         // its data: "COM1"
  std::string friendly;     // the installer's friendly name, or ""
  std::string service;      // the driver's service: "Serial", "FTDIBUS", or ""
  std::string hardware_id;  // the first hardware id: "USB\VID_0403&PID_6001", or ""
};
