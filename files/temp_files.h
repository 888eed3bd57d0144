// Write-back's host files (host/host_files.h), the same on every host, over
// its FileSystem (host/file_system.h): each file is written into a new
// temporary file ".hedra-XXXXXX.tmp~" (on Windows of hex digits), locked
// while it exists, that replaces the named file only once its bytes are on
// the disk. At most one temporary file exists at a time, recorded where a
// break can remove it. A replaced file keeps its permission bits and, where
// the host allows, its owner and group. The start-up makes sure the current
// directory takes a file and keeps that probe open in reserve, so that
// descriptors used up meanwhile cannot stop the first temporary file.
#pragma once

#include <memory>
#include <string>

#include "host/file_system.h"
#include "host/host_files.h"

/// The host files of the current directory for write-back, over `files`,
/// which must outlive them. Only one may be in use at a time.
std::unique_ptr<HostFiles> host_files(FileSystem& files);

/// Readies write-back at start-up: creates and removes a file in the current
/// directory, held in reserve for write-back's first temporary file. Fails
/// with why write-back cannot work ("cannot write into the current directory
/// (Permission denied)", "no file descriptor left for write-back (Too many
/// open files)").
Result<void> prepare_write_back(FileSystem& files);

/// Lets go of what prepare_write_back holds in reserve, and of the file
/// system a break would remove a pending file from when none is pending:
/// after write-back, or before another session in the same process (a
/// test's).
void release_write_back_reserve();

/// Removes the write-back's temporary files of the current directory that
/// are the user's own and that no process holds: left by a writer that was
/// killed. Only names of that form are touched (".hedra-XXXXXX.tmp~"):
/// ".hedra-backup" and ".hedra-notes1.tmp" are the user's.
void remove_stale_temp_files(FileSystem& files);

/// Removes the temporary file being written, if any, allocating nothing:
/// for the break (async-signal-safe; safe from the break's thread) and the
/// way out short of memory, so that ending leaves no temporary file behind.
void remove_pending_temp_file();

class TempFiles final : public HostFiles {
 public:
  explicit TempFiles(FileSystem& files) : files_(files) {}
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  /// Removes a temporary file still pending; write-back needs its reserve
  /// no more.
  ~TempFiles() override {
    remove_temp();
    release_write_back_reserve();
  }

  Result<HostEntry> inspect(const std::string& name) override;
  Result<void> create_temp(const std::string& name, bool replacing) override;
  Result<void> write(const uint8_t* data, size_t size) override;
  Result<void> set_modified(const LocalTime& time) override;
  Result<void> sync() override;
  Result<void> close() override;
  Result<void> rename_over(const std::string& name) override;
  Result<Placed> place_new(const std::string& name) override;
  void remove_temp() override;
  Result<void> sync_directory() override;
  void watch_renames(RenameWatch* watch) override { watch_ = watch; }
  Result<uint64_t> file_number(const std::string& name) override;

 private:
  void placed();
  void tell_watch(const std::string& name);

  FileSystem& files_;
  std::unique_ptr<OpenedFile> temp_;
  bool open_ = false;  // temp_ not yet closed
  RenameWatch* watch_ = nullptr;
};
