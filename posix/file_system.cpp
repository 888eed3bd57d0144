#include "posix/file_system.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "posix/console.h"
#include "posix/kept_place.h"
#include "posix/link_path.h"
#include "posix/ownership.h"
#include "posix/rename.h"

namespace {

constexpr int CREATE_FLAGS = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr HostCalls CALLS = {"flock", "fdatasync", "posix_fallocate"};
constexpr TempNames TEMP_NAMES = {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"};
constexpr mode_t WRITE_BITS = S_IWUSR | S_IWGRP | S_IWOTH;

Failure failed(int error) {
  const Cause cause = error == ENOENT                                       ? Cause::absent
                      : error == EEXIST                                     ? Cause::exists
                      : error == ELOOP                                      ? Cause::not_a_file
                      : error == EWOULDBLOCK                                ? Cause::in_use
                      : error == EACCES || error == EPERM || error == EROFS ? Cause::denied
                      : error == EMFILE || error == ENFILE                  ? Cause::exhausted
                                                                            : Cause::other;
  return fail(strerror(error), cause);
}

FileEntry stat_entry(const struct stat& st) {
  return FileEntry{stat_identity(st), S_ISREG(st.st_mode), st.st_uid == geteuid(), foreign_kept_disk(st),
                   static_cast<unsigned>(st.st_nlink)};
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

// How a file was opened, which decides how it syncs and what closes.
enum class Kind { kept, temp, log };

class PosixOpenedFile final : public OpenedFile {
 public:
  PosixOpenedFile(int fd, const struct stat& st, Kind kind = Kind::kept) : fd_(fd), st_(st), kind_(kind) {}
  ~PosixOpenedFile() override {
    if (map_) munmap(map_, mapped_);
    (void)close();
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  PosixOpenedFile(const PosixOpenedFile&) = delete;
  PosixOpenedFile& operator=(const PosixOpenedFile&) = delete;

  /// A descriptor of the file while any is open.
  int fd() const { return fd_ >= 0 ? fd_ : lock_fd_; }
  FileIdentity identity() const override { return stat_identity(st_); }
  std::string foreign() const override { return foreign_kept_disk(st_); }
  FileEntry entry() const override { return stat_entry(st_); }

  Result<void> lock() override {
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) return failed(errno);
    return done();
  }

  Result<std::vector<uint8_t>> read(size_t limit) override {
    std::vector<uint8_t> bytes(limit);
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = pread(fd_, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed(errno);
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  }

  Result<void> write_at(size_t offset, const uint8_t* data, size_t size) override {
    if (!write_all_at(fd_, data, size, static_cast<off_t>(offset))) return failed(errno);
    return done();
  }

  Result<void> append(const uint8_t* data, size_t size) override;
  Result<void> set_modified(const LocalTime& time) override;

  // On Linux the mapped pages are the file's page cache, so fdatasync writes
  // them as it writes those of pwrite. A temporary file is to replace
  // another whole: all of it.
  Result<void> sync() override {
    if ((kind_ == Kind::temp ? fsync(fd_) : fdatasync(fd_)) != 0) return failed(errno);
    return done();
  }

  // A temporary file's lock lasts on a second descriptor until it is renamed
  // or removed.
  Result<void> close() override {
    if (fd_ < 0) return done();
    if (kind_ == Kind::temp) lock_fd_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    const int result = ::close(fd_);
    fd_ = -1;
    if (result != 0) return failed(errno);
    return done();
  }

  Result<bool> map(size_t size) override;

  // Copies into the mapping; false when the file no longer reaches that far.
  bool store(size_t offset, const uint8_t* data, size_t size) override {
    if (sigsetjmp(store_fault, 0) != 0) return false;
    store_armed = 1;
    memcpy(map_ + offset, data, size);
    store_armed = 0;
    return true;
  }

 private:
  int fd_;
  struct stat st_;
  Kind kind_;
  int lock_fd_ = -1;
  uint8_t* map_ = nullptr;
  size_t mapped_ = 0;
};

// The local time as mktime takes it, whether daylight saving time was in
// force left to the time zone's rules for that date; the access time stays.
Result<void> PosixOpenedFile::set_modified(const LocalTime& time) {
  struct tm local {};
  local.tm_year = time.year - 1900;
  local.tm_mon = time.month - 1;
  local.tm_mday = time.day;
  local.tm_hour = time.hour;
  local.tm_min = time.minute;
  local.tm_sec = time.second;
  local.tm_isdst = -1;
  const time_t when = mktime(&local);
  if (when == static_cast<time_t>(-1)) return fail("the time is outside the host's range");
  const struct timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
  if (futimens(fd_, times) != 0) return failed(errno);
  return done();
}

// A FIFO opened for the trace may be full: it is waited for.
Result<void> PosixOpenedFile::append(const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t done_now = ::write(fd_, data, size);
    if (done_now < 0 && errno == EINTR) continue;
    if (done_now < 0 && errno == EAGAIN && write_fully(fd_, data, size)) return done();
    if (done_now == 0) errno = ENOSPC;
    if (done_now <= 0) return failed(errno);  // EFBIG past a file-size limit lands here too
    data += done_now;
    size -= static_cast<size_t>(done_now);
  }
  return done();
}

// Gives the new file `fd` what the file it replaces has: its permission
// bits, without setuid, setgid and sticky (the bytes are the handheld's,
// not what the owner marked), and its owner and group, so that a server run
// as root takes no file away from its owner. Anyone else keeps what the
// host lets it keep. False when root could not keep the owner.
bool take_over_from(int fd, const struct stat& old) {
  if ((old.st_uid != geteuid() || old.st_gid != getegid()) && fchown(fd, old.st_uid, old.st_gid) != 0 &&
      geteuid() == 0)
    return false;
  return fchmod(fd, old.st_mode & 0777) == 0;
}

// Mapped only where the space is reserved: the reserved blocks mean that a
// full disk cannot make a later store fault.
Result<bool> PosixOpenedFile::map(size_t size) {
#if defined(__APPLE__) || defined(__OpenBSD__)
  const int reserved = EOPNOTSUPP;  // no posix_fallocate there: one pwrite per store
#else
  const int reserved = posix_fallocate(fd_, 0, static_cast<off_t>(size));
#endif
  if (reserved == EOPNOTSUPP || reserved == EINVAL) return false;
  if (reserved != 0) return failed(reserved);
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (map == MAP_FAILED) return false;
  map_ = static_cast<uint8_t*>(map);
  mapped_ = size;
  catch_store_faults();
  return true;
}

// O_NOFOLLOW's refusal of a symbolic link (ELOOP, EMLINK on some BSDs), or
// the walk's finding of one, in the words the user reads.
Failure symbolic_link() { return fail("a symbolic link (not followed)", Cause::not_a_file); }

Result<std::unique_ptr<OpenedFile>> opened(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int error = errno;
    close(fd);
    return failed(error);
  }
  return std::unique_ptr<OpenedFile>(std::make_unique<PosixOpenedFile>(fd, st));
}

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<OpenedFile>> create_new(const std::string& path) override {
    const int fd = open(path.c_str(), CREATE_FLAGS, 0600);
    if (fd < 0) return failed(errno);
    return opened(fd);
  }

  Result<std::unique_ptr<OpenedFile>> open_existing(const std::string& path, bool write) override;
  Result<std::unique_ptr<OpenedFile>> create_temp(const std::string& path) override;
  Result<std::unique_ptr<OpenedFile>> open_log(const std::string& path) override;

  Result<HostEntry> inspect(const std::string& name) override;

  Result<void> take_over(OpenedFile& file, const std::string& old) override {
    struct stat st {};
    if (lstat(old.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return done();
    if (!take_over_from(static_cast<PosixOpenedFile&>(file).fd(), st)) return failed(errno);
    return done();
  }

  Result<void> rename_over(const std::string& from, const std::string& to) override {
    if (rename(from.c_str(), to.c_str()) != 0) return failed(errno);
    return done();
  }

  Result<FileEntry> entry(const std::string& path) override {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return failed(errno);
    return stat_entry(st);
  }

  Result<void> rename_new(const std::string& from, const std::string& to, OpenedFile*) override;

  Result<void> remove(const std::string& path, OpenedFile* held) override {
    if (held && !names_file(path.c_str(), static_cast<PosixOpenedFile*>(held)->fd())) return fail("not the file held");
    if (unlink(path.c_str()) != 0) return failed(errno);
    return done();
  }

  void remove_at_once(const char* path, OpenedFile*) override { unlink(path); }

  void say_at_once(const char* text, size_t size) override {
    ssize_t ignored = write(STDERR_FILENO, text, size);
    (void)ignored;
  }

  Result<std::vector<std::string>> list(const std::string& directory) override;

  Result<void> sync_directory(const std::string& directory) override {
    int dir = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return failed(errno);
    const bool synced = fsync(dir) == 0;
    const int error = errno;
    close(dir);
    if (!synced) return failed(error);
    return done();
  }

  // The signals that end or halt the process.
  void hold_breaks() override {
    sigset_t breaks;
    sigemptyset(&breaks);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&breaks, sig);
    sigprocmask(SIG_BLOCK, &breaks, &saved_mask_);
  }
  void release_breaks() override { sigprocmask(SIG_SETMASK, &saved_mask_, nullptr); }

  uint64_t unique_seed() override {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_nsec) ^ static_cast<uint64_t>(now.tv_sec) << 20 ^
           static_cast<uint64_t>(getpid()) << 8;
  }

  Result<std::string> current_directory() override {
    char buffer[PATH_MAX];
    if (!getcwd(buffer, sizeof buffer)) return failed(errno);
    return std::string(buffer);
  }

  Result<std::string> state_directory(bool create) override {
    std::string path, error;
    if (!::state_directory(path, error) || !usable_state_directory(path, create, error)) return fail(error);
    return path;
  }

  Result<void> current_directory_fit() override {
    const std::string unfit = current_directory_unfit();
    return unfit.empty() ? done() : Result<void>(fail(unfit));
  }
  char separator() const override { return '/'; }
  const char* link_separators() const override { return "/"; }
  Quoting quoting() const override { return Quoting::posix_shell; }
  const HostCalls& calls() const override { return CALLS; }
  const TempNames& temp_names() const override { return TEMP_NAMES; }
  bool crlf_lines() const override { return false; }

 private:
  sigset_t saved_mask_{};
};

// Not blocking: a FIFO under the name would hold the open for ever.
Result<std::unique_ptr<OpenedFile>> PosixFileSystem::open_existing(const std::string& path, bool write) {
  const int fd = open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ELOOP) return fail("a symbolic link", Cause::not_a_file);
  if (fd < 0) return failed(errno);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return fail("not a regular file", Cause::not_a_file);
  }
  return std::unique_ptr<OpenedFile>(std::make_unique<PosixOpenedFile>(fd, st));
}

