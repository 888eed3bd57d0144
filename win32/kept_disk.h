// The kept disk on Windows: the same file as on POSIX (disk/kept_disk_file.h),
// ".hedra-" + the link's name + ".disk" in the current directory
// (".hedra-COM1.disk"; ".hedra-COM1.N.disk" when a running server holds that
// name), or, where the current directory cannot be written, in the user's
// state directory under a name that carries the directory (host/
// kept_disk_names.h). Only its owner may open it. It is opened without sharing for as long as the server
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

/// The kept disk's name for `link_name`: ".hedra-COM1.disk" for "COM1" (or
/// "\\.\COM1").
std::string kept_disk_name(const std::string& link_name);

/// `word` as one word for cmd: as it stands when it holds no blank and none
/// of cmd's special characters, otherwise in double quotes.
std::string shell_word(const std::string& word);

/// Whether the file `info` describes is the one this process keeps its disk
/// in: the import never takes it.
bool is_own_kept_disk(const BY_HANDLE_FILE_INFORMATION& info);

/// Whether `path` leads to that file, by its identity, whatever the name.
bool leads_to_own_kept_disk(const std::string& path);

/// An existing kept disk, opened without sharing so that no server or other
/// recovery uses it meanwhile; closed by the destructor.
class Win32HeldKeptDisk final : public HeldKeptDisk {
 public:
  /// Opens `path`, never through a reparse point. `why` tells what went
  /// wrong unless held.
  explicit Win32HeldKeptDisk(const std::string& path);
  ~Win32HeldKeptDisk() override;
  Win32HeldKeptDisk(const Win32HeldKeptDisk&) = delete;
  Win32HeldKeptDisk& operator=(const Win32HeldKeptDisk&) = delete;

  Status status() const override { return status_; }
  const std::string& why() const override { return why_; }
  bool read_all(std::vector<uint8_t>& bytes) override;
  bool remove() override;
  bool write_at(size_t offset, const uint8_t* data, size_t size) override;
  bool writable() const override { return writable_; }

 private:
  std::string path_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool writable_ = false;
  std::string write_refused_;  // why it could not be opened for writing
  Status status_ = Status::failed;
  std::string why_;
};

/// The user's state directory for kept disks, %LOCALAPPDATA%\hedra-server
/// (inside the user's profile, which no other user may enter); empty
/// without LOCALAPPDATA.
std::string state_directory();

/// The kept disks that no running server holds: those of the current
/// directory, sorted, then those of the state directory with the directory
/// each came from (empty for the current one).
std::vector<FoundKeptDisk> find_kept_disks();

class Win32KeptDisk final : public KeptDisk {
 public:
  /// Sets a kept disk of `link_name` that no running server holds aside
  /// under a new numbered name, saying so in one line on standard error, then
  /// creates the file, unshared. Destroyed before start(), it removes the
  /// file again (nothing of the handheld's was in it).
  explicit Win32KeptDisk(const std::string& link_name);
  ~Win32KeptDisk() override;
  Win32KeptDisk(const Win32KeptDisk&) = delete;
  Win32KeptDisk& operator=(const Win32KeptDisk&) = delete;

  /// Writes the whole disk image, as imported, into the file: the session begins.
  void start() override;

  void store_sector(uint16_t sector) override;
  bool flush_pending() const override { return handle_ != INVALID_HANDLE_VALUE && pending_; }
  void flush() override;

  /// Records in the file that entry k's file has come back.
  void record(int k, KeptBack back) override;

  /// The end after write-back: removes the file when every file came back
  /// or is final, otherwise tells `console` where the disk is kept and how
  /// to recover.
  void finish(bool all_done, Console& console) override;
  /// Any other end that the server sees: the file stays; `console` is told.
  void leave(Console& console) override;
  std::string leave_text() const override;

 private:
  void create();
  std::string where() const;
  std::string recover_command() const;
  bool set_aside_leftover();
  bool write_at(size_t offset, const uint8_t* data, size_t size);
  void give_up(const char* call);
  void release();

  std::string name_;       // the file's name
  std::string directory_;  // the directory it is in
  std::string file_;       // the path to open it by
  bool in_state_directory_ = false;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool pending_ = false;
  bool started_ = false;
};

/// Removes the kept disk when its session has not begun (nothing of the
/// handheld's is in it): on the way out short of memory.
void kept_disk_remove_unused();

/// One line on standard error saying that the disk is kept and where, once
/// the session began; before that, the unused file is removed instead. Safe
/// from the break handler's thread.
void kept_disk_break_notice();
