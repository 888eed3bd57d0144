// Host paths taken apart for the disk's 8.3 directory entries, by the
// host's path syntax (`rules`, as the host's directory search has them).
#pragma once

#include <string>
#include <string_view>

#include "host/path_rules.h"

constexpr int SHORT_NAME_SIZE = 8;
constexpr int SHORT_EXT_SIZE = 3;

/// The directory part of `path`: everything up to and including its last
/// separator; empty when it holds none.
std::string dir_prefix(std::string_view path, const PathRules& rules);

/// The final component of `path`: what follows its directory part.
std::string_view final_component(std::string_view path, const PathRules& rules);

/// 8 bytes: the final component up to its first dot, at most 8 bytes,
/// space-filled. Case is kept.
std::string short_name(std::string_view path, const PathRules& rules);

/// 3 bytes: what follows the final component's last dot, at most 3 bytes,
/// space-filled; 3 spaces when it has no dot. Case is kept.
std::string short_ext(std::string_view path, const PathRules& rules);
