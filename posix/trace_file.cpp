/*
 * Opens the trace's destination and wraps its descriptor in a sink that appends text. What cannot
 * be used is refused before a sink exists; a later write failure is told on standard error and by
 * append()'s result.
 */
#include "posix/trace_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/console.h"
#include "posix/console.h"

namespace {

class PosixTraceSink final : public TraceSink {
 public:
  PosixTraceSink(int fd, std::string shown) : fd_(fd), shown_(std::move(shown)) {}
  ~PosixTraceSink() override {
    // The sink owns the file it was given, but standard error belongs to the whole program and
    // stays open.
    if (fd_ != STDERR_FILENO) close(fd_);
  }

  bool append(std::string_view text) override {
    if (write_fully(fd_, text.data(), text.size())) return true;
    // When standard error itself failed, there is nowhere left to tell it.
    if (fd_ != STDERR_FILENO) {
      const std::string line = trace_end_warning(shown_, strerror(errno));
      write_fully(STDERR_FILENO, line.data(), line.size());
    }
    return false;
  }

 private:
  int fd_;
  std::string shown_;
};

const char* open_failure(int error) {
  // O_NOFOLLOW's refusal of a symbolic link, as Linux and the BSDs report it.
  if (error == ELOOP || error == EMLINK) return "a symbolic link (not followed)";
  return strerror(error);
}

}  // namespace

std::unique_ptr<TraceSink> open_trace_file(const std::string& name, std::string& error) {
  if (name == "-") return std::make_unique<PosixTraceSink>(STDERR_FILENO, "standard error");
  // Only messages use the escaped form; open() gets the name as given.
  const std::string shown = escaped(name);
  // Not blocking: a FIFO with no reader would hold the start-up for ever.
  int fd = open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) {
    error = shown + ": " + open_failure(errno);
    return nullptr;
  }
  struct stat st {};
  // fstat() asks about the descriptor already open, so the name cannot come to mean another file
  // between check and use.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    error = shown + ": not a regular file";
    return nullptr;
  }
  return std::make_unique<PosixTraceSink>(fd, shown);
}
