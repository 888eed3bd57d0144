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
#include <unistd.h>

#include "posix/kept_place.h"
#include "posix/ownership.h"
#include "posix/rename.h"

namespace {

constexpr int CREATE_FLAGS = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr HostCalls CALLS = {"flock", "fdatasync", "posix_fallocate"};

Failure failed(int error) {
  const Cause cause = error == ENOENT                                       ? Cause::absent
                      : error == EEXIST                                     ? Cause::exists
                      : error == ELOOP                                      ? Cause::not_a_file
                      : error == EWOULDBLOCK                                ? Cause::in_use
                      : error == EACCES || error == EPERM || error == EROFS ? Cause::denied
                                                                            : Cause::other;
  return fail(strerror(error), cause);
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

class PosixOpenedFile final : public OpenedFile {
 public:
  PosixOpenedFile(int fd, const struct stat& st) : fd_(fd), st_(st) {}
  ~PosixOpenedFile() override {
    if (map_) munmap(map_, mapped_);
    close(fd_);
  }
  PosixOpenedFile(const PosixOpenedFile&) = delete;
  PosixOpenedFile& operator=(const PosixOpenedFile&) = delete;

  int fd() const { return fd_; }
  FileIdentity identity() const override { return identity_of(st_); }
  std::string foreign() const override { return foreign_kept_disk(st_); }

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

  // On Linux the mapped pages are the file's page cache, so fdatasync writes
  // them as it writes those of pwrite.
  Result<void> sync() override {
    if (fdatasync(fd_) != 0) return failed(errno);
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
  uint8_t* map_ = nullptr;
  size_t mapped_ = 0;
};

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

  Result<FileEntry> entry(const std::string& path) override {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return failed(errno);
    return FileEntry{identity_of(st), S_ISREG(st.st_mode), st.st_uid == geteuid(), foreign_kept_disk(st)};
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

  void sync_directory(const std::string& directory) override {
    int dir = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    fsync(dir);
    close(dir);
  }

  Result<std::string> current_directory() override {
    char buffer[PATH_MAX];
    if (!getcwd(buffer, sizeof buffer)) return failed(errno);
    return std::string(buffer);
  }

  Result<std::string> state_directory(bool create) override {
    const std::string path = ::state_directory();
    std::string error;
    if (!usable_state_directory(path, create, error)) return fail(error);
    return path;
  }

  std::string current_directory_unfit() override { return ::current_directory_unfit(); }
  char separator() const override { return '/'; }
  const char* link_separators() const override { return "/"; }
  Quoting quoting() const override { return Quoting::posix_shell; }
  const HostCalls& calls() const override { return CALLS; }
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

FileIdentity identity_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

FileSystem& posix_file_system() {
  static PosixFileSystem files;
  return files;
}
