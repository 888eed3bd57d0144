// Path rules for the portable tests, the same on every host: '/' separates
// directories, and a name matches a shell-style pattern ('*', '?', '[set]'
// with '!' and ranges, '\' quoting the next character, case-sensitive, a
// leading '.' only matched by a '.' written in the pattern).
#pragma once

#include <string_view>

#include "host/path_rules.h"

class FakePathRules final : public PathRules {
 public:
  size_t dir_size(std::string_view path) const override {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? 0 : slash + 1;
  }

  bool matches(std::string_view wanted, std::string_view name) const override {
    if (!name.empty() && name[0] == '.' && (wanted.empty() || wanted[0] != '.')) return false;
    return glob(wanted, name);
  }

  bool has_wildcards(std::string_view wanted) const override {
    return wanted.find_first_of("*?[\\") != std::string_view::npos;
  }

  static const FakePathRules& instance() {
    static const FakePathRules rules;
    return rules;
  }

 private:
  static bool glob(std::string_view p, std::string_view s) {
    if (p.empty()) return s.empty();
    if (p[0] == '*') return glob(p.substr(1), s) || (!s.empty() && glob(p, s.substr(1)));
    if (s.empty()) return false;
    if (p[0] == '?') return glob(p.substr(1), s.substr(1));
    if (p[0] == '[') {
      size_t end = p.find(']', p.size() > 2 && p[1] == '!' ? 3 : 2);
      if (end != std::string_view::npos) return in_set(p.substr(1, end - 1), s[0]) && glob(p.substr(end + 1), s.substr(1));
    }
    if (p[0] == '\\' && p.size() > 1) p.remove_prefix(1);
    return p[0] == s[0] && glob(p.substr(1), s.substr(1));
  }

  // `set` is what stands between '[' and ']'.
  static bool in_set(std::string_view set, char c) {
    const bool negated = set[0] == '!';
    if (negated) set.remove_prefix(1);
    bool found = false;
    for (size_t i = 0; i < set.size(); ++i) {
      if (i + 2 < set.size() && set[i + 1] == '-') {
        found |= set[i] <= c && c <= set[i + 2];
        i += 2;
      } else {
        found |= set[i] == c;
      }
    }
    return found != negated;
  }
};
