#include "posix/host_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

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

// Creates a new temporary file, mode 0666 less the umask like any new file.
int open_new_temp() {
  for (int attempt = 0; attempt < TEMP_ATTEMPTS; ++attempt) {
    next_temp_name();
    int fd = open(pending_name, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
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
  if (lstat(file.c_str(), &st) != 0) return errno == ENOENT ? HostEntry::absent : HostEntry::refused;
  // Root may write anything, so the mode bits decide; anyone else must also
  // be allowed to write the file, as when opening it for writing.
  if (!S_ISREG(st.st_mode) || (st.st_mode & WRITE_BITS) == 0) return HostEntry::refused;
  if (faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0) return HostEntry::refused;
  return HostEntry::writable;
}

bool PosixHostFiles::create_temp(const std::string& name, bool replacing) {
  if (fd_ >= 0 || pending) return false;
  release_reserve();
  {
    BreaksHeld held;
    fd_ = open_new_temp();
    if (fd_ < 0) return false;
    pending = 1;
  }
  struct stat st {};
  if (replacing && lstat(created_name(name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && !take_over(fd_, st)) {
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
    if (done <= 0) return false;  // EFBIG past a file-size limit lands here too
    data += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

bool PosixHostFiles::sync() { return fd_ >= 0 && fsync(fd_) == 0; }

bool PosixHostFiles::close() {
  if (fd_ < 0) return false;
  int result = ::close(fd_);
  fd_ = -1;
  return result == 0;
}

bool PosixHostFiles::rename_over(const std::string& name) {
  if (fd_ >= 0 || !pending) return false;
  const std::string file = created_name(name);
  BreaksHeld held;
  if (rename(pending_name, file.c_str()) != 0) return false;
  pending = 0;
  return true;
}

Placed PosixHostFiles::place_new(const std::string& name) {
  if (fd_ >= 0 || !pending) return Placed::failed;
  const std::string file = created_name(name);
  BreaksHeld held;
  if (rename_no_replace(pending_name, file.c_str()) == 0) {
    pending = 0;
    return Placed::placed;
  }
  if (errno == EEXIST) return Placed::taken;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return Placed::failed;
  // A file system without the no-replace rename: a new hard link fails just
  // as surely when the name is taken, by a file or by a symbolic link.
  if (link(pending_name, file.c_str()) != 0) return errno == EEXIST ? Placed::taken : Placed::failed;
  unlink(pending_name);
  pending = 0;
  return Placed::placed;
}

void PosixHostFiles::remove_temp() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  remove_pending_temp_file();
}

bool PosixHostFiles::sync_directory() {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool synced = fsync(fd) == 0;
  ::close(fd);
  return synced;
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
