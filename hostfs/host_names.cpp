/*
 * Splits a host path at its last slash and turns what follows into space-padded name and extension
 * fields of fixed width. Both fields are cut from final_component, so a dot in a directory name
 * never counts.
 */
#include "hostfs/host_names.h"

namespace {

constexpr char SEPARATOR = '/';

std::string space_filled(std::string_view text, size_t width) {
  std::string field(text.substr(0, width));
  field.resize(width, ' ');
  return field;
}

}  // namespace

std::string dir_prefix(std::string_view path) {
  size_t slash = path.rfind(SEPARATOR);
  if (slash == std::string_view::npos) return {};
  return std::string(path.substr(0, slash + 1));
}

std::string_view final_component(std::string_view path) {
  size_t slash = path.rfind(SEPARATOR);
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string short_name(std::string_view path) {
  std::string_view name = final_component(path);
  // The name ends at the first dot while the extension starts after the last, so A.B.C gives A and
  // C.
  return space_filled(name.substr(0, name.find('.')), SHORT_NAME_SIZE);
}

std::string short_ext(std::string_view path) {
  std::string_view name = final_component(path);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(SHORT_EXT_SIZE, ' ');
  return space_filled(name.substr(dot + 1), SHORT_EXT_SIZE);
}
