/*
 * Cuts a path into its directory, final name and fixed-width short name and extension. Where the
 * directory ends is left to the PathRules passed in, so the same code serves hosts with different
 * separators.
 */
#include "files/host_names.h"

namespace {

std::string space_filled(std::string_view text, size_t width) {
  // substr stops at the end of a shorter text, and resize then adds the blanks.
  std::string field(text.substr(0, width));
  field.resize(width, ' ');
  return field;
}

}  // namespace

std::string dir_prefix(std::string_view path, const PathRules& rules) {
  return std::string(path.substr(0, rules.dir_size(path)));
}

// The view points into the caller's path and is valid only as long as that text is.
std::string_view final_component(std::string_view path, const PathRules& rules) {
  return path.substr(rules.dir_size(path));
}

std::string short_name(std::string_view path, const PathRules& rules) {
  std::string_view name = final_component(path, rules);
  return space_filled(name.substr(0, name.find('.')), SHORT_NAME_SIZE);
}

std::string short_ext(std::string_view path, const PathRules& rules) {
  std::string_view name = final_component(path, rules);
  // The extension follows the last dot but the short name ends at the first: "a.tar.gz" gives "a"
  // and "gz", each blank-filled.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(SHORT_EXT_SIZE, ' ');
  return space_filled(name.substr(dot + 1), SHORT_EXT_SIZE);
}
