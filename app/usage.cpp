/*
 * Answers a lone informational argument in place of serving: the text is built as one string, from
 * the platform's ServerHelp or its port list, and written to standard output in one place at the
 * end.
 */
#include "app/usage.h"

#include <stdio.h>

#include <string>

#include "hedra_version.h"
#include "ports/port_list.h"

namespace {

std::string usage(const ServerHelp& host) {
  return usage_lines(host) +
         "\n"
         "Lends the Hedra handheld on the serial link a 128 KiB disk holding the\n"
         "named host files, read-only, and writes the files the handheld saved\n"
         "into the current directory when it halts. Every argument names files to\n"
         "load; " +
         host.arguments +
         "\n"
         "Environment:\n" +
         host.link + "\n" + host.stopping + "\n" + host.more;
}

}  // namespace

std::string usage_lines(const ServerHelp& host) {
  return std::string("Usage: hedra-server [FILE]...\n       hedra-server ") + host.options + "\n";
}

int info_option(const std::vector<std::string>& arguments, Platform& platform) {
  if (arguments.size() != 1) return -1;
  const ServerHelp& host = platform.facts().help;
  std::string text;
  // help_alias may be null and is tested first, because comparing a std::string with a null
  // pointer is undefined.
  if (arguments[0] == "--help" || arguments[0] == "-h" || (host.help_alias && arguments[0] == host.help_alias)) {
    text = usage(host);
  } else if (arguments[0] == "--version") {
    text = "hedra-server " HEDRA_VERSION "\n";
  } else if (arguments[0] == "--ports") {
    const Result<std::vector<SerialPort>> ports = platform.serial_ports();
    text = port_list_text(ports);
    if (!ports) {
      platform.errors().print(text);
      return 1;
    }
  } else {
    return -1;
  }
  // stdout may be buffered, so a write error can show only at the flush; 0 needs both calls to
  // succeed.
  bool ok = fputs(text.c_str(), stdout) >= 0;
  return fflush(stdout) == 0 && ok ? 0 : 1;
}
