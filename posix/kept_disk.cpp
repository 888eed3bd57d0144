#include "posix/kept_disk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "disk/kept_disk_file.h"
#include "files/kept_disk_contents.h"
#include "host/kept_disk_names.h"
#include "posix/kept_place.h"
#include "posix/ownership.h"
#include "posix/rename.h"

namespace {

constexpr auto& PREFIX = KEPT_DISK_PREFIX;
constexpr auto& SUFFIX = KEPT_DISK_SUFFIX;
constexpr int MAX_NUMBERED = 9999;
constexpr int CREATE_FLAGS = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// The break handler's line, made ready while the disk is kept; before the
// session begins, the name of the file to remove instead.
char break_notice[2 * PATH_MAX + 256];
volatile sig_atomic_t break_notice_length = 0;
char unused_file[PATH_MAX];
volatile sig_atomic_t unused_file_set = 0;

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool write_all_at(int fd, const uint8_t* data, size_t size, off_t offset) {
  while (size > 0) {
    ssize_t done = pwrite(fd, data, size, offset);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      if (done == 0) errno = ENOSPC;
      return false;
    }
    data += done;
    size -= static_cast<size_t>(done);
    offset += done;
  }
  return true;
}

void say(const std::string& line) {
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

std::string current_directory() {
  char buffer[PATH_MAX];
  return getcwd(buffer, sizeof buffer) ? buffer : ".";
}

std::string files_text(int count) { return std::to_string(count) + (count == 1 ? " file" : " files"); }

// Renames `from` to the first numbered name that does not exist yet, never
// replacing anything. Empty when no name could be taken.
std::string rename_to_new_number(const std::string& from, int& error) {
  for (int n = 1; n <= MAX_NUMBERED; ++n) {
    const std::string to = numbered_kept_disk_name(from, n);
    if (rename_no_replace(from.c_str(), to.c_str()) == 0) return to;
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
      // A file system without the no-replace rename: a new link never
      // replaces either.
      if (link(from.c_str(), to.c_str()) == 0) {
        unlink(from.c_str());
        return to;
      }
    }
    if (errno != EEXIST) {
      error = errno;
      return "";
    }
  }
  error = EEXIST;
  return "";
}

void set_break_notice(const std::string& text) {
  break_notice_length = 0;
  const size_t n = std::min(text.size(), sizeof break_notice - 1);
  memcpy(break_notice, text.data(), n);
  break_notice[n - 1] = '\n';
  break_notice_length = static_cast<sig_atomic_t>(n);
}

// The kept disk of this process, by identity, so that the import never
// takes it for one of the user's files whatever name reaches it.
dev_t own_device = 0;
ino_t own_inode = 0;
bool own_known = false;

// A store into the mapping of a file that was cut short faults (SIGBUS);
// the fault jumps back to the store, which then reports it.
sigjmp_buf store_fault;
volatile sig_atomic_t store_armed = 0;

void on_store_fault(int number) {
  if (store_armed) {
    store_armed = 0;
    siglongjmp(store_fault, 1);
  }
  signal(number, SIG_DFL);  // a fault of anything else is what it always was
  raise(number);
}

void catch_store_faults() {
  static bool installed = false;
  if (installed) return;
  struct sigaction action {};
  action.sa_handler = on_store_fault;
  sigemptyset(&action.sa_mask);
  // Not blocked while handled: the jump out of the handler keeps no mask,
  // at no system call per store.
  action.sa_flags = SA_NODEFER;
  installed = sigaction(SIGBUS, &action, nullptr) == 0;
}

// Copies `size` bytes to `to` in the mapping; false when the file no longer
// reaches that far.
bool copy_into_map(uint8_t* to, const uint8_t* from, size_t size) {
  if (sigsetjmp(store_fault, 0) != 0) return false;
  store_armed = 1;
  memcpy(to, from, size);
  store_armed = 0;
  return true;
}

// The whole file, made without a heap: the start-up must be able to keep
// the disk when memory is short.
uint8_t whole_file[KEPT_FILE_SIZE];

}  // namespace

bool is_own_kept_disk(const struct stat& st) {
  return own_known && st.st_dev == own_device && st.st_ino == own_inode;
}

void kept_disk_remove_unused() {
  if (unused_file_set) unlink(unused_file);
}

std::string link_component(const std::string& link_path) {
  std::string path = link_path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string last = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  return last.empty() || last == "/" ? "link" : last;
}

std::string kept_disk_name(const std::string& link_path) { return PREFIX + link_component(link_path) + SUFFIX; }

