// The console lines of a link that drops and comes back, the same on every
// host.
#pragma once

#include <string>

/// The link at `name` was lost for `why`; the disk is kept meanwhile.
inline std::string link_lost_line(const std::string& name, const std::string& why) {
  return "\nLink lost (" + name + ": " + why + "). The disk is kept; Ctrl-D writes back. Retrying every second...\n";
}

/// The link at `name` was opened again.
inline std::string link_back_line(const std::string& name) { return "\nLink is back (" + name + ").\n"; }

/// What stands at `name` is not taken as the link, for `why`.
inline std::string link_refused_line(const std::string& name, const std::string& why) {
  return "\nNot taking " + name + " as the link: " + why + ". Still retrying; Ctrl-D writes back.\n";
}
