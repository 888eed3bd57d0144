/*
 * Matches names against wildcard patterns and replaces marked arguments with the paths they name.
 * An argument is split at its last separator, the listing supplies the names of that directory,
 * and pattern and name are both turned into whole characters before they are compared. The pattern
 * then becomes tokens, which a table matches against the name. The same splitting and matching are
 * also offered through the PathRules interface.
 */
#include "dos/dos_names.h"

#include <algorithm>
#include <new>

namespace {

// A character: a byte, or a double-byte character as lead * 256 + trail.
using Char = unsigned;

constexpr Char DOT = '.';

std::vector<Char> characters(std::string_view text) {
  std::vector<Char> out;
  for (size_t i = 0; i < text.size();) {
    size_t size = char_size_at(text, i);
    Char c = static_cast<unsigned char>(text[i]);
    if (size == 2) c = c << 8 | static_cast<unsigned char>(text[i + 1]);
    out.push_back(c);
    i += size;
  }
  return out;
}

// Only a to z change. A double-byte value is at least 0x8140, so it can never fall within the
// letters.
Char upper(Char c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

Char lower(Char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

struct Token {
  enum Kind { LITERAL, ANY, STAR, SET };
  explicit Token(Kind kind, Char c = 0) : kind(kind), c(c) {}

  Kind kind;
  Char c;
  std::vector<std::pair<Char, Char>> ranges;  // of a SET, inclusive

  // A range whose first end is above its last holds nothing.
  bool set_holds(Char n) const {
    return std::any_of(ranges.begin(), ranges.end(),
                       [n](const auto& r) { return n >= r.first && n <= r.second; });
  }

  // Whether this one-character token matches `n` (not for STAR).
  bool matches(Char n) const {
    switch (kind) {
      case LITERAL: return upper(c) == upper(n);
      case ANY: return n != DOT;
      // Both cases are tried because the ranges are kept as written: 'B' is in [a-c] through its
      // lower case. Unlike '?', a set may match the dot.
      case SET: return set_holds(upper(n)) || set_holds(lower(n));
      case STAR: break;
    }
    return false;
  }
};

// The set whose members are `members`: "x-y" a range, a '-' at either end
// (or with nothing to join) a member itself.
Token make_set(const std::vector<Char>& members) {
  Token set(Token::SET);
  for (size_t i = 0; i < members.size();) {
    // A range needs a character on both sides of the '-'. "a-c-e" gives the range a-c, then '-'
    // and 'e' as single members.
    if (i + 2 < members.size() && members[i + 1] == '-') {
      set.ranges.emplace_back(members[i], members[i + 2]);
      i += 3;
    } else {
      set.ranges.emplace_back(members[i], members[i]);
      ++i;
    }
  }
  return set;
}

std::vector<Token> tokens(const std::vector<Char>& pattern) {
  std::vector<Token> out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    Char c = pattern[i];
    if (c == '*') {
      // A run of stars matches the same as one, so it is stored once.
      if (out.empty() || out.back().kind != Token::STAR) out.emplace_back(Token::STAR);
    } else if (c == '?') {
      out.emplace_back(Token::ANY);
    } else if (c == '[') {
      // The search goes over whole characters, so a second byte equal to ']' does not end the set.
      // "[]" gives an empty set, which matches nothing.
      auto close = std::find(pattern.begin() + i + 1, pattern.end(), Char{']'});
      if (close == pattern.end()) {  // no set: an ordinary '['
        out.emplace_back(Token::LITERAL, c);
        continue;
      }
      out.push_back(make_set({pattern.begin() + i + 1, close}));
      // Leaves i on the ']', which the loop's own increment then passes.
      i = close - pattern.begin();
    } else {
      out.emplace_back(Token::LITERAL, c);
    }
  }
  return out;
}

}  // namespace

size_t dos_dir_size(std::string_view path) {
  size_t dir_size = 0;
  for (size_t i = 0; i < path.size();) {
    size_t size = char_size_at(path, i);
    if (size == 1 && (path[i] == ':' || path[i] == '\\' || path[i] == '/')) dir_size = i + 1;
    i += size;
  }
  return dir_size;
}

bool dos_name_matches(std::string_view pattern, std::string_view name) {
  std::vector<Token> pat = tokens(characters(pattern));
  std::vector<Char> nam = characters(name);
  // "README" is matched as "README.", so that "*.*" finds a dot to match.
  bool dot_added = std::find(nam.begin(), nam.end(), DOT) == nam.end();
  if (dot_added) nam.push_back(DOT);
  // done[i][j]: whether tokens i.. match characters j.. of the name; the
  // dot added to a name may be left over.
  const size_t P = pat.size(), N = nam.size();
  std::vector<char> done((P + 1) * (N + 1), false);
  auto at = [&](size_t i, size_t j) -> char& { return done[i * (N + 1) + j]; };
  at(P, N) = true;
  // Lets a pattern without a final dot, such as "README" or "*", end just before the added dot.
  if (dot_added) at(P, N - 1) = true;
  // Filled from the end backwards, since each entry reads the next token's row or the next
  // character of its own row. The work grows with P times N, however many stars there are.
  for (size_t i = P; i-- > 0;) {
    for (size_t j = N + 1; j-- > 0;) {
      const Token& t = pat[i];
      if (t.kind == Token::STAR) {
        // A star either ends here, or takes one character other than a dot and stays. j may equal
        // N, where a star can still match nothing.
        at(i, j) = at(i + 1, j) || (j < N && nam[j] != DOT && at(i, j + 1));
      } else {
        at(i, j) = j < N && t.matches(nam[j]) && at(i + 1, j + 1);
      }
    }
  }
  return at(0, 0);
}

std::vector<std::string> expand_argument(const std::string& argument, DirListing& listing) {
  size_t dir_size = dos_dir_size(argument);
  std::string dir = argument.substr(0, dir_size);
  std::string_view pattern = std::string_view(argument).substr(dir_size);
  std::vector<std::string> paths;
  // The directory part is passed on as typed: wildcards in it are not expanded, so "D*\X.TXT" asks
  // for the directory "D*\".
  for (const std::string& name : listing.list_directory(dir)) {
    // "*.*" would otherwise match ".".
    if (name == "." || name == "..") continue;
    if (dos_name_matches(pattern, name)) paths.push_back(dir + name);
  }
  if (paths.empty()) return {argument};
  std::sort(paths.begin(), paths.end());  // char_traits<char> compares bytes unsigned
  return paths;
}

ExpandResult expand_arguments(const std::vector<Argument>& arguments, DirListing& listing) {
  ExpandResult result;
  try {
    for (const Argument& a : arguments) {
      if (!a.expand) {
        result.arguments.push_back(a.text);
        continue;
      }
      std::vector<std::string> paths = expand_argument(a.text, listing);
      result.arguments.insert(result.arguments.end(), paths.begin(), paths.end());
    }
  } catch (const std::bad_alloc&) {
    // Drops what was gathered so far, so that a failure comes with no arguments.
    result.arguments.clear();
    result.failure = OUT_OF_MEMORY;
  }
  // Counted once everything is expanded, marked and unmarked arguments together: 998 pass, 999
  // fail.
  if (result.arguments.size() > MAX_ARGUMENTS) {
    result.arguments.clear();
    result.failure = OUT_OF_MEMORY;
  }
  return result;
}

namespace {

class DosPathRules final : public PathRules {
 public:
  size_t dir_size(std::string_view path) const override { return dos_dir_size(path); }
  bool matches(std::string_view wanted, std::string_view name) const override {
    return dos_name_matches(wanted, name);
  }
  bool has_wildcards(std::string_view wanted) const override {
    return wanted.find_first_of("*?[") != std::string_view::npos;
  }
};

}  // namespace

const PathRules& dos_path_rules() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const DosPathRules rules;
  return rules;
}
