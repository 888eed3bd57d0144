/*
 * Answers a lone --help or --version by printing one fixed text and turns success or failure of
 * standard output into an exit status. Any other argument list gets -1 and prints nothing.
 */
#include "usage.h"

#include <stdio.h>

#include "hedra_version.h"

namespace {

constexpr const char* USAGE =
    "Usage: hedra-server [FILE]...\n"
    "       hedra-server --help | --version\n"
    "\n"
    "Lends the Hedra handheld on the serial link a 128 KiB disk holding the\n"
    "named host files, read-only, and writes the files the handheld saved\n"
    "into the current directory when it halts. Every argument names files to\n"
    "load; a quoted wildcard is matched by the server itself. --help and\n"
    "--version are options only as the sole argument (./--help names a file).\n"
    "\n"
    "Environment:\n"
    "  HEDRA_AUX  the link device (default /dev/ttyS0), e.g. /dev/ttyUSB0;\n"
    "             set its line speed with stty before starting the server\n"
    "\n"
    "Stopping: the handheld's halt, Ctrl-D, SIGTERM or SIGHUP write the new\n"
    "files back and end with status 0; Ctrl-C ends at once, writing nothing\n"
    "back (the disk stays kept for hedra-recover).\n"
    "\n"
    "The manual: man hedra-server\n";

}  // namespace

int info_option(const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) return -1;
  const char* text;
  if (arguments[0] == "--help") {
    text = USAGE;
  } else if (arguments[0] == "--version") {
    // The adjacent literals are joined when compiled, so HEDRA_VERSION has to be a macro that
    // expands to a string literal.
    text = "hedra-server " HEDRA_VERSION "\n";
  } else {
    return -1;
  }
  // fputs may only fill the buffer, so a full disk can first show up in fflush. The flush runs
  // whatever ok says, and 0 needs both to succeed.
  bool ok = fputs(text, stdout) >= 0;
  return fflush(stdout) == 0 && ok ? 0 : 1;
}
