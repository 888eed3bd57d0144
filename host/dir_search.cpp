/*
 * Resolves a pattern into a complete, sorted list of names up front; find_next then only steps
 * through that list, so files created later stay unseen until another find_first.
 */
#include "host/dir_search.h"

#include <algorithm>

bool DirSearch::find_first(const std::string& pattern, std::string& name) {
  const size_t dir_size = rules().dir_size(pattern);
  const std::string wanted = pattern.substr(dir_size);
  const Existing there = existing(pattern);
  switch (there) {
    case Existing::regular_file: matches_ = {wanted}; break;
    case Existing::other: matches_.clear(); break;
    case Existing::none: matches_ = list_matches(pattern.substr(0, dir_size), wanted); break;
  }
  const std::string dir = pattern.substr(0, dir_size);
  // Matches carry no directory part, so it is put back before the ownership check.
  matches_.erase(std::remove_if(matches_.begin(), matches_.end(),
                                [&](const std::string& name) { return own_file(dir + name); }),
                 matches_.end());
  std::sort(matches_.begin(), matches_.end());  // char_traits compares bytes unsigned
  // A directory leaves the list empty too, but it still counts as something named.
  named_nothing_ = matches_.empty() && there == Existing::none;
  next_ = 0;
  return find_next(name);
}

bool DirSearch::find_next(std::string& name) {
  if (next_ >= matches_.size()) return false;
  name = matches_[next_++];
  return true;
}
