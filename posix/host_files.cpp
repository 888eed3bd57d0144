#include "posix/host_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "posix/ownership.h"
#include "posix/rename.h"

namespace {

constexpr char TEMP_PREFIX[] = ".hedra-";
constexpr int TEMP_SUFFIX_LENGTH = 6;
constexpr int TEMP_ATTEMPTS = 100;
constexpr mode_t WRITE_BITS = S_IWUSR | S_IWGRP | S_IWOTH;

// The temporary file being written, kept where a signal handler can reach it.
char pending_name[sizeof TEMP_PREFIX + TEMP_SUFFIX_LENGTH];
volatile sig_atomic_t pending = 0;

// A descriptor held from start-up for the write-back's first temporary file,
// so that descriptors used up during service cannot stop it.
int reserve_fd = -1;

// A second descriptor of the pending temporary file, so that its lock lasts
// from its creation until it is renamed or removed, past close().
int temp_lock_fd = -1;

void release_temp_lock() {
  if (temp_lock_fd >= 0) ::close(temp_lock_fd);
  temp_lock_fd = -1;
}

void release_reserve() {
  if (reserve_fd >= 0) ::close(reserve_fd);
  reserve_fd = -1;
}

// Holds back the signals that end or halt the process while the pending
// file and the record of it disagree (just created, just renamed).
class BreaksHeld {
 public:
  BreaksHeld() {
    sigset_t breaks;
    sigemptyset(&breaks);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&breaks, sig);
    sigprocmask(SIG_BLOCK, &breaks, &saved_);
  }
  ~BreaksHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  BreaksHeld(const BreaksHeld&) = delete;
  BreaksHeld& operator=(const BreaksHeld&) = delete;

 private:
  sigset_t saved_;
};

// Fills pending_name with a fresh candidate; uniqueness comes from O_EXCL.
void next_temp_name() {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static unsigned long counter = 0;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^ static_cast<unsigned long>(now.tv_sec) << 20 ^
                      static_cast<unsigned long>(getpid()) << 8 ^ ++counter * 2654435761UL;
  std::memcpy(pending_name, TEMP_PREFIX, sizeof TEMP_PREFIX - 1);
  char* suffix = pending_name + sizeof TEMP_PREFIX - 1;
  for (int i = 0; i < TEMP_SUFFIX_LENGTH; ++i, mix /= sizeof letters - 1) suffix[i] = letters[mix % (sizeof letters - 1)];
  suffix[TEMP_SUFFIX_LENGTH] = '\0';
}

// Creates a new temporary file, mode 0666 less the umask like any new file,
// and locks it (flock) for as long as it is open, so that a later process
// can tell it from one left by a killed writer. Should such a cleaner take
// it between the create and the lock, the name is taken anew.
int open_new_temp() {
  for (int attempt = 0; attempt < TEMP_ATTEMPTS; ++attempt) {
    next_temp_name();
    int fd = open(pending_name, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0 || (flock(fd, LOCK_EX | LOCK_NB) == 0 && names_file(pending_name, fd))) return fd;
    ::close(fd);
  }
  return -1;
}

