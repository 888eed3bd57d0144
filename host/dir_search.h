// What the import needs from the host's file system: the files one
// command-line pattern names, and their bytes. The POSIX implementation is
// posix/dir_search.cpp; the tests use an in-memory stand-in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/path_rules.h"

// A host file opened for reading at its start; closed when destroyed.
class HostFile {
 public:
  virtual ~HostFile() = default;
  /// The file's length in bytes now, or -1 when it cannot be measured.
  virtual int64_t length() = 0;
  /// Reads up to `count` bytes into `dst`. Returns the number read, fewer
  /// than `count` only at the end of the file, or -1 on a read error.
  virtual int read(uint8_t* dst, int count) = 0;
};

// One directory search at a time, over a pattern: its directory part is
// used as typed. A pattern that names an existing entry is that entry alone
// (found when it is a regular file), even if its name holds wildcard
// characters: the shell hands over each name it expanded this way. Only a
// pattern that names nothing has its final component matched against the
// names in that directory. Only regular files are found (also through symbolic links),
// in ascending byte order of the name, and never a file that the server
// holds as its own (its kept disk), by whatever name. A host provides its PathRules, the
// listing and the opening; the split of a pattern, the order and the
// stepping through the matches are shared.
class DirSearch {
 public:
  virtual ~DirSearch() = default;
  /// The host's path syntax and wildcard rules, which the search splits and
  /// matches by, and the import takes names apart by.
  virtual const PathRules& rules() const = 0;
  /// Starts a search for `pattern`. True and the first match's name (the
  /// final component only) in `name`; false when nothing matches.
  bool find_first(const std::string& pattern, std::string& name);
  /// The next match of the open search; false when there are no more.
  bool find_next(std::string& name);
  /// True when the pattern of the latest find_first named nothing that
  /// exists and matched nothing (a directory or a device is something).
  bool named_nothing() const { return named_nothing_; }
  /// Opens the regular file `path` for reading; null when it cannot be
  /// opened or is not a regular file. Never waits on a FIFO or a device.
  virtual std::unique_ptr<HostFile> open_file(const std::string& path) = 0;

 protected:
  enum class Existing { none, regular_file, other };
  /// What stands at `path` (a symbolic link counts as what it leads to; a
  /// dangling one as `other`).
  virtual Existing existing(const std::string& path) = 0;

  /// The names of the regular files in `dir` (a directory part as typed,
  /// "" for the current directory) that the pattern `wanted` matches by
  /// rules().matches, in any order. May return nothing at once when
  /// rules().has_wildcards(wanted) is false.
  virtual std::vector<std::string> list_matches(const std::string& dir,
                                                const std::string& wanted) = 0;

  /// Whether the file at `path` is one the server holds as its own (its
  /// kept disk), known by the file's identity, not by its name.
  virtual bool own_file(const std::string& path) = 0;

 private:
  std::vector<std::string> matches_;
  size_t next_ = 0;
  bool named_nothing_ = false;
};
