/*
 * Looks up, lists and reads host files by name for the DOS-style search, through the ANSI Win32
 * calls. A name is screened as text for device forms before any call may open it, and what was
 * opened is checked again by its handle. Both listings go through one FindFirstFile loop and
 * differ in the entries they skip. Failures come back as a null pointer, an empty list, false or
 * -1, without the Windows error code.
 */
#include "win32/dir_search.h"

#include <windows.h>

#include "dos/dos_devices.h"
#include "files/kept_disk_session.h"
#include "win32/file_system.h"

namespace {

// One of these bits is enough for list_matches to skip an entry. A hidden or system file named
// outright is still found, since existing and open_file do not test for those bits.
constexpr DWORD NOT_ORDINARY = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                               FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;

// Owns the handle from construction on; a copy would close it a second time.
class Win32HostFile : public HostFile {
 public:
  explicit Win32HostFile(HANDLE handle) : handle_(handle) {}
  ~Win32HostFile() override { CloseHandle(handle_); }
  Win32HostFile(const Win32HostFile&) = delete;
  Win32HostFile& operator=(const Win32HostFile&) = delete;

  int64_t length() override {
    LARGE_INTEGER size{};
    return GetFileSizeEx(handle_, &size) ? size.QuadPart : -1;
  }

  // Loops because one ReadFile may deliver less than asked. A result below `count` means the end
  // of the file; a failure gives -1 even when earlier rounds have already filled part of `dst`.
  int read(uint8_t* dst, int count) override {
    int done = 0;
    while (done < count) {
      DWORD n = 0;
      if (!ReadFile(handle_, dst + done, static_cast<DWORD>(count - done), &n, nullptr)) return -1;
      if (n == 0) break;
      done += static_cast<int>(n);
    }
    return done;
  }

 private:
  HANDLE handle_;
};

// The final component: what follows the last ':', '\' or '/'.
std::string final_name(const std::string& path) { return path.substr(dos_dir_size(path)); }

// Device paths (\\.\COM1, \\?\...) and reserved names are never opened as files.
bool names_device(const std::string& path) {
  // rfind from position 0 tests the prefix alone. Two leading backslashes also begin a network
  // path, so \\host\share\a.txt counts as a device here.
  return path.rfind("\\\\", 0) == 0 || is_reserved_device_name(final_name(path));
}

// Calls `each` with every entry FindFirstFile lists for `pattern`.
template <typename Each>
void for_each_entry(const std::string& pattern, Each each) {
  // A failed search and one that finds nothing look alike: `each` is not called. FindFirstFile
  // already delivers the first entry, hence the do loop.
  WIN32_FIND_DATAA found{};
  HANDLE search = FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    each(found);
  } while (FindNextFileA(search, &found));
  FindClose(search);
}

}  // namespace

std::unique_ptr<HostFile> Win32DirSearch::open_file(const std::string& path) {
  if (names_device(path)) return nullptr;
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info{};
  // No object owns the handle yet, so a refusal must close it here.
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(handle);
    return nullptr;
  }
  return std::make_unique<Win32HostFile>(handle);
}

DirSearch::Existing Win32DirSearch::existing(const std::string& path) {
  // '*' and '?' cannot stand in a name: such a pattern names nothing.
  if (path.find_first_of("*?") != std::string::npos) return Existing::none;
  if (names_device(path)) return Existing::other;
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    // Only codes saying that the name is not there give none; access denied, for example, gives
    // other, so an unreadable file does not pass for a missing one.
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME
               ? Existing::none
               : Existing::other;
  }
  return attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE) ? Existing::other : Existing::regular_file;
}

std::vector<std::string> Win32DirSearch::list_matches(const std::string& dir, const std::string& wanted) {
  std::vector<std::string> matches;
  if (wanted.find_first_of("*?[") == std::string::npos) return matches;
  // `dir` must be empty or end in its separator: "C:\A\" searches "C:\A\*", but "C:\A" would
  // search "C:\A*".
  for_each_entry(dir + "*", [&](const WIN32_FIND_DATAA& found) {
    if (found.dwFileAttributes & NOT_ORDINARY) return;
    const std::string name = found.cFileName;
    if (!is_reserved_device_name(name) && dos_name_matches(wanted, name)) matches.push_back(name);
  });
  return matches;
}

// By what the name leads to, through links too. Attributes may be read even
// of the kept disk, which its server holds unshared.
bool Win32DirSearch::own_file(const std::string& path) {
  HANDLE handle = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  // The identity is volume serial number and file index, so another path or a hard link to the
  // same file yields the same one.
  const bool own = GetFileInformationByHandle(handle, &info) && is_own_kept_disk(handle_identity(info));
  CloseHandle(handle);
  return own;
}

std::vector<std::string> Win32DirListing::list_directory(const std::string& dir) {
  std::vector<std::string> names;
  // On Windows "*.*" also matches names without a dot.
  for_each_entry(dir + "*.*", [&](const WIN32_FIND_DATAA& found) {
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) return;
    names.emplace_back(found.cFileName);
  });
  return names;
}

DirSearch& win32_dir_search() {
  static Win32DirSearch search;
  return search;
}