// Locked at once, so that a later process can tell it from one left by a
// killed writer; should such a cleaner take it between the create and the
// lock, the name counts as taken and another is tried.
Result<std::unique_ptr<OpenedFile>> PosixFileSystem::create_temp(const std::string& path) {
  const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return failed(errno);
  struct stat st {};
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !names_file(path.c_str(), fd) || fstat(fd, &st) != 0) {
    close(fd);
    return fail("taken meanwhile", Cause::exists);
  }
  return std::unique_ptr<OpenedFile>(std::make_unique<PosixOpenedFile>(fd, st, Kind::temp));
}

// Not blocking: a FIFO with no reader would hold the start-up for ever.
// Walked first, so that no other user can have moved the file, put theirs
// in its place, or pointed a name on the way elsewhere.
Result<std::unique_ptr<OpenedFile>> PosixFileSystem::open_log(const std::string& path) {
  const WalkedPath walked = walk_path(path, WalkEnd::as_is, WalkMake::nothing);
  if (walked.outcome == WalkOutcome::refused) return fail(walked.why);
  if (walked.outcome == WalkOutcome::absent && !walked.last_absent) return failed(ENOENT);
  if (walked.outcome == WalkOutcome::found && S_ISLNK(walked.device.st_mode)) return symbolic_link();
  const int fd = open(walked.path.c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0 && (errno == ELOOP || errno == EMLINK)) return symbolic_link();
  if (fd < 0) return failed(errno);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return fail("not a regular file", Cause::not_a_file);
  }
  return std::unique_ptr<OpenedFile>(std::make_unique<PosixOpenedFile>(fd, st, Kind::log));
}

