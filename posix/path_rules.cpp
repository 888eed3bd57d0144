/*
 * Finds where a path's final component starts and matches names with fnmatch; the rules hold no
 * state, so one shared object serves.
 */
#include "posix/path_rules.h"

#include <fnmatch.h>

#include <string>

namespace {

class PosixPathRules final : public PathRules {
 public:
  size_t dir_size(std::string_view path) const override {
    size_t slash = path.rfind('/');
    // In "d/X" the slash is at 1, giving 2, slash included.
    return slash == std::string_view::npos ? 0 : slash + 1;
  }

  bool matches(std::string_view wanted, std::string_view name) const override {
    // fnmatch needs terminated strings, which a string_view need not be.
    return fnmatch(std::string(wanted).c_str(), std::string(name).c_str(), FNM_PERIOD) == 0;
  }

  // '\' counts: fnmatch takes it as an escape, so "a\b" may match "ab".
  bool has_wildcards(std::string_view wanted) const override {
    return wanted.find_first_of("*?[\\") != std::string_view::npos;
  }
};

}  // namespace

const PathRules& posix_path_rules() {
  static const PosixPathRules rules;
  return rules;
}
