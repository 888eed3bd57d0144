// The host's directory search and file reading on Windows: FindFirstFile and
// FindNextFile over the pattern's directory, the DOS matcher
// (dos/dos_names.h) on the names, so that a pattern matches what it
// matches on a DOS-family host and never a name through its 8.3 alias.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dos/dos_names.h"
#include "host/dir_search.h"

// Only ordinary files are found: no directory, hidden or system file, no
// reparse point (a symbolic link or junction), and never a reserved device
// name (AUX.TXT would open a serial port).
class Win32DirSearch : public DirSearch {
 public:
  const PathRules& rules() const override { return dos_path_rules(); }
  std::unique_ptr<HostFile> open_file(const std::string& path) override;

 protected:
  Existing existing(const std::string& path) override;
  std::vector<std::string> list_matches(const std::string& dir, const std::string& wanted) override;
  bool own_file(const std::string& path) override;
};

// The listing that the start-up's wildcard expansion takes: files and
// subdirectories, neither hidden nor system ones.
class Win32DirListing : public DirListing {
 public:
  std::vector<std::string> list_directory(const std::string& dir) override;
};

/// The process's one directory search: a Win32DirSearch.
DirSearch& win32_dir_search();
