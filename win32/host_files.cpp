/*
 * Puts bytes under a file name of the current directory by writing them to a temporary file first
 * and moving that into place. The working order is create_temp, write, sync, close, then
 * rename_over or place_new; both moves refuse while the handle is still open. The handle belongs
 * to the object, but the temporary file's name and the flag that it exists are shared by the
 * process under one lock. A failed move leaves both set, so that remove_temp, which the destructor
 * also calls, can still delete the file.
 */
#include "win32/host_files.h"

#include <cstdio>
#include <mutex>

#include "dos/dos_devices.h"
#include "host/text_encoding.h"
#include "win32/error_text.h"

namespace {

constexpr int TEMP_ATTEMPTS = 100;

// The temporary file being written; the lock keeps the break handler from
// removing it while it is being created or renamed.
std::mutex pending_lock;
char pending_name[32];
bool pending = false;

// The counter changes on each call, so a retry gets a new name even within one clock tick. The
// mask keeps six hex digits: 7 + 6 + 4 = 17 characters, the length remove_stale_temp_files looks
// for.
std::string next_temp_name() {
  static unsigned long counter = 0;
  char name[sizeof pending_name];
  unsigned long mix = GetTickCount() ^ (GetCurrentProcessId() << 12) ^ (++counter * 2654435761UL);
  snprintf(name, sizeof name, ".hedra-%06lx.tmp", mix & 0xFFFFFF);
  return name;
}

// Creates a new temporary file; INVALID_HANDLE_VALUE with GetLastError set.
HANDLE open_new_temp() {
  // Both callers hold pending_lock, which guards the counter and pending_name. CREATE_NEW fails on
  // a name in use, and only that failure is worth another name; any other error ends the loop at
  // once.
  for (int attempt = 0; attempt < TEMP_ATTEMPTS; ++attempt) {
    const std::string name = next_temp_name();
    HANDLE handle = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      snprintf(pending_name, sizeof pending_name, "%s", name.c_str());
      return handle;
    }
    if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  return INVALID_HANDLE_VALUE;
}

}  // namespace

void remove_pending_temp_file() {
  std::lock_guard<std::mutex> lock(pending_lock);
  if (pending) DeleteFileA(pending_name);
  pending = false;
}

void remove_stale_temp_files() {
  WIN32_FIND_DATAA entry{};
  HANDLE search = FindFirstFileA(".hedra-*.tmp", &entry);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::string name = entry.cFileName;
    // Takes exactly six lowercase hex digits after the prefix: in ".hedra-00a1f3.tmp" the first
    // other character from 7 on is the dot at 13. The search pattern alone would let other names
    // through.
    const bool temp = name.size() == 17 && name.find_first_not_of("0123456789abcdef", 7) == 13;
    if (temp && !(entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
      DeleteFileA(name.c_str());
  } while (FindNextFileA(search, &entry));
  FindClose(search);
}

std::string created_name(const std::string& host_name) {
  if (!host_name.empty() && host_name.back() == '.') return host_name.substr(0, host_name.size() - 1);
  return host_name;
}

Win32HostFiles::~Win32HostFiles() { remove_temp(); }

HostEntry Win32HostFiles::inspect(const std::string& name) {
  const std::string file = created_name(name);
  why_.clear();
  // The name "." arrives here empty, its dot already dropped.
  if (file.empty() || name_encoding().find_first_of(file, ":\\/*?\"<>|") != std::string::npos) {
    why_ = "not a name Windows takes";
    return HostEntry::refused;
  }
  if (is_reserved_device_name(file)) {
    why_ = "a device name of Windows";
    return HostEntry::refused;
  }
  const DWORD attributes = GetFileAttributesA(file.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return HostEntry::absent;
    why_ = error_text(GetLastError());
    return HostEntry::refused;
  }
  // The last reason that applies is the one reported: a read-only junction is refused as
  // read-only.
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) why_ = "a directory stands there";
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) why_ = "a reparse point stands there";
  if (attributes & FILE_ATTRIBUTE_READONLY) why_ = "a read-only file stands there";
  return why_.empty() ? HostEntry::writable : HostEntry::refused;
}

bool Win32HostFiles::create_temp(const std::string&, bool) {
  std::lock_guard<std::mutex> lock(pending_lock);
  if (handle_ != INVALID_HANDLE_VALUE || pending) return false;
  handle_ = open_new_temp();
  if (handle_ == INVALID_HANDLE_VALUE) {
    why_ = error_text(GetLastError());
    return false;
  }
  pending = true;
  return true;
}

bool Win32HostFiles::write(const uint8_t* data, size_t size) {
  if (handle_ == INVALID_HANDLE_VALUE) return false;
  while (size > 0) {
    DWORD done = 0;
    // A write that succeeds with no bytes counts as failure, or the loop would never end.
    if (!WriteFile(handle_, data, static_cast<DWORD>(size), &done, nullptr) || done == 0) return false;
    data += done;
    size -= done;
  }
  return true;
}

bool Win32HostFiles::sync() { return handle_ != INVALID_HANDLE_VALUE && FlushFileBuffers(handle_); }

bool Win32HostFiles::close() {
  if (handle_ == INVALID_HANDLE_VALUE) return false;
  const bool closed = CloseHandle(handle_);
  // Cleared even if CloseHandle failed, so that remove_temp does not close it twice.
  handle_ = INVALID_HANDLE_VALUE;
  return closed;
}

bool Win32HostFiles::rename_over(const std::string& name) {
  std::lock_guard<std::mutex> lock(pending_lock);
  if (handle_ != INVALID_HANDLE_VALUE || !pending) return false;
  const std::string file = created_name(name);
  if (!MoveFileExA(pending_name, file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return false;
  pending = false;
  return true;
}

Placed Win32HostFiles::place_new(const std::string& name) {
  std::lock_guard<std::mutex> lock(pending_lock);
  if (handle_ != INVALID_HANDLE_VALUE || !pending) return Placed::failed;
  const std::string file = created_name(name);
  if (MoveFileExA(pending_name, file.c_str(), MOVEFILE_WRITE_THROUGH)) {
    pending = false;
    return Placed::placed;
  }
  const DWORD code = GetLastError();
  // After taken the temporary file is still pending, so the caller can try another name.
  return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS ? Placed::taken : Placed::failed;
}

void Win32HostFiles::remove_temp() {
  // Closed first, since a file opened without sharing cannot be deleted. The lock is left to
  // remove_pending_temp_file: taking it here too would deadlock.
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  remove_pending_temp_file();
}

// MOVEFILE_WRITE_THROUGH returns only once the move is on the disk.
bool Win32HostFiles::sync_directory() { return true; }

std::string prepare_write_back() {
  std::lock_guard<std::mutex> lock(pending_lock);
  // A pending file already shows that the directory takes new files, and a probe would overwrite
  // its name in pending_name.
  if (pending) return "";
  HANDLE probe = open_new_temp();
  if (probe == INVALID_HANDLE_VALUE) {
    return "cannot write into the current directory (" + error_text(GetLastError()) + ")";
  }
  CloseHandle(probe);
  DeleteFileA(pending_name);
  return "";
}
