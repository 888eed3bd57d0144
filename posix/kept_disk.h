// The kept disk as a file in the current directory, through POSIX calls.
//
// Principles of operation:
// - The file is ".hedra-" + the last component of the link path + ".disk",
//   so that servers on two links in one directory never meet (a second
//   server on a link of the same name takes ".hedra-ttyUSB0.1.disk"). Where
//   the current directory cannot hold it (posix/kept_place.h), it is kept
//   in the user's state directory, named after the link and the directory
//   (host/kept_disk_names.h). It is created
//   with O_EXCL | O_NOFOLLOW, mode 0600, and locked (flock) for as long as the
//   server runs: a kept disk that nobody holds is left from a session that
//   did not finish.
// - After the import the whole disk is written once, into a shared mapping
//   of the file whose space posix_fallocate reserved; every accepted 'W' is
//   then a copy of its sector and mark into the mapping, made before the
//   acknowledgement, so an acknowledged sector survives the death of the
//   process, at no system call. (Where the space cannot be reserved or the
//   file mapped, each 'W' is one pwrite instead.) The file is flushed
//   (fdatasync) when the link has gone idle and before write-back.
// - It is removed after a write-back in which every file came back; any
//   other end leaves it for hedra-recover.
// - If it cannot be created or written, the server says so once on standard
//   error and goes on without it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "host/console.h"
#include "host/kept_disk.h"

/// The last component of `link_path`: "ttyUSB0" for /dev/ttyUSB0.
std::string link_component(const std::string& link_path);

/// The kept disk's name in the current directory for `link_path`:
/// ".hedra-ttyUSB0.disk" for /dev/ttyUSB0.
std::string kept_disk_name(const std::string& link_path);

/// `word` as one word for a POSIX shell: as it stands when it holds only
/// safe characters, otherwise in single quotes.
std::string shell_word(const std::string& word);

/// Whether `st` is the file this process keeps its disk in: the import
/// never takes it.
bool is_own_kept_disk(const struct stat& st);

/// Removes the kept disk when its session has not begun (nothing of the
/// handheld's is in it). Async-signal-safe.
void kept_disk_remove_unused();

/// An existing kept disk, opened and locked (flock) so that no server or
/// other recovery uses it meanwhile; closed by the destructor.
class PosixHeldKeptDisk final : public HeldKeptDisk {
 public:
  /// Opens `path` without following a symbolic link and locks it; a file
  /// that is not the user's own (posix/kept_place.h) is refused as foreign.
  /// `why` tells what went wrong unless held.
  explicit PosixHeldKeptDisk(const std::string& path);
  ~PosixHeldKeptDisk() override;
  PosixHeldKeptDisk(const PosixHeldKeptDisk&) = delete;
  PosixHeldKeptDisk& operator=(const PosixHeldKeptDisk&) = delete;

  Status status() const override { return status_; }
  const std::string& why() const override { return why_; }
  bool read_all(std::vector<uint8_t>& bytes) override;
  bool remove() override;
  bool write_at(size_t offset, const uint8_t* data, size_t size) override;
  bool writable() const override { return writable_; }

 private:
  // Refuses the disk as `foreign` says (foreign_kept_disk); nothing when empty.
  void refuse(const std::string& foreign);

  std::string path_;
  int fd_ = -1;
  bool writable_ = false;
  std::string write_refused_;  // why it could not be opened for writing
  Status status_ = Status::failed;
  std::string why_;
};

/// The kept disks that no running server holds, as Platform::find_kept_disks.
std::vector<FoundKeptDisk> find_kept_disks();

class PosixKeptDisk final : public KeptDisk {
 public:
  /// Sets a kept disk of `link_path` that no running server holds aside
  /// under a new numbered name, saying so in one line on standard error, then
  /// creates and locks the file. Destroyed before start(), it removes the
  /// file again (nothing of the handheld's was in it).
  explicit PosixKeptDisk(std::string link_path);
  ~PosixKeptDisk() override;
  PosixKeptDisk(const PosixKeptDisk&) = delete;
  PosixKeptDisk& operator=(const PosixKeptDisk&) = delete;

  /// Writes the whole disk image, as imported, into the file: the session begins.
  void start() override;

  void store_sector(uint16_t sector) override;
  bool flush_pending() const override { return fd_ >= 0 && pending_; }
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
  bool choose_place();
  void set_aside_leftover();
  int create_file();
  void create();
  std::string where() const;
  std::string recover_command() const;
  bool fill();
  bool write_whole();
  bool store(size_t offset, const uint8_t* data, size_t size);
  void release();
  void give_up(const char* call, int error);
  void stop_keeping(const std::string& why, const char* start);

  std::string link_path_;
  std::string name_;       // the file's name
  std::string directory_;  // the directory it is in, as a full path
  std::string file_;       // the path to reach it by: name_ in the current directory, else the full path
  std::string origin_;     // the directory its files go back to (the current one), recorded in the file
  bool in_state_directory_ = false;
  int fd_ = -1;
  uint8_t* map_ = nullptr;  // the whole file, when mapped
  bool pending_ = false;
  bool directory_synced_ = false;
  bool started_ = false;
  bool failed_ = false;  // said so on standard error; nothing more is kept
};

/// One line on standard error saying that the disk is kept and where, if a
/// kept disk is in use; before the session began, the unused file is
/// removed instead. Async-signal-safe: for the break handler.
void kept_disk_break_notice();
