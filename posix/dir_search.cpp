#include "posix/dir_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "files/kept_disk_session.h"
#include "posix/file_system.h"
#include "posix/path_rules.h"

namespace {

class PosixHostFile : public HostFile {
 public:
  explicit PosixHostFile(int fd) : fd_(fd) {}
  ~PosixHostFile() override { close(fd_); }
  PosixHostFile(const PosixHostFile&) = delete;
  PosixHostFile& operator=(const PosixHostFile&) = delete;

  int64_t length() override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return -1;
    return st.st_size;
  }

  int read(uint8_t* dst, int count) override {
    int done = 0;
    while (done < count) {
      ssize_t n = ::read(fd_, dst + done, static_cast<size_t>(count - done));
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      done += static_cast<int>(n);
    }
    return done;
  }

 private:
  int fd_;
};

// stat() follows symbolic links, so a link to a regular file counts as one.
bool is_regular_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class PosixDirSearch : public DirSearch {
 public:
  const PathRules& rules() const override { return posix_path_rules(); }

  std::unique_ptr<HostFile> open_file(const std::string& path) override {
    // Test first so that a FIFO or device is never opened at all; test the
    // descriptor again in case something else was put in its place.
    if (!is_regular_file(path)) return nullptr;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || is_own_kept_disk(stat_identity(st))) {
      close(fd);
      return nullptr;
    }
    return std::make_unique<PosixHostFile>(fd);
  }

 protected:
  // One lstat and, for a link, one stat: a name that the shell expanded
  // costs no scan of its directory.
  Existing existing(const std::string& path) override {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return Existing::none;
    if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0) return Existing::other;
    return S_ISREG(st.st_mode) ? Existing::regular_file : Existing::other;
  }

  // By what the name leads to, through symbolic and hard links alike.
  bool own_file(const std::string& path) override {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && is_own_kept_disk(stat_identity(st));
  }

  std::vector<std::string> list_matches(const std::string& dir, const std::string& wanted) override {
    std::vector<std::string> matches;
    // A missing name without wildcard characters could match only itself.
    if (!rules().has_wildcards(wanted)) return matches;
    DIR* stream = opendir(dir.empty() ? "." : dir.c_str());
    if (!stream) return matches;
    while (const dirent* entry = readdir(stream)) {
      if (rules().matches(wanted, entry->d_name) && is_regular_file(dir + entry->d_name))
        matches.emplace_back(entry->d_name);
    }
    closedir(stream);
    return matches;
  }
};

}  // namespace

DirSearch& posix_dir_search() {
  static PosixDirSearch search;
  return search;
}
