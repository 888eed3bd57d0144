// --help and --version: the server's only options, and options only as the
// sole argument; anywhere else every argument is a file pattern. The help
// names what the host's users type (ServerHelp, host/platform.h).
#pragma once

#include <string>
#include <vector>

#include "host/platform.h"

/// With --help (or the host's other name of it) or --version as the only
/// argument (of those after the program's name), prints the usage text or
/// the name and version on standard output and returns the exit status (0,
/// or 1 when standard output fails). Otherwise returns -1: serve as usual.
int info_option(const std::vector<std::string>& arguments, const ServerHelp& host);
