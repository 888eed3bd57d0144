// The kept disk on Windows: the same file as on POSIX (disk/kept_disk_file.h),
// ".hedra-" + the link's name + ".disk" in the current directory
// (".hedra-COM1.disk"), opened without sharing for as long as the server
// runs, which is its lock. The whole disk is written after the import; each
// accepted 'W' is written at its place before the acknowledgement (one
// WriteFile of 129 bytes), and the file is flushed (FlushFileBuffers) when
// the link goes idle and before write-back. It is removed after a write-back
// in which every file came back; any other end leaves it for hedra-recover.
// A kept disk of the same link that no running server holds is set aside
// under the first free ".hedra-COM1.N.disk" first.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "host/console.h"
#include "host/kept_disk.h"

/// ".hedra-COM1.disk" for the link "COM1" (or "\\.\COM1").
std::string win32_kept_disk_name(const std::string& link_name);

/// `word` as one word for cmd: as it stands, or in double quotes.
std::string cmd_word(const std::string& word);

class Win32KeptDisk final : public DiskKeeper {
 public:
  explicit Win32KeptDisk(const std::string& link_name);
  ~Win32KeptDisk() override;
  Win32KeptDisk(const Win32KeptDisk&) = delete;
  Win32KeptDisk& operator=(const Win32KeptDisk&) = delete;

  void start();
  void store_sector(uint16_t sector) override;
  bool flush_pending() const override { return handle_ != INVALID_HANDLE_VALUE && pending_; }
  void flush() override;
  void finish(bool all_back, Console& console);
  void leave(Console& console);

 private:
  void set_aside_leftover();
  bool write_at(size_t offset, const uint8_t* data, size_t size);
  void give_up(const char* call);
  void release();

  std::string name_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool pending_ = false;
  bool started_ = false;
};

/// An existing kept disk, opened without sharing (for hedra-recover).
class Win32HeldKeptDisk {
 public:
  enum class Status { held, absent, in_use, not_a_file, failed };
  explicit Win32HeldKeptDisk(const std::string& path);
  ~Win32HeldKeptDisk();
  Win32HeldKeptDisk(const Win32HeldKeptDisk&) = delete;
  Win32HeldKeptDisk& operator=(const Win32HeldKeptDisk&) = delete;
  Status status() const { return status_; }
  const std::string& why() const { return why_; }
  bool read_all(std::vector<uint8_t>& bytes);
  bool remove();

 private:
  std::string path_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  Status status_ = Status::failed;
  std::string why_;
};

/// For the break handler: one line on standard error saying where the disk
/// is kept, once the session began; before that the unused file is removed.
void win32_kept_disk_break_notice();

/// The kept disks of the current directory that no running server holds.
std::vector<std::string> win32_idle_kept_disks();