// A name that open_new_temp makes: the prefix and six letters or digits.
bool temp_file_name(const char* name) {
  const size_t prefix = sizeof TEMP_PREFIX - 1;
  if (std::strlen(name) != prefix + TEMP_SUFFIX_LENGTH || std::strncmp(name, TEMP_PREFIX, prefix) != 0) return false;
  for (const char* c = name + prefix; *c; ++c) {
    if (!((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9'))) return false;
  }
  return true;
}

// Removes the temporary file `name` if it is the user's own regular file
// and no process holds its lock.
void remove_if_stale(const char* name) {
  int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      names_file(name, fd))
    unlink(name);
  ::close(fd);
}

// Gives the new temporary file `fd` what the file it replaces has: its
// permission bits, without setuid, setgid and sticky (the bytes are the
// handheld's, not what the owner marked), and its owner and group, so that
// a server run as root takes no file away from its owner. Anyone else keeps
// what the host lets it keep. False when root could not keep the owner.
bool take_over(int fd, const struct stat& old) {
  if ((old.st_uid != geteuid() || old.st_gid != getegid()) && fchown(fd, old.st_uid, old.st_gid) != 0 &&
      geteuid() == 0)
    return false;
  return fchmod(fd, old.st_mode & 0777) == 0;
}

}  // namespace

void remove_pending_temp_file() {
  if (pending) unlink(pending_name);
  pending = 0;
}

std::string created_name(const std::string& host_name) {
  if (!host_name.empty() && host_name.back() == '.') return host_name.substr(0, host_name.size() - 1);
  return host_name;
}

PosixHostFiles::~PosixHostFiles() { remove_temp(); }

HostEntry PosixHostFiles::inspect(const std::string& name) {
  const std::string file = created_name(name);
  if (file.empty()) return HostEntry::refused;
  struct stat st {};
  if (lstat(file.c_str(), &st) != 0) return errno == ENOENT ? HostEntry::absent : refuse(strerror(errno));
  // Root may write anything, so the mode bits decide; anyone else must also
  // be allowed to write the file, as when opening it for writing.
  if (S_ISDIR(st.st_mode)) return refuse("a directory is in the way");
  if (S_ISLNK(st.st_mode)) return refuse("a symbolic link is in the way");
  if (!S_ISREG(st.st_mode)) return refuse("a device, FIFO or socket is in the way");
  if ((st.st_mode & WRITE_BITS) == 0) return refuse("a read-only file is in the way");
  if (faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0) return refuse(strerror(errno));
  return HostEntry::writable;
}

HostEntry PosixHostFiles::refuse(const char* why) {
  why_ = why;
  return HostEntry::refused;
}

bool PosixHostFiles::failed() {
  why_ = strerror(errno);
  return false;
}

bool PosixHostFiles::create_temp(const std::string& name, bool replacing) {
  if (fd_ >= 0 || pending) return false;
  release_reserve();
  {
    BreaksHeld held;
    fd_ = open_new_temp();
    if (fd_ < 0) return failed();
    pending = 1;
  }
  temp_lock_fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  struct stat st {};
  if (replacing && lstat(created_name(name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && !take_over(fd_, st)) {
    failed();
    remove_temp();
    return false;
  }
  return true;
}

bool PosixHostFiles::write(const uint8_t* data, size_t size) {
  if (fd_ < 0) return false;
  while (size > 0) {
    ssize_t done = ::write(fd_, data, size);
    if (done < 0 && errno == EINTR) continue;
    if (done == 0) errno = ENOSPC;
    if (done <= 0) return failed();  // EFBIG past a file-size limit lands here too
    data += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

bool PosixHostFiles::sync() { return fd_ >= 0 && (fsync(fd_) == 0 || failed()); }

bool PosixHostFiles::close() {
  if (fd_ < 0) return false;
  int result = ::close(fd_);
  fd_ = -1;
  return result == 0 || failed();
}

bool PosixHostFiles::rename_over(const std::string& name) {
  if (fd_ >= 0 || !pending) return false;
  const std::string file = created_name(name);
  BreaksHeld held;
  if (rename(pending_name, file.c_str()) != 0) return failed();
  pending = 0;
  release_temp_lock();
  return true;
}

Placed PosixHostFiles::place_new(const std::string& name) {
  if (fd_ >= 0 || !pending) return Placed::failed;
  const std::string file = created_name(name);
  BreaksHeld held;
  if (rename_no_replace(pending_name, file.c_str()) == 0) {
    pending = 0;
    release_temp_lock();
    return Placed::placed;
  }
  if (errno == EEXIST) return Placed::taken;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    failed();
    return Placed::failed;
  }
  // A file system without the no-replace rename: a new hard link fails just
  // as surely when the name is taken, by a file or by a symbolic link.
  if (link(pending_name, file.c_str()) != 0) {
    if (errno == EEXIST) return Placed::taken;
    failed();
    return Placed::failed;
  }
  unlink(pending_name);
  pending = 0;
  release_temp_lock();
  return Placed::placed;
}

void PosixHostFiles::remove_temp() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  remove_pending_temp_file();
  release_temp_lock();
}

bool PosixHostFiles::sync_directory() {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool synced = fsync(fd) == 0;
  ::close(fd);
  return synced;
}

void remove_stale_temp_files() {
  DIR* dir = opendir(".");
  if (!dir) return;
  while (const dirent* entry = readdir(dir)) {
    if (temp_file_name(entry->d_name)) remove_if_stale(entry->d_name);
  }
  closedir(dir);
}

std::string prepare_write_back() {
  if (reserve_fd >= 0 || pending) return "";
  int fd = -1;
  int error = 0;
  {
    BreaksHeld held;
    fd = open_new_temp();
    error = errno;
    if (fd >= 0) unlink(pending_name);
  }
  if (fd < 0) {
    const std::string reason = std::string(" (") + strerror(error) + ")";
    if (error == EMFILE || error == ENFILE) return "no file descriptor left for write-back" + reason;
    return "cannot write into the current directory" + reason;
  }
  // The probe's descriptor is the reserve: its file is gone already.
  reserve_fd = fd;
  return "";
}