std::string shell_word(const std::string& word) {
  static const char safe[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-+=.,/:@%";
  if (!word.empty() && word.find_first_not_of(safe) == std::string::npos) return word;
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

void kept_disk_break_notice() {
  kept_disk_remove_unused();
  const sig_atomic_t n = break_notice_length;
  if (n > 0) {
    ssize_t ignored = write(STDERR_FILENO, break_notice, static_cast<size_t>(n));
    (void)ignored;
  }
}

// ---- an existing kept disk ----

PosixHeldKeptDisk::PosixHeldKeptDisk(const std::string& path) : path_(path) {
  // For writing too, where it can be: a recovery records each file as it comes back.
  fd_ = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  writable_ = fd_ >= 0;
  if (fd_ < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    write_refused_ = strerror(errno);
    fd_ = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }
  struct stat st {};
  if (fd_ < 0) {
    const int error = errno;
    status_ = error == ENOENT ? Status::absent : error == ELOOP ? Status::not_a_file : Status::failed;
    why_ = error == ELOOP ? "a symbolic link" : strerror(error);
    // Another user's file that cannot even be read is still named as theirs.
    if (error == EACCES && lstat(path.c_str(), &st) == 0) refuse(foreign_kept_disk(st));
    return;
  }
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    status_ = Status::not_a_file;
    why_ = "not a regular file";
  } else if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    status_ = errno == EWOULDBLOCK ? Status::in_use : Status::failed;
    why_ = errno == EWOULDBLOCK ? "in use by a running hedra-server" : std::string("flock: ") + strerror(errno);
  } else if (const std::string foreign = foreign_kept_disk(st); !foreign.empty()) {
    refuse(foreign);
  } else {
    status_ = Status::held;
    why_ = write_refused_;
    return;
  }
  close(fd_);
  fd_ = -1;
}

void PosixHeldKeptDisk::refuse(const std::string& foreign) {
  if (foreign.empty()) return;
  status_ = Status::foreign;
  why_ = foreign + "; not trusted, nothing written";
}

PosixHeldKeptDisk::~PosixHeldKeptDisk() {
  if (fd_ >= 0) close(fd_);
}