// Root may write anything, so the mode bits decide; anyone else must also
// be allowed to write the file, as when opening it for writing. A symbolic
// link is never followed.
Result<HostEntry> PosixFileSystem::inspect(const std::string& name) {
  if (name.empty()) return fail("");
  struct stat st {};
  if (lstat(name.c_str(), &st) != 0) {
    if (errno == ENOENT) return HostEntry::absent;
    return failed(errno);
  }
  if (S_ISDIR(st.st_mode)) return fail("a directory is in the way");
  if (S_ISLNK(st.st_mode)) return fail("a symbolic link is in the way");
  if (!S_ISREG(st.st_mode)) return fail("a device, FIFO or socket is in the way");
  if ((st.st_mode & WRITE_BITS) == 0) return fail("a read-only file is in the way");
  if (faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) != 0) return failed(errno);
  return HostEntry::writable;
}

Result<void> PosixFileSystem::rename_new(const std::string& from, const std::string& to, OpenedFile*) {
  if (rename_no_replace(from.c_str(), to.c_str()) == 0) return done();
  if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
    // A file system without the no-replace rename: a new link never
    // replaces either.
    if (link(from.c_str(), to.c_str()) != 0) return failed(errno);
    unlink(from.c_str());
    return done();
  }
  return failed(errno);
}

Result<std::vector<std::string>> PosixFileSystem::list(const std::string& directory) {
  DIR* dir = opendir(directory.empty() ? "." : directory.c_str());
  if (!dir) return failed(errno);
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

}  // namespace

FileIdentity stat_identity(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

FileSystem& posix_file_system() {
  static PosixFileSystem files;
  return files;
}
