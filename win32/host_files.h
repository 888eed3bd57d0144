// HostFiles over the process's current directory, through Win32 calls.
//
// Refused, besides the names write-back itself refuses: the reserved device
// names (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, with or without an
// extension: writing AUX.TXT would send the bytes out of a serial port), and
// anything but an ordinary writable file in the way: a directory, a reparse
// point (symbolic link, junction), a read-only file. The read-only check is
// the server's own, since the rename would replace such a file for a
// privileged user. A temporary file ".hedra-XXXXXX.tmp" is flushed
// (FlushFileBuffers) and moved over the name with MoveFileEx
// (MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH); a damaged chain's
// bytes are moved without REPLACE_EXISTING, which never replaces anything.
// Only one object may be in use at a time: the pending temporary file is
// process-wide, so that the break handler (on its own thread) can remove it.
#pragma once

#include <windows.h>

#include <string>

#include "host/host_files.h"

/// The name a file gets on this host: Windows drops a trailing dot itself
/// (README. is created as README); it is dropped here, so that the checks
/// look at the name that is really created.
std::string created_name(const std::string& host_name);

class Win32HostFiles final : public HostFiles {
 public:
  Win32HostFiles() = default;
  Win32HostFiles(const Win32HostFiles&) = delete;
  Win32HostFiles& operator=(const Win32HostFiles&) = delete;
  ~Win32HostFiles() override;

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
  std::string why_;  // why the last inspect or create_temp refused or failed
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

/// Readies write-back: creates and removes a file in the current directory.
/// Returns why write-back cannot work, or "" when it can.
std::string prepare_write_back();

/// Removes the temporary file being written, if any. Safe from the break
/// handler's thread.
void remove_pending_temp_file();

/// Removes the write-back's temporary files (".hedra-XXXXXX.tmp") of the
/// current directory that no process holds: a held one cannot be removed,
/// since the write-back opens it without sharing.
void remove_stale_temp_files();
