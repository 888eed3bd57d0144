#include "posix/kept_disk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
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
#include "posix/rename.h"

namespace {

constexpr char PREFIX[] = ".hedra-";
constexpr char SUFFIX[] = ".disk";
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

// `name` with ".disk" replaced by ".N.disk": a name the set-aside may take.
std::string numbered(const std::string& name, int n) {
  return name.substr(0, name.size() - (sizeof SUFFIX - 1)) + "." + std::to_string(n) + SUFFIX;
}

// Renames `from` to the first numbered name that does not exist yet, never
// replacing anything. Empty when no name could be taken.
std::string rename_to_new_number(const std::string& from, int& error) {
  for (int n = 1; n <= MAX_NUMBERED; ++n) {
    const std::string to = numbered(from, n);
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

}  // namespace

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
  if (unused_file_set) unlink(unused_file);
  const sig_atomic_t n = break_notice_length;
  if (n > 0) {
    ssize_t ignored = write(STDERR_FILENO, break_notice, static_cast<size_t>(n));
    (void)ignored;
  }
}

// ---- an existing kept disk ----

PosixHeldKeptDisk::PosixHeldKeptDisk(const std::string& path) : path_(path) {
  fd_ = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd_ < 0) {
    const int error = errno;
    status_ = error == ENOENT ? Status::absent : error == ELOOP ? Status::not_a_file : Status::failed;
    why_ = error == ELOOP ? "a symbolic link" : strerror(error);
    // Another user's file that cannot even be read is still named as theirs.
    if (error == EACCES && lstat(path.c_str(), &st) == 0 && !foreign_kept_disk(st).empty()) refuse(st);
    return;
  }
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    status_ = Status::not_a_file;
    why_ = "not a regular file";
  } else if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    status_ = errno == EWOULDBLOCK ? Status::in_use : Status::failed;
    why_ = errno == EWOULDBLOCK ? "in use by a running hedra-server" : std::string("flock: ") + strerror(errno);
  } else if (!foreign_kept_disk(st).empty()) {
    refuse(st);
  } else {
    status_ = Status::held;
    return;
  }
  close(fd_);
  fd_ = -1;
}

void PosixHeldKeptDisk::refuse(const struct stat& st) {
  status_ = Status::foreign;
  why_ = foreign_kept_disk(st) + "; not trusted, nothing written";
}

PosixHeldKeptDisk::~PosixHeldKeptDisk() {
  if (fd_ >= 0) close(fd_);
}

bool PosixHeldKeptDisk::read_all(std::vector<uint8_t>& bytes) {
  // One byte more than a kept disk has tells a longer file.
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

bool PosixHeldKeptDisk::remove() {
  struct stat held {}, named {};
  if (fd_ < 0 || fstat(fd_, &held) != 0 || lstat(path_.c_str(), &named) != 0) return false;
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return false;
  return unlink(path_.c_str()) == 0;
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
      file_(name_) {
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
  if (fd_ >= 0 && !started_) unlink(file_.c_str());  // the session never began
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
      put_kept_file(map_);
      return true;
    }
  }
  const std::vector<uint8_t> bytes = kept_file_bytes();
  if (!write_all_at(fd_, bytes.data(), bytes.size(), 0)) {
    give_up("write", errno);
    return false;
  }
  return true;
}

void PosixKeptDisk::set_aside_leftover() {
  PosixHeldKeptDisk old(file_);
  // Anything else under the name is left alone (another user's file is
  // never trusted, nor announced): the disk then takes another name, or
  // creating it fails and says so.
  if (old.status() != HeldKeptDisk::Status::held) return;
  std::vector<uint8_t> bytes;
  std::string problem = old.read_all(bytes) ? kept_file_problem(bytes.data(), bytes.size()) : old.why();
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
    file_ = numbered(base, n);
    fd = open(file_.c_str(), CREATE_FLAGS, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  name_ = file_.substr(file_.find_last_of('/') + 1);
  return fd;
}

// Made before the banner, so that its cost is not the start-up's: the file
// is there, its space reserved and its pages in memory when the import ends.
void PosixKeptDisk::create() {
  if (failed_) return;
  fd_ = create_file();
  if (fd_ < 0) {
    give_up("create", errno);
    return;
  }
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) give_up("flock", errno);
  if (fd_ < 0 || !fill()) {
    unlink(file_.c_str());
    return;
  }
  if (file_.size() < sizeof unused_file) {
    memcpy(unused_file, file_.c_str(), file_.size() + 1);
    unused_file_set = 1;
  }
}

void PosixKeptDisk::start() {
  if (fd_ < 0) return;
  if (map_) {
    put_kept_file(map_);
  } else {
    const std::vector<uint8_t> bytes = kept_file_bytes();
    if (!write_all_at(fd_, bytes.data(), bytes.size(), 0)) {
      give_up("write", errno);
      unlink(file_.c_str());
      return;
    }
  }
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
  if (map_) {
    memcpy(map_ + kept_record_offset(sector), record.data(), record.size());
  } else if (!write_all_at(fd_, record.data(), record.size(), static_cast<off_t>(kept_record_offset(sector)))) {
    give_up("write", errno);
    return;
  }
  pending_ = true;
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

void PosixKeptDisk::finish(bool all_back, Console& console) {
  if (fd_ < 0) return;
  if (!all_back) {
    leave(console);
    return;
  }
  break_notice_length = 0;
  struct stat held {}, named {};
  if (fstat(fd_, &held) == 0 && lstat(file_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino)
    unlink(file_.c_str());
  release();
}

void PosixKeptDisk::leave(Console& console) {
  if (fd_ < 0) return;
  flush();
  console.print(leave_text());
}

std::string PosixKeptDisk::leave_text() const {
  if (fd_ < 0 || !started_) return "";
  const char* where_to = in_state_directory_ ? ", in a directory they may go to" : "";
  return "The disk is kept in \"" + escaped(where()) + "\"; to write its files back once the way is clear" + where_to +
         ":\n    " + escaped(recover_command()) + "\n";
}

void PosixKeptDisk::give_up(const char* call, int error) {
  break_notice_length = 0;
  release();
  if (failed_) return;
  failed_ = true;
  say("hedra-server: cannot keep the disk in " + escaped(file_) + ": " + call + ": " + strerror(error) +
      "; serving without it\n");
}