bool PosixHeldKeptDisk::read_all(std::vector<uint8_t>& bytes) {
  // One byte more than a kept disk has tells a longer file (of either version).
  bytes.assign(KEPT_FILE_SIZE + 1, 0);
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = pread(fd_, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why_ = std::string("read: ") + strerror(errno);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return true;
}

bool PosixHeldKeptDisk::remove() { return fd_ >= 0 && names_file(path_.c_str(), fd_) && unlink(path_.c_str()) == 0; }

bool PosixHeldKeptDisk::write_at(size_t offset, const uint8_t* data, size_t size) {
  if (!writable_) {
    why_ = write_refused_;
    return false;
  }
  if (!write_all_at(fd_, data, size, static_cast<off_t>(offset)) || fdatasync(fd_) != 0) {
    why_ = strerror(errno);
    return false;
  }
  return true;
}

namespace {

// The kept disks of `directory` ("." or a full path) that no running server
// holds, the user's own and others', whose names `accepts` takes; sorted.
std::vector<FoundKeptDisk> disks_in(const std::string& directory, bool (*accepts)(const std::string&, std::string&)) {
  std::vector<FoundKeptDisk> found;
  DIR* dir = opendir(directory.c_str());
  if (!dir) return found;
  while (const dirent* entry = readdir(dir)) {
    FoundKeptDisk disk;
    if (!accepts(entry->d_name, disk.origin)) continue;
    disk.path = directory == "." ? entry->d_name : directory + "/" + entry->d_name;
    PosixHeldKeptDisk held(disk.path);
    if (held.status() == HeldKeptDisk::Status::foreign) disk.refused = held.why();
    if (held.status() == HeldKeptDisk::Status::held || !disk.refused.empty()) found.push_back(disk);
  }
  closedir(dir);
  std::sort(found.begin(), found.end(), [](const FoundKeptDisk& a, const FoundKeptDisk& b) { return a.path < b.path; });
  return found;
}

bool here_disk_name(const std::string& name, std::string&) {
  return name.size() > sizeof PREFIX + sizeof SUFFIX - 2 && name.compare(0, sizeof PREFIX - 1, PREFIX) == 0 &&
         ends_with(name, SUFFIX);
}

bool state_disk_name_read(const std::string& name, std::string& origin) {
  std::string link;
  return read_state_disk_name(name, link, origin);
}

}  // namespace

std::vector<FoundKeptDisk> find_kept_disks() {
  std::vector<FoundKeptDisk> found = disks_in(".", here_disk_name);
  const std::string state = state_directory();
  std::string error;
  if (usable_state_directory(state, false, error)) {
    const std::string here = current_directory();
    for (FoundKeptDisk& disk : disks_in(state, state_disk_name_read)) {
      if (disk.origin == here) disk.origin.clear();
      found.push_back(disk);
    }
  }
  return found;
}

// ---- the server's kept disk ----

PosixKeptDisk::PosixKeptDisk(std::string link_path)
    : link_path_(std::move(link_path)),
      name_(kept_disk_name(link_path_)),
      directory_(current_directory()),
      file_(name_),
      origin_(directory_) {
  if (!choose_place()) return;
  set_aside_leftover();
  create();
}

// The current directory when it can hold the disk; otherwise the user's
// state directory, said in one line on standard error. False, after saying
// so, when neither can.
bool PosixKeptDisk::choose_place() {
  const std::string unfit = current_directory_unfit();
  if (unfit.empty()) return true;
  const std::string state = state_directory();
  std::string error;
  if (!usable_state_directory(state, true, error)) {
    failed_ = true;
    say("hedra-server: cannot keep the disk: the current directory " + unfit + ", and " + escaped(error) +
        "; serving without it\n");
    return false;
  }
  in_state_directory_ = true;
  directory_ = state;
  name_ = state_disk_name(link_component(link_path_), current_directory());
  file_ = directory_ + "/" + name_;
  say("hedra-server: the current directory " + unfit + "; the disk is kept in " + escaped(file_) + "\n");
  return true;
}

PosixKeptDisk::~PosixKeptDisk() {
  if (!started_ && unused_file_set) unlink(file_.c_str());  // the session never began
  unused_file_set = 0;
  release();
}

void PosixKeptDisk::release() {
  if (map_) munmap(map_, KEPT_FILE_SIZE);
  map_ = nullptr;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// The file is mapped when its space can be reserved: a 'W' is then a copy
// into the page cache, no system call, and the reserved blocks mean that a
// full disk cannot make a later store fault. Where the space cannot be
// reserved or the file mapped, each store is one pwrite.
bool PosixKeptDisk::fill() {
#if defined(__APPLE__) || defined(__OpenBSD__)
  const int reserved = EOPNOTSUPP;  // no posix_fallocate there: one pwrite per store
#else
  const int reserved = posix_fallocate(fd_, 0, static_cast<off_t>(KEPT_FILE_SIZE));
#endif
  if (reserved != 0 && reserved != EOPNOTSUPP && reserved != EINVAL) {
    give_up("posix_fallocate", reserved);
    return false;
  }
  if (reserved == 0) {
    void* map = mmap(nullptr, KEPT_FILE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (map != MAP_FAILED) {
      map_ = static_cast<uint8_t*>(map);
      catch_store_faults();
    }
  }
  return write_whole();
}

bool PosixKeptDisk::write_whole() {
  put_kept_file(whole_file, origin_);
  return store(0, whole_file, sizeof whole_file);
}

// One store into the file; false, after saying so once, when the disk can
// no longer be kept.
bool PosixKeptDisk::store(size_t offset, const uint8_t* data, size_t size) {
  if (map_) {
    if (copy_into_map(map_ + offset, data, size)) return true;
    stop_keeping("the file was cut short", "\r");
    return false;
  }
  if (write_all_at(fd_, data, size, static_cast<off_t>(offset))) return true;
  give_up("write", errno);
  return false;
}

void PosixKeptDisk::set_aside_leftover() {
  PosixHeldKeptDisk old(file_);
  // Anything else under the name is left alone (another user's file is
  // never trusted, nor announced): the disk then takes another name, or
  // creating it fails and says so.
  if (old.status() != HeldKeptDisk::Status::held) return;
  std::vector<uint8_t> bytes;
  const bool read = old.read_all(bytes);
  std::string problem = read ? kept_file_problem(bytes.data(), bytes.size()) : old.why();
  // Nothing of the handheld's in it: removed, not set aside.
  if (read && kept_disk_holds_nothing(bytes) && old.remove()) return;
  int error = 0;
  const std::string kept_as = rename_to_new_number(file_, error);
  if (kept_as.empty()) {
    say("hedra-server: " + escaped(name_) + " is left from a session that did not finish and cannot be set aside (" +
        strerror(error) + "); it stays as it is\n");
    failed_ = true;
    return;
  }
  const std::string shown = escaped(kept_as);
  if (!problem.empty()) {
    say("hedra-server: " + escaped(name_) + " is no kept disk that this version can read (" + problem +
        "); it is kept as " + shown + "\n");
    return;
  }
  say("hedra-server: a session that did not finish left " + files_text(files_to_write_back(bytes)) +
      " not written back, kept as " + shown + "; recover them with: hedra-recover " + escaped(shell_word(kept_as)) +
      "\n");
}

// Creates the file under the disk's name or, when a running server holds
// that name or another user's entry stands there, under the first free
// numbered one. A directory or a file of the user's own in the way is left
// alone, and the disk is not kept.
int PosixKeptDisk::create_file() {
  int fd = open(file_.c_str(), CREATE_FLAGS, 0600);
  if (fd >= 0 || errno != EEXIST) return fd;
  struct stat st {};
  if (lstat(file_.c_str(), &st) != 0 || (st.st_uid == geteuid() && !S_ISREG(st.st_mode))) {
    errno = EEXIST;
    return fd;
  }
  const std::string base = file_;
  for (int n = 1; n <= MAX_NUMBERED; ++n) {
    file_ = numbered_kept_disk_name(base, n);
    fd = open(file_.c_str(), CREATE_FLAGS, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  name_ = file_.substr(file_.find_last_of('/') + 1);
  return fd;
}

// Made before the banner, so that its cost is not the start-up's: the file
// is there, its space reserved and its pages in memory when the import ends.
// The header goes in before anything else, and until the session begins any
// end the server sees removes the file: a file cut short on the way is one
// that the next start knows to hold nothing.
void PosixKeptDisk::create() {
  if (failed_) return;
  fd_ = create_file();
  if (fd_ < 0) {
    give_up("create", errno);
    return;
  }
  struct stat st {};
  own_known = fstat(fd_, &st) == 0;
  own_device = st.st_dev;
  own_inode = st.st_ino;
  if (file_.size() < sizeof unused_file) {
    memcpy(unused_file, file_.c_str(), file_.size() + 1);
    unused_file_set = 1;
  }
  const auto header = kept_header();
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) give_up("flock", errno);
  if (fd_ >= 0 && !write_all_at(fd_, header.data(), header.size(), 0)) give_up("write", errno);
  if (fd_ < 0 || !fill()) {
    unlink(file_.c_str());
    unused_file_set = 0;
    own_known = false;
  }
}

void PosixKeptDisk::start() {
  if (fd_ < 0 || !write_whole()) return;
  started_ = true;
  unused_file_set = 0;
  pending_ = true;
  set_break_notice("hedra-server: break: nothing was written back; the disk is kept in " + escaped(where()) +
                   "; recover with: " + escaped(recover_command()) + "\n");
}

std::string PosixKeptDisk::where() const { return in_state_directory_ ? file_ : directory_ + "/" + name_; }

// The command that writes the disk's files back: in the directory the server
// ran in, or, for a disk of the state directory, wherever the user runs it.
std::string PosixKeptDisk::recover_command() const {
  if (in_state_directory_) return "hedra-recover " + shell_word(file_);
  return "cd " + shell_word(directory_) + " && hedra-recover " + shell_word(name_);
}

void PosixKeptDisk::store_sector(uint16_t sector) {
  if (fd_ < 0) return;
  const KeptRecord record = kept_record(sector);
  if (store(kept_record_offset(sector), record.data(), record.size())) pending_ = true;
}

void PosixKeptDisk::record(int k, KeptBack back) {
  if (fd_ < 0) return;
  const auto mark = static_cast<uint8_t>(back);
  if (store(KEPT_BACK_OFFSET + static_cast<size_t>(k), &mark, 1)) pending_ = true;
}

void PosixKeptDisk::flush() {
  if (fd_ < 0 || !pending_) return;
  // On Linux the mapped pages are the file's page cache, so fdatasync writes
  // them as it writes those of pwrite.
  if (fdatasync(fd_) != 0) {
    give_up("fdatasync", errno);
    return;
  }
  pending_ = false;
  if (!directory_synced_) {
    // Once, so that the new name survives a power cut as well.
    int dir = open(in_state_directory_ ? directory_.c_str() : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      close(dir);
    }
    directory_synced_ = true;
  }
}

void PosixKeptDisk::finish(bool all_done, Console& console) {
  if (!all_done) {
    leave(console);
    return;
  }
  break_notice_length = 0;
  // Also the file of a disk that could no longer be kept, as long as its
  // name still leads to it.
  struct stat named {};
  if (own_known && lstat(file_.c_str(), &named) == 0 && is_own_kept_disk(named)) unlink(file_.c_str());
  own_known = false;
  release();
}

void PosixKeptDisk::leave(Console& console) {
  if (fd_ < 0) return;
  flush();
  console.print(leave_text());
}

std::string PosixKeptDisk::leave_text() const {
  if (fd_ < 0 || !started_) return "";
  return kept_disk_leave_text(where(), recover_command(), in_state_directory_);
}

void PosixKeptDisk::give_up(const char* call, int error) {
  stop_keeping(std::string(call) + ": " + strerror(error), "");
}

// Said once; the disk in memory is whole, so service goes on without a copy.
void PosixKeptDisk::stop_keeping(const std::string& why, const char* start) {
  break_notice_length = 0;
  release();
  if (failed_) return;
  failed_ = true;
  say(start + std::string("hedra-server: cannot keep the disk in ") + escaped(file_) + ": " + why +
      "; serving without it\n");
}
