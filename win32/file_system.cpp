#include "win32/file_system.h"

#include <atomic>
#include <mutex>

#include <sddl.h>

#include "dos/dos_devices.h"
#include "host/text_encoding.h"
#include "win32/console.h"
#include "win32/error_text.h"

namespace {

constexpr HostCalls CALLS = {"lock", "FlushFileBuffers", "reserve"};
constexpr TempNames TEMP_NAMES = {"0123456789abcdef"};

Failure failed(DWORD code) {
  const Cause cause = code == ERROR_FILE_NOT_FOUND                                 ? Cause::absent
                      : code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS ? Cause::exists
                      : code == ERROR_SHARING_VIOLATION                            ? Cause::in_use
                      : code == ERROR_ACCESS_DENIED                                ? Cause::denied
                                                                                   : Cause::other;
  return fail(error_text(code), cause);
}

// The current user's security identifier as text ("S-1-5-21-..."), or empty.
std::string user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  std::string text;
  alignas(TOKEN_USER) char buffer[256];
  DWORD size = 0;
  char* sid = nullptr;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
      ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
    text = sid;
    LocalFree(sid);
  }
  CloseHandle(token);
  return text;
}

// A security descriptor that lets only the user in: the kept disk holds the
// handheld's files, and is as private as the user's profile.
class PrivateSecurity {
 public:
  PrivateSecurity() {
    attributes_.nLength = sizeof attributes_;
    attributes_.bInheritHandle = FALSE;
    const std::string sid = user_sid();
    const std::string sddl = "D:P(A;;FA;;;" + sid + ")";
    if (sid.empty() || ConvertStringSecurityDescriptorToSecurityDescriptorA(
                           sddl.c_str(), SDDL_REVISION_1, &attributes_.lpSecurityDescriptor, nullptr) == 0)
      attributes_.lpSecurityDescriptor = nullptr;
  }
  ~PrivateSecurity() {
    if (attributes_.lpSecurityDescriptor) LocalFree(attributes_.lpSecurityDescriptor);
  }
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;
  SECURITY_ATTRIBUTES* get() { return attributes_.lpSecurityDescriptor ? &attributes_ : nullptr; }

 private:
  SECURITY_ATTRIBUTES attributes_{};
};

class Win32OpenedFile final : public OpenedFile {
 public:
  /// `own`: the handle is the file's, closed with it (not standard error's).
  explicit Win32OpenedFile(HANDLE handle, bool own = true) : handle_(handle), own_(own) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(handle, &info)) {
      identity_ = handle_identity(info);
      links_ = info.nNumberOfLinks;
    }
  }
  ~Win32OpenedFile() override { close_now(); }
  Win32OpenedFile(const Win32OpenedFile&) = delete;
  Win32OpenedFile& operator=(const Win32OpenedFile&) = delete;

  /// Closes the file once, whichever thread comes first.
  bool close_now() {
    const HANDLE handle = handle_.exchange(INVALID_HANDLE_VALUE);
    return handle == INVALID_HANDLE_VALUE || !own_ || CloseHandle(handle);
  }

  Result<void> close() override {
    if (!close_now()) return failed(GetLastError());
    return done();
  }

  FileIdentity identity() const override { return identity_; }
  std::string foreign() const override { return ""; }  // only its owner could open it
  // Windows keeps no owner that the server judges: every file counts as the user's.
  FileEntry entry() const override { return FileEntry{identity_, true, true, "", links_}; }
  Result<void> lock() override { return done(); }       // opened unshared

  Result<std::vector<uint8_t>> read(size_t limit) override {
    std::vector<uint8_t> bytes(limit);
    size_t got = 0;
    while (got < limit) {
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(got);
      DWORD n = 0;
      if (!ReadFile(handle_, bytes.data() + got, static_cast<DWORD>(limit - got), &n, &at)) {
        if (GetLastError() == ERROR_HANDLE_EOF) break;
        return failed(GetLastError());
      }
      if (n == 0) break;
      got += n;
    }
    bytes.resize(got);
    return bytes;
  }

  Result<void> write_at(size_t offset, const uint8_t* data, size_t size) override {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    DWORD done_now = 0;
    if (!WriteFile(handle_, data, static_cast<DWORD>(size), &done_now, &at)) return failed(GetLastError());
    if (done_now != size) return fail(error_text(ERROR_DISK_FULL));
    return done();
  }

  Result<void> append(const uint8_t* data, size_t size) override {
    if (!write_handle_fully(handle_, data, size)) return failed(GetLastError());
    return done();
  }

  // The local time converted by the rules of the time zone for that date,
  // daylight saving time included; creation and access times stay.
  Result<void> set_modified(const LocalTime& time) override {
    SYSTEMTIME local{};
    local.wYear = static_cast<WORD>(time.year);
    local.wMonth = static_cast<WORD>(time.month);
    local.wDay = static_cast<WORD>(time.day);
    local.wHour = static_cast<WORD>(time.hour);
    local.wMinute = static_cast<WORD>(time.minute);
    local.wSecond = static_cast<WORD>(time.second);
    SYSTEMTIME universal{};
    FILETIME when{};
    if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &universal) || !SystemTimeToFileTime(&universal, &when) ||
        !SetFileTime(handle_, nullptr, nullptr, &when))
      return failed(GetLastError());
    return done();
  }

  Result<void> sync() override {
    if (!FlushFileBuffers(handle_)) return failed(GetLastError());
    return done();
  }

  Result<bool> map(size_t) override { return false; }
  bool store(size_t, const uint8_t*, size_t) override { return false; }

 private:
  std::atomic<HANDLE> handle_;
  bool own_;
  FileIdentity identity_;
  unsigned links_ = 1;
};

