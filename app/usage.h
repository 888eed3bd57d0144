// --help (-h), --version and --ports: the server's only options, and
// options only as the sole argument; anywhere else every argument is a file
// pattern. The help names what the host's users type (ServerHelp,
// host/platform.h).
#pragma once

#include <string>
#include <vector>

#include "host/platform.h"

/// The usage's first two lines, as --help begins: "Usage: hedra-server
/// [FILE]..." and the options.
std::string usage_lines(const ServerHelp& host);

/// With --help (-h, or the host's other name of it), --version or --ports
/// as the only argument (of those after the program's name), prints the
/// usage text, the name and version, or the serial ports present
/// (ports/port_list.h) on standard output and returns the exit status (0,
/// or 1 when standard output fails or the ports cannot be listed, which
/// standard error then says). Otherwise returns -1: serve as usual.
int info_option(const std::vector<std::string>& arguments, Platform& platform);
