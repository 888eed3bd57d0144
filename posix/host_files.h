// HostFiles over the process's current directory, through POSIX calls.
#pragma once

#include <string>

#include "host/host_files.h"

/// Readies write-back at start-up: creates and removes a file in the current
/// directory, and holds one file descriptor in reserve for write-back, so
/// that descriptors used up meanwhile cannot stop it. Returns why write-back
/// cannot work (as "cannot write into the current directory (Permission
/// denied)"), or "" when it can.
std::string prepare_write_back();

/// Removes the write-back's temporary files in the current directory that
/// are the user's own and that no process holds (each writer holds its
/// file's flock): left by a writer that was killed.
void remove_stale_temp_files();

/// Removes the temporary file being written, if any. Async-signal-safe: for a
/// break handler, so that ending the process leaves no temporary file behind.
void remove_pending_temp_file();

/// The name a file gets on this host: a trailing dot is dropped (README. is
/// created as README), as a POSIX name keeps the dot and users would not.
std::string created_name(const std::string& host_name);

// Refuses anything but a regular file with a write permission bit that the
// process may write; never follows a symbolic link. A replaced file keeps its
// permission bits and, when the server runs as root, its owner and group.
// The first temporary file uses the descriptor that prepare_write_back()
// held in reserve, if any. Temporary files are named
// ".hedra-XXXXXX", longer than any name write-back can ask for, and locked
// (flock) while open. Only one
// object may be in use at a time: the pending temporary file is process-wide,
// so that a break handler can remove it.
class PosixHostFiles final : public HostFiles {
 public:
  PosixHostFiles() = default;
  PosixHostFiles(const PosixHostFiles&) = delete;
  PosixHostFiles& operator=(const PosixHostFiles&) = delete;
  /// Removes a temporary file still pending.
  ~PosixHostFiles() override;

  HostEntry inspect(const std::string& name) override;
  bool create_temp(const std::string& name, bool replacing) override;
  bool write(const uint8_t* data, size_t size) override;
  bool sync() override;
  bool close() override;
  bool rename_over(const std::string& name) override;
  Placed place_new(const std::string& name) override;
  void remove_temp() override;
  bool sync_directory() override;
  std::string why() const override { return why_; }

 private:
  HostEntry refuse(const char* why);
  bool failed();  // records strerror(errno) as why(); false

  int fd_ = -1;
  std::string why_;
};