void close_held(OpenedFile* held) {
  if (held) static_cast<Win32OpenedFile*>(held)->close_now();
}

// Why the file just opened may not take the trace, or null when it may.
const char* log_refusal(HANDLE file) {
  if (GetFileType(file) != FILE_TYPE_DISK) return "not an ordinary file";
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return "not an ordinary file";
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return "a symbolic link or junction (not followed)";
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return "a folder";
  return nullptr;
}

// The temporary file being written may be removed by the break's thread;
// the way out short of memory may take it again on the thread that holds it.
std::recursive_mutex breaks;

class Win32FileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<OpenedFile>> create_new(const std::string& path) override {
    PrivateSecurity security;
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, security.get(), CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return failed(GetLastError());
    return std::unique_ptr<OpenedFile>(std::make_unique<Win32OpenedFile>(handle));
  }

  Result<std::unique_ptr<OpenedFile>> open_existing(const std::string& path, bool write) override;
  Result<FileEntry> entry(const std::string& path) override;

  Result<std::unique_ptr<OpenedFile>> create_temp(const std::string& path) override {
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return failed(GetLastError());
    return std::unique_ptr<OpenedFile>(std::make_unique<Win32OpenedFile>(handle));
  }

  Result<std::unique_ptr<OpenedFile>> open_log(const std::string& path) override {
    HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return failed(GetLastError());
    if (const char* why = log_refusal(file)) {
      CloseHandle(file);
      return fail(why, Cause::not_a_file);
    }
    return std::unique_ptr<OpenedFile>(std::make_unique<Win32OpenedFile>(file));
  }

  Result<HostEntry> inspect(const std::string& name) override;

  // Windows keeps no such bits for the server to give.
  Result<void> take_over(OpenedFile&, const std::string&) override { return done(); }

  // MOVEFILE_WRITE_THROUGH returns only once the move is on the disk.
  Result<void> rename_over(const std::string& from, const std::string& to) override {
    if (!MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return failed(GetLastError());
    return done();
  }

  Result<void> rename_new(const std::string& from, const std::string& to, OpenedFile* held) override {
    close_held(held);
    if (!MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return failed(GetLastError());
    return done();
  }

  Result<void> remove(const std::string& path, OpenedFile* held) override {
    close_held(held);
    if (!DeleteFileA(path.c_str())) return failed(GetLastError());
    return done();
  }

  void remove_at_once(const char* path, OpenedFile* held) override {
    close_held(held);
    DeleteFileA(path);
  }

  void say_at_once(const char* text, size_t size) override {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(size), &written, nullptr);
  }

  Result<std::vector<std::string>> list(const std::string& directory) override;

  // MOVEFILE_WRITE_THROUGH and the flushed file stand for it.
  Result<void> sync_directory(const std::string&) override { return done(); }

  void hold_breaks() override { breaks.lock(); }
  void release_breaks() override { breaks.unlock(); }

  uint64_t unique_seed() override { return GetTickCount() ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 12); }

  Result<std::string> current_directory() override {
    char buffer[MAX_PATH * 2];
    const DWORD n = GetCurrentDirectoryA(sizeof buffer, buffer);
    if (n == 0 || n >= sizeof buffer) return failed(GetLastError());
    return std::string(buffer, n);
  }

  Result<std::string> state_directory(bool create) override;
  Result<void> current_directory_fit() override { return done(); }
  char separator() const override { return '\\'; }
  const char* link_separators() const override { return ":\\/"; }
  Quoting quoting() const override { return Quoting::cmd; }
  const HostCalls& calls() const override { return CALLS; }
  const TempNames& temp_names() const override { return TEMP_NAMES; }
  bool crlf_lines() const override { return true; }
};

