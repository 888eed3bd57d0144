// The POSIX host's part of the serial port listing (ports/linux_ports.h):
// sysfs, /dev/serial and /proc read through the three calls of
// FileTreeReader, and never a device opened.
#pragma once

#include <string>
#include <vector>

#include "host/serial_ports.h"

// The tree under the directory `root` ("" for the system's own root).
// Only regular files are read: a path that leads to a device, a FIFO or a
// symbolic link is refused before anything is opened.
class PosixFileTree final : public FileTreeReader {
 public:
  explicit PosixFileTree(std::string root = "") : root_(std::move(root)) {}
  Result<std::vector<std::string>> list(const std::string& path) override;
  Result<std::string> read_small(const std::string& path) override;
  Result<std::string> link_target(const std::string& path) override;

 private:
  std::string root_;
};
