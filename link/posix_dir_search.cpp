#include "link/posix_dir_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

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

// The name as typed always matches too, so that a file whose name holds
// wildcard characters can still be named on its own.
bool name_matches(const std::string& pattern, const char* name) {
  return pattern == name || fnmatch(pattern.c_str(), name, FNM_PERIOD) == 0;
}

std::string directory_part(const std::string& pattern) {
  size_t slash = pattern.rfind('/');
  return slash == std::string::npos ? std::string() : pattern.substr(0, slash + 1);
}

class PosixDirSearch : public DirSearch {
 public:
  bool find_first(const std::string& pattern, std::string& name) override {
    matches_.clear();
    next_ = 0;
    std::string dir = directory_part(pattern);
    std::string wanted = pattern.substr(dir.size());
    // A name without wildcard characters matches only itself: one stat, not
    // a scan of the directory for each of the names a shell expanded.
    if (wanted.find_first_of("*?[\\") == std::string::npos) {
      if (is_regular_file(pattern)) matches_.push_back(wanted);
      return find_next(name);
    }
    DIR* stream = opendir(dir.empty() ? "." : dir.c_str());
    if (!stream) return false;
    while (const dirent* entry = readdir(stream)) {
      if (name_matches(wanted, entry->d_name) && is_regular_file(dir + entry->d_name))
        matches_.emplace_back(entry->d_name);
    }
    closedir(stream);
    std::sort(matches_.begin(), matches_.end());  // char_traits compares bytes unsigned
    return find_next(name);
  }

  bool find_next(std::string& name) override {
    if (next_ >= matches_.size()) return false;
    name = matches_[next_++];
    return true;
  }

  std::unique_ptr<HostFile> open_file(const std::string& path) override {
    // Test first so that a FIFO or device is never opened at all; test the
    // descriptor again in case something else was put in its place.
    if (!is_regular_file(path)) return nullptr;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return nullptr;
    }
    return std::make_unique<PosixHostFile>(fd);
  }

 private:
  std::vector<std::string> matches_;
  size_t next_ = 0;
};

}  // namespace

DirSearch& host_dir_search() {
  static PosixDirSearch search;
  return search;
}
