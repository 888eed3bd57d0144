// A host's path syntax and wildcard rules, as the directory search and the
// import's name rules need them. Each host supplies its own: POSIX ('/' only,
// fnmatch with FNM_PERIOD, case-sensitive; posix/path_rules.h) and the
// DOS family (drive letters, ':' '\' '/', case-insensitive DOS matching;
// dos/dos_names.h). The portable code never splits a path or matches a
// name by itself.
#pragma once

#include <cstddef>
#include <string_view>

class PathRules {
 public:
  virtual ~PathRules() = default;

  /// The size of the directory part of `path`: up to and including its last
  /// separator (for a DOS-family host also a drive's ':'); 0 when it has
  /// none. The final component is what follows.
  virtual size_t dir_size(std::string_view path) const = 0;

  /// Whether the final component `name` matches the pattern `wanted` by the
  /// host's rules.
  virtual bool matches(std::string_view wanted, std::string_view name) const = 0;

  /// Whether `wanted` holds any wildcard character of the host's rules: a
  /// name without one can match only itself, so its directory need not be
  /// listed.
  virtual bool has_wildcards(std::string_view wanted) const = 0;
};
