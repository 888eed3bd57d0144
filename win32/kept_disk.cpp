#include "win32/kept_disk.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include <sddl.h>

#include "disk/kept_disk_file.h"
#include "files/kept_disk_contents.h"
#include "host/kept_disk_names.h"
#include "win32/error_text.h"

namespace {

constexpr auto& PREFIX = KEPT_DISK_PREFIX;
constexpr auto& SUFFIX = KEPT_DISK_SUFFIX;

void say(const std::string& text) { fputs(text.c_str(), stderr); }

std::string files_text(int count) { return std::to_string(count) + (count == 1 ? " file" : " files"); }

// What a break does with the kept disk: nothing before it is created,
// removes the unused file before the session began, tells where it is after.
std::atomic<int> break_state{0};  // 0 none, 1 created, 2 in use
char break_name[MAX_PATH];
char break_notice[1024];
// The file's handle while the session has not begun: an unshared file can be
// deleted only once it is closed. The way out notes the one it closed.
std::atomic<HANDLE> unused_handle{INVALID_HANDLE_VALUE};
std::atomic<HANDLE> closed_on_the_way_out{INVALID_HANDLE_VALUE};

// The whole file, made without a heap: the start-up must be able to keep
// the disk when memory is short.
uint8_t whole_file[KEPT_FILE_SIZE];

// The kept disk of this process, by identity, so that the import never
// takes it for one of the user's files whatever name reaches it.
bool own_known = false;
DWORD own_volume = 0;
DWORD own_index_high = 0;
DWORD own_index_low = 0;

constexpr int MAX_NUMBERED = 9999;

std::string current_directory() {
  char buffer[MAX_PATH * 2];
  DWORD n = GetCurrentDirectoryA(sizeof buffer, buffer);
  // When the buffer is too small, the call returns the size it needs, so n must also be below the
  // buffer's size.
  return n > 0 && n < sizeof buffer ? std::string(buffer, n) : ".";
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

HANDLE create_private(const std::string& path) {
  PrivateSecurity security;
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, security.get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

// The kept disks of `directory` (empty: the current one) that no running
// server holds, whose names `accepts` takes; sorted.
std::vector<FoundKeptDisk> disks_in(const std::string& directory, const char* pattern,
                                    bool (*accepts)(const std::string&, std::string&)) {
  std::vector<FoundKeptDisk> found;
  WIN32_FIND_DATAA entry{};
  HANDLE search = FindFirstFileA((directory.empty() ? pattern : directory + "\\" + pattern).c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return found;
  do {
    FoundKeptDisk disk;
    if (entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    if (!accepts(entry.cFileName, disk.origin)) continue;
    disk.path = directory.empty() ? entry.cFileName : directory + "\\" + entry.cFileName;
    Win32HeldKeptDisk held(disk.path);
    if (held.status() == HeldKeptDisk::Status::held) found.push_back(disk);
  } while (FindNextFileA(search, &entry));
  FindClose(search);
  std::sort(found.begin(), found.end(), [](const FoundKeptDisk& a, const FoundKeptDisk& b) { return a.path < b.path; });
  return found;
}

bool here_disk_name(const std::string&, std::string&) { return true; }

bool state_disk_name_read(const std::string& name, std::string& origin) {
  std::string link;
  return read_state_disk_name(name, link, origin);
}

}  // namespace

bool is_own_kept_disk(const BY_HANDLE_FILE_INFORMATION& info) {
  return own_known && info.dwVolumeSerialNumber == own_volume && info.nFileIndexHigh == own_index_high &&
         info.nFileIndexLow == own_index_low;
}

// Through links too. Attributes may be read even of the kept disk, which its
// server holds unshared.
bool leads_to_own_kept_disk(const std::string& path) {
  HANDLE handle = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool own = GetFileInformationByHandle(handle, &info) && is_own_kept_disk(info);
  CloseHandle(handle);
  return own;
}

std::string state_directory() {
  char buffer[MAX_PATH * 2];
  const DWORD n = GetEnvironmentVariableA("LOCALAPPDATA", buffer, sizeof buffer);
  if (n == 0 || n >= sizeof buffer) return "";
  return std::string(buffer, n) + "\\hedra-server";
}

std::vector<FoundKeptDisk> find_kept_disks() {
  std::vector<FoundKeptDisk> found = disks_in("", ".hedra-*.disk", here_disk_name);
  const std::string state = state_directory();
  if (state.empty()) return found;
  const std::string here = current_directory();
  for (FoundKeptDisk& disk : disks_in(state, "*@*.disk", state_disk_name_read)) {
    if (disk.origin == here) disk.origin.clear();
    found.push_back(disk);
  }
  return found;
}

std::string kept_disk_name(const std::string& link_name) {
  // Takes what follows the last separator: in "\\.\COM1" that is at index 3, which leaves "COM1".
  // "COM1:" leaves nothing and so becomes "link".
  std::string last = link_name.substr(link_name.find_last_of(":\\/") == std::string::npos
                                          ? 0
                                          : link_name.find_last_of(":\\/") + 1);
  if (last.empty()) last = "link";
  return PREFIX + last + SUFFIX;
}

std::string shell_word(const std::string& word) {
  // An empty word is quoted too, or it would vanish from the command line.
  if (!word.empty() && word.find_first_of(" \t&|<>^()%!\"") == std::string::npos) return word;
  return "\"" + word + "\"";
}

Win32KeptDisk::Win32KeptDisk(const std::string& link_name)
    : name_(kept_disk_name(link_name)), directory_(current_directory()), file_(name_) {
  if (!set_aside_leftover()) return;
  create();
  if (handle_ == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    // The current directory cannot hold it: the user's state directory can.
    const std::string state = state_directory();
    if (!state.empty() && (CreateDirectoryA(state.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)) {
      in_state_directory_ = true;
      const std::string link = name_.substr(sizeof PREFIX - 1, name_.size() - (sizeof PREFIX - 1) - (sizeof SUFFIX - 1));
      name_ = state_disk_name(link, directory_);
      directory_ = state;
      file_ = state + "\\" + name_;
      say("hedra-server: the current directory cannot be written; the disk is kept in " + escaped(file_) + "\n");
      if (!set_aside_leftover()) return;
      create();
    }
  }
  if (handle_ == INVALID_HANDLE_VALUE) {
    give_up("create");
    return;
  }
  snprintf(break_name, sizeof break_name, "%s", file_.c_str());
  unused_handle = handle_;
  break_state = 1;
  BY_HANDLE_FILE_INFORMATION info{};
  own_known = GetFileInformationByHandle(handle_, &info) != 0;
  own_volume = info.dwVolumeSerialNumber;
  own_index_high = info.nFileIndexHigh;
  own_index_low = info.nFileIndexLow;
  // The header before anything else: a file cut short on the way is one
  // that the next start knows to hold nothing.
  const auto header = kept_header();
  if (!write_at(0, header.data(), header.size())) {
    give_up("write");
    DeleteFileA(file_.c_str());
  }
}

// Creates the file under the disk's name or, when a running server holds
// that name, under the first free numbered one.
void Win32KeptDisk::create() {
  handle_ = create_private(file_);
  const std::string base = file_;
  for (int n = 1; handle_ == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS && n <= MAX_NUMBERED; ++n) {
    if (GetFileAttributesA(base.c_str()) & FILE_ATTRIBUTE_DIRECTORY) break;  // left alone
    file_ = numbered_kept_disk_name(base, n);
    handle_ = create_private(file_);
  }
  if (handle_ == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    file_ = base;
    SetLastError(error);
    return;
  }
  name_ = file_.substr(file_.find_last_of('\\') == std::string::npos ? 0 : file_.find_last_of('\\') + 1);
}

std::string Win32KeptDisk::where() const { return in_state_directory_ ? file_ : directory_ + "\\" + name_; }

std::string Win32KeptDisk::recover_command() const {
  if (in_state_directory_) return "hedra-recover " + shell_word(file_);
  return "cd /d " + shell_word(directory_) + " && hedra-recover " + shell_word(name_);
}

Win32KeptDisk::~Win32KeptDisk() {
  const bool unused = !started_ && handle_ != INVALID_HANDLE_VALUE;
  release();
  if (unused) DeleteFileA(file_.c_str());  // nothing of the handheld's was in it
}

void Win32KeptDisk::release() {
  HANDLE mine = handle_;
  unused_handle.compare_exchange_strong(mine, INVALID_HANDLE_VALUE);
  // Before the session began, kept_disk_remove_unused may have closed it.
  HANDLE closed = handle_;
  const bool closed_already = closed_on_the_way_out.compare_exchange_strong(closed, INVALID_HANDLE_VALUE);
  if (handle_ != INVALID_HANDLE_VALUE && !closed_already) CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  break_state = 0;
}

void kept_disk_remove_unused() {
  if (break_state != 1) return;
  const HANDLE handle = unused_handle.exchange(INVALID_HANDLE_VALUE);
  if (handle != INVALID_HANDLE_VALUE) {
    closed_on_the_way_out = handle;
    CloseHandle(handle);
  }
  DeleteFileA(break_name);
}

void kept_disk_break_notice() {
  const int state = break_state.load();
  if (state == 1) kept_disk_remove_unused();
  if (state != 2) return;
  DWORD done = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), break_notice, static_cast<DWORD>(strlen(break_notice)), &done, nullptr);
}

void Win32KeptDisk::give_up(const char* call) {
  say("hedra-server: cannot keep the disk in " + escaped(file_) + ": " + call + ": " + error_text(GetLastError()) +
      "; serving without it\n");
  release();
}

// False, after saying so, when a leftover stays where the disk would go:
// nothing is kept then.
bool Win32KeptDisk::set_aside_leftover() {
  std::vector<uint8_t> bytes;
  std::string problem;
  {
    Win32HeldKeptDisk leftover(file_);  // held only while it is read: a held file cannot be renamed
    if (leftover.status() != Win32HeldKeptDisk::Status::held) return true;
    const bool read = leftover.read_all(bytes);
    problem = read ? kept_file_problem(bytes.data(), bytes.size()) : leftover.why();
    // Nothing of the handheld's in it: removed, not set aside.
    if (read && kept_disk_holds_nothing(bytes) && leftover.remove()) return true;
  }
  DWORD error = ERROR_ALREADY_EXISTS;
  for (int n = 1; n <= MAX_NUMBERED; ++n) {
    const std::string kept_as = numbered_kept_disk_name(file_, n);
    if (GetFileAttributesA(kept_as.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
    if (!MoveFileExA(file_.c_str(), kept_as.c_str(), MOVEFILE_WRITE_THROUGH)) {
      error = GetLastError();
      break;
    }
    if (problem.empty()) {
      say("hedra-server: a session that did not finish left " + files_text(files_to_write_back(bytes)) +
          " not written back, kept as " + escaped(kept_as) + "; recover them with: hedra-recover " +
          escaped(shell_word(kept_as)) + "\n");
    } else {
      say("hedra-server: " + escaped(name_) + " is no kept disk that this version can read (" + problem +
          "); it is kept as " + escaped(kept_as) + "\n");
    }
    return true;
  }
  say("hedra-server: " + escaped(name_) + " is left from a session that did not finish and cannot be set aside (" +
      error_text(error) + "); it stays as it is\n");
  return false;
}

bool Win32KeptDisk::write_at(size_t offset, const uint8_t* data, size_t size) {
  // The offset travels with the write itself, so no separate seek is needed.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  DWORD done = 0;
  return WriteFile(handle_, data, static_cast<DWORD>(size), &done, &at) && done == size;
}

void Win32KeptDisk::start() {
  if (handle_ == INVALID_HANDLE_VALUE) return;
  started_ = true;
  unused_handle = INVALID_HANDLE_VALUE;
  const std::string origin = current_directory();  // where its files go back to
  snprintf(break_notice, sizeof break_notice,
           "hedra-server: break: nothing was written back; the disk is kept in %s; recover with: %s\n",
           escaped(where()).c_str(), escaped(recover_command()).c_str());
  break_state = 2;
  put_kept_file(whole_file, origin);
  if (!write_at(0, whole_file, sizeof whole_file)) give_up("write");
  pending_ = true;
}

void Win32KeptDisk::record(int k, KeptBack back) {
  if (handle_ == INVALID_HANDLE_VALUE) return;
  const auto mark = static_cast<uint8_t>(back);
  if (!write_at(KEPT_BACK_OFFSET + static_cast<size_t>(k), &mark, 1)) {
    give_up("write");
    return;
  }
  pending_ = true;
}

void Win32KeptDisk::store_sector(uint16_t sector) {
  if (handle_ == INVALID_HANDLE_VALUE) return;
  const KeptRecord record = kept_record(sector);
  // The record goes to the offset worked out for its sector, not to the end of the file.
  if (!write_at(kept_record_offset(sector), record.data(), record.size())) {
    give_up("write");
    return;
  }
  pending_ = true;
}

void Win32KeptDisk::flush() {
  if (handle_ == INVALID_HANDLE_VALUE || !pending_) return;
  pending_ = false;
  if (!FlushFileBuffers(handle_)) give_up("FlushFileBuffers");
}

void Win32KeptDisk::finish(bool all_done, Console& console) {
  if (!all_done) {
    leave(console);
    return;
  }
  // Also the file of a disk that could no longer be kept (it is out of
  // date), as long as its name still leads to it.
  const bool own = handle_ != INVALID_HANDLE_VALUE || leads_to_own_kept_disk(file_);
  release();
  if (own) DeleteFileA(file_.c_str());
  own_known = false;
}

void Win32KeptDisk::leave(Console& console) {
  if (handle_ == INVALID_HANDLE_VALUE) return;
  flush();
  console.print(leave_text());
  release();
}

std::string Win32KeptDisk::leave_text() const {
  if (handle_ == INVALID_HANDLE_VALUE || !started_) return "";
  return kept_disk_leave_text(where(), recover_command(), in_state_directory_);
}

Win32HeldKeptDisk::Win32HeldKeptDisk(const std::string& path) : path_(path) {
  if (path_.empty()) {
    status_ = Status::absent;
    return;
  }
  const DWORD attributes = GetFileAttributesA(path_.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    status_ = GetLastError() == ERROR_FILE_NOT_FOUND ? Status::absent : Status::failed;
    why_ = status_ == Status::absent ? "no such file" : error_text(GetLastError());
    return;
  }
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) {
    status_ = Status::not_a_file;
    why_ = "not a regular file";
    return;
  }
  // For writing too, where it can be: a recovery records each file as it comes back.
  handle_ = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  writable_ = handle_ != INVALID_HANDLE_VALUE;
  if (!writable_ && GetLastError() == ERROR_ACCESS_DENIED) {
    write_refused_ = error_text(ERROR_ACCESS_DENIED);
    handle_ = CreateFileA(path_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  }
  if (handle_ == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    status_ = code == ERROR_SHARING_VIOLATION ? Status::in_use : Status::failed;
    why_ = status_ == Status::in_use ? "in use by a running hedra-server" : error_text(code);
    return;
  }
  status_ = Status::held;
  why_ = write_refused_;
}

Win32HeldKeptDisk::~Win32HeldKeptDisk() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

bool Win32HeldKeptDisk::read_all(std::vector<uint8_t>& bytes) {
  bytes.clear();
  uint8_t chunk[65536];
  for (;;) {
    DWORD n = 0;
    // On an error `bytes` keeps the chunks read so far. A successful read of 0 bytes is the end of
    // the file.
    if (!ReadFile(handle_, chunk, sizeof chunk, &n, nullptr)) {
      why_ = "read: " + error_text(GetLastError());
      return false;
    }
    if (n == 0) return true;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
}

bool Win32HeldKeptDisk::remove() {
  // Its own lock would otherwise block the deletion.
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  return DeleteFileA(path_.c_str());
}

bool Win32HeldKeptDisk::write_at(size_t offset, const uint8_t* data, size_t size) {
  if (!writable_) {
    why_ = write_refused_;
    return false;
  }
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  DWORD done = 0;
  if (!WriteFile(handle_, data, static_cast<DWORD>(size), &done, &at) || done != size ||
      !FlushFileBuffers(handle_)) {
    why_ = error_text(GetLastError());
    return false;
  }
  return true;
}