Result<std::unique_ptr<OpenedFile>> Win32FileSystem::open_existing(const std::string& path, bool write) {
  if (path.empty()) return fail("", Cause::absent);
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return fail("no such file", Cause::absent);
    return fail(error_text(GetLastError()));
  }
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
    return fail("not a regular file", Cause::not_a_file);
  HANDLE handle = CreateFileA(path.c_str(), write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return failed(GetLastError());
  return std::unique_ptr<OpenedFile>(std::make_unique<Win32OpenedFile>(handle));
}

// The name itself, a reparse point not followed.
Result<FileEntry> Win32FileSystem::entry(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return failed(GetLastError());
  FileEntry entry;
  entry.regular = !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  HANDLE handle = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                              nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  if (handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &info)) {
    entry.identity = handle_identity(info);
    entry.links = info.nNumberOfLinks;
  }
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  return entry;
}

// Refused, besides the names write-back itself refuses: the reserved device
// names (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, with or without an
// extension: writing AUX.TXT would send the bytes out of a serial port), and
// anything but an ordinary writable file in the way: a directory, a reparse
// point (symbolic link, junction), a read-only file. The read-only check is
// the server's own, since the rename would replace such a file for a
// privileged user.
Result<HostEntry> Win32FileSystem::inspect(const std::string& name) {
  // The second byte of a double-byte character is part of it, never a
  // separator, though it may be the byte of '\\'.
  if (name.empty() || name_encoding().find_first_of(name, ":\\/*?\"<>|") != std::string::npos)
    return fail("not a name Windows takes");
  if (is_reserved_device_name(name)) return fail("a device name of Windows");
  const DWORD attributes = GetFileAttributesA(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return HostEntry::absent;
    return fail(error_text(GetLastError()));
  }
  const char* why = nullptr;
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) why = "a directory stands there";
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) why = "a reparse point stands there";
  if (attributes & FILE_ATTRIBUTE_READONLY) why = "a read-only file stands there";
  if (why) return fail(why);
  return HostEntry::writable;
}

Result<std::vector<std::string>> Win32FileSystem::list(const std::string& directory) {
  WIN32_FIND_DATAA entry{};
  HANDLE search = FindFirstFileA((directory.empty() ? std::string("*") : directory + "\\*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return failed(GetLastError());
  std::vector<std::string> names;
  do {
    const std::string name = entry.cFileName;
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileA(search, &entry));
  FindClose(search);
  return names;
}

// Inside the user's profile, which no other user may enter.
Result<std::string> Win32FileSystem::state_directory(bool create) {
  char buffer[MAX_PATH * 2];
  const DWORD n = GetEnvironmentVariableA("LOCALAPPDATA", buffer, sizeof buffer);
  if (n == 0 || n >= sizeof buffer) return fail("no state directory (LOCALAPPDATA is not set)");
  const std::string path = std::string(buffer, n) + "\\hedra-server";
  if (create && !CreateDirectoryA(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return fail(path + ": " + error_text(GetLastError()));
  return path;
}

}  // namespace

FileIdentity handle_identity(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber, (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

FileSystem& win32_file_system() {
  static Win32FileSystem files;
  return files;
}
