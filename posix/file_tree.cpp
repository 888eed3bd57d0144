/*
 * Answers questions about a directory tree by putting root_ in front of each path it is given.
 * Every call opens and closes what it needs, so only the root is kept between calls. A system call
 * that refuses comes back as its strerror text.
 */
#include "posix/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The most read_small returns: a longer file is cut at 4096 bytes, with no error.
constexpr size_t SMALL_FILE = 4096;

Failure system_failure() { return fail(strerror(errno)); }

}  // namespace

Result<std::vector<std::string>> PosixFileTree::list(const std::string& path) {
  DIR* stream = opendir((root_ + path).c_str());
  if (!stream) return system_failure();
  std::vector<std::string> names;
  while (const dirent* entry = readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(stream);
  return names;
}

Result<std::string> PosixFileTree::read_small(const std::string& path) {
  const std::string full = root_ + path;
  // Looked at before it is opened: a device is never opened, not even once.
  struct stat st;
  if (lstat(full.c_str(), &st) != 0) return system_failure();
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // The name may have changed since lstat: a link is then refused, and a FIFO does not hold the
  // open.
  const int fd = open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return system_failure();
  std::string text(SMALL_FILE, '\0');
  ssize_t got;
  do {
    got = read(fd, text.data(), text.size());
  } while (got < 0 && errno == EINTR);
  // Kept first, as close may change errno.
  const int error = errno;
  close(fd);
  if (got < 0) return fail(strerror(error));
  text.resize(static_cast<size_t>(got));
  return text;
}

Result<std::string> PosixFileTree::link_target(const std::string& path) {
  const std::string full = root_ + path;
  std::string target(256, '\0');
  for (;;) {
    const ssize_t got = readlink(full.c_str(), target.data(), target.size());
    if (got < 0) return system_failure();
    // readlink does not say when it cut a target, so only a count below the buffer's size proves
    // it whole.
    if (static_cast<size_t>(got) < target.size()) {
      target.resize(static_cast<size_t>(got));
      return target;
    }
    target.resize(target.size() * 2);  // it may have been cut short
  }
}
