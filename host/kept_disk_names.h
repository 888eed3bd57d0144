// Names of kept disks in the user's state directory, where a server keeps
// its disk when its current directory cannot hold it. One state directory
// serves every directory and every link, so the name carries both: the
// link's last component, an '@', then the directory the server ran in with
// every byte but letters, digits, '-' and '_' written as %XX:
//
//   ttyUSB0@%2Fhome%2Fann%2Fhandheld.disk     (numbered: ...handheld.1.disk)
//
// A directory too long for one file name is cut short and ends in '~' and
// a hash of the whole, so that two such directories still never meet.
// Also the words that tell the user where a kept disk stays.
#pragma once

#include <string>

/// A kept disk in the directory the server runs in is PREFIX, the link's
/// last component and SUFFIX: ".hedra-ttyUSB0.disk".
constexpr char KEPT_DISK_PREFIX[] = ".hedra-";
constexpr char KEPT_DISK_SUFFIX[] = ".disk";

/// `name` with ".disk" replaced by ".N.disk": a name a second disk of the
/// same link, or a leftover set aside, may take.
std::string numbered_kept_disk_name(const std::string& name, int n);

/// The name, in the state directory, of the kept disk of a server on a link
/// whose last component is `link` and whose current directory is `origin`.
std::string state_disk_name(const std::string& link, const std::string& origin);

/// What state_disk_name put into `name` (numbered or not): the link and the
/// directory, which ends in "..." when it was cut short. False when `name`
/// is no such name.
bool read_state_disk_name(const std::string& name, std::string& link, std::string& origin);

/// The lines that tell where a kept disk stays (`where`) and the command that
/// writes its files back, escaped for the console.
std::string kept_disk_leave_text(const std::string& where, const std::string& command, bool in_state_directory);
