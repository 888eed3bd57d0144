// Wildcards and paths as a DOS-family host's start-up treats them when it
// expands the command line itself: drives and directories ended by ':', '\'
// or '/', names matched without regard to case with '*', '?' and sets, and
// the double-byte characters of a double-byte code page taken whole.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dos/command_line.h"
#include "host/path_rules.h"

/// The size of the directory part of `path`: up to and including its last
/// ':', '\' or '/' (never the second byte of a double-byte character); 0
/// when it holds none.
size_t dos_dir_size(std::string_view path);

/// Whether `name` (a final component) matches `pattern`. Letters A to Z
/// match either case; '*' matches any run without a dot, '?' one character
/// other than the dot, "[...]" one character of the set (with ranges such as
/// a-z, and '-' a member at either end). A name without a dot is matched as
/// if it ended in one, so "*.*" matches it and so does "*".
bool dos_name_matches(std::string_view pattern, std::string_view name);

/// The PathRules of a DOS-family host: dos_dir_size, dos_name_matches, and
/// '*', '?' and '[' as its wildcard characters.
const PathRules& dos_path_rules();

// What the expansion needs from the host: the entries of one directory.
class DirListing {
 public:
  virtual ~DirListing() = default;
  /// The names of the files and subdirectories in `dir` (a directory part
  /// as typed, "" for the current directory), neither hidden nor system
  /// ones, in any order; "." and ".." may be among them. Empty when the
  /// directory cannot be listed.
  virtual std::vector<std::string> list_directory(const std::string& dir) = 0;
};

/// The paths that `argument` names: its directory part as typed followed by
/// each matching name, in ascending byte order; the argument itself when
/// nothing matches.
std::vector<std::string> expand_argument(const std::string& argument, DirListing& listing);

struct ExpandResult {
  std::vector<std::string> arguments;
  /// Empty on success; OUT_OF_MEMORY when more than MAX_ARGUMENTS result.
  std::string failure;
};

/// The argument list of the start-up: each marked argument replaced by its
/// expansion, the others taken as they are.
ExpandResult expand_arguments(const std::vector<Argument>& arguments, DirListing& listing);
