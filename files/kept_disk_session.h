// The kept disk's rules, the same on every host, over its FileSystem
// (host/file_system.h):
// - The disk is ".hedra-" + the last component of the link's name + ".disk"
//   in the current directory, so that servers on two links in one directory
//   never meet (a second server on a link of the same name takes
//   ".hedra-ttyUSB0.1.disk"). Where the current directory cannot hold it
//   (FileSystem::current_directory_fit, or a create that the directory
//   refuses), it is kept in the user's state directory, named after the link
//   and the directory (host/kept_disk_names.h), which is said in one line on
//   standard error.
// - It is created new, private, and locked for as long as the server runs:
//   a kept disk that nobody holds is left from a session that did not
//   finish. Such a leftover of the same name is set aside first, under the
//   first free numbered name, in one line on standard error; one that holds
//   nothing of the handheld's is removed instead. A leftover that cannot be
//   set aside stays as it is, and no disk is kept.
// - Made before the banner: the header, then the whole disk as blank, into a
//   mapping of the file where the host maps it (a 'W' is then a copy into
//   memory, at no system call) or by writes. After the import the whole disk
//   is written once (start); every accepted 'W' is then stored before its
//   acknowledgement, so that it survives the death of the process. The file
//   is flushed when the link has gone idle and before write-back.
// - It is removed after a write-back in which every file came back and no
//   entry was left out (a directory, a hidden or system file: see
//   left_out_of_write_back); any other end leaves it for hedra-recover, and
//   says where it is; what was left out is taken with hedra-recover --image.
// - If it cannot be created or written, the server says so once on standard
//   error and goes on without it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/console.h"
#include "host/file_system.h"
#include "host/kept_disk.h"

/// The kept disk of a server on the link `link_name`, over `files`, which
/// must outlive it; what it says goes to `errors` (standard error). Never
/// null.
std::unique_ptr<KeptDisk> keep_disk(FileSystem& files, const std::string& link_name, Console& errors);

/// The kept disks that no running server holds: those of the current
/// directory, in ascending byte order of their names, then those of the
/// user's state directory with the directory each came from (empty for the
/// current one). Disks that are not the user's own are among them, with the
/// reason they are refused.
std::vector<FoundKeptDisk> find_kept_disks(FileSystem& files);

/// Opens and locks the kept disk `path` (never through a symbolic link or
/// reparse point); see HeldKeptDisk::status for the outcome. Never null.
std::unique_ptr<HeldKeptDisk> hold_kept_disk(FileSystem& files, const std::string& path);

/// Whether `identity` is the file this process keeps its disk in: the
/// import never takes it.
bool is_own_kept_disk(const FileIdentity& identity);

/// One line on standard error saying that the disk is kept and where, once
/// the session began; before that, the unused file is removed instead.
/// Allocates nothing: async-signal-safe, and safe from the break's thread.
void kept_disk_break_notice();

/// Removes the kept disk while its session has not begun (nothing of the
/// handheld's is in it), allocating nothing: for a break, or the way out
/// short of memory.
void kept_disk_remove_unused();

class KeptDiskSession final : public KeptDisk {
 public:
  /// Chooses the disk's place, sets a leftover aside, and creates and locks
  /// the file, saying what it must through `errors` (standard error).
  /// Destroyed before start(), it removes the file again.
  KeptDiskSession(FileSystem& files, const std::string& link_name, Console& errors);
  ~KeptDiskSession() override;
  KeptDiskSession(const KeptDiskSession&) = delete;
  KeptDiskSession& operator=(const KeptDiskSession&) = delete;

  void start() override;
  void store_sector(uint16_t sector) override;
  bool flush_pending() const override { return file_ && pending_; }
  void flush() override;
  /// Records in the file that entry k's file has come back.
  void record(int k, KeptBack back) override;
  /// Records in the file the file being placed.
  void placing(const KeptPlacing& placing) override;
  void finish(bool all_done, Console& console) override;
  void leave(Console& console) override;
  std::string leave_text() const override;

 private:
  bool choose_place();
  bool move_to_state_directory();
  bool set_aside_leftover();
  Result<std::unique_ptr<OpenedFile>> create_file();
  void create();
  bool fill();
  bool write_whole();
  bool store(size_t offset, const uint8_t* data, size_t size);
  std::string where() const;
  std::string recover_command(const std::string& options = "") const;
  void keep_for_recovery(bool all_done, Console& console);
  std::string in_directory(const std::string& name) const;
  void release();
  void give_up(const char* call, const std::string& why);
  void stop_keeping(const std::string& why, const char* start);

  FileSystem& files_;
  Console& errors_;
  std::string link_;       // the link's last component
  std::string name_;       // the file's name
  std::string directory_;  // the directory it is in, as a full path
  std::string path_;       // the path to reach it by: name_ in the current directory, else the full path
  std::string origin_;     // the directory its files go back to (the current one), recorded in the file
  bool in_state_directory_ = false;
  std::unique_ptr<OpenedFile> file_;
  bool mapped_ = false;
  bool pending_ = false;
  bool directory_synced_ = false;
  bool started_ = false;
  bool unused_ = false;  // created, the session not begun: removed at any end
  bool ends_ = false;    // what a break or the way out does is this session's
  bool failed_ = false;  // said so on standard error; nothing more is kept
};
