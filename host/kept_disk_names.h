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
#pragma once

#include <string>

/// The name, in the state directory, of the kept disk of a server on a link
/// whose last component is `link` and whose current directory is `origin`.
std::string state_disk_name(const std::string& link, const std::string& origin);

/// What state_disk_name put into `name` (numbered or not): the link and the
/// directory, which ends in "..." when it was cut short. False when `name`
/// is no such name.
bool read_state_disk_name(const std::string& name, std::string& link, std::string& origin);
