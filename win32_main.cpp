// Start-up of the Hedra server on Windows, as main.cpp does it on POSIX:
// the command line is split and its wildcards expanded by the server itself
// (Windows hands a program its command line unsplit), the link is the COM
// port named by HEDRA_AUX (COM1 when unset), and the host services are the
// Win32 ones (link/win32_*, hostfs/win32_*).
//
// Exit status: 0 after a finished write-back; 1 for every early end (a bad
// command line, link port unusable, no memory for a disk block, a break).

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "disk/disk_image.h"
#include "hedra_version.h"
#include "hostfs/dos_names.h"
#include "hostfs/import.h"
#include "hostfs/win32_host_files.h"
#include "hostfs/win32_kept_disk.h"
#include "hostfs/write_back.h"
#include "link/command_line.h"
#include "link/service_loop.h"
#include "link/win32_console.h"
#include "link/win32_dir_search.h"
#include "link/win32_link.h"
#include "link/win32_signals.h"
#include "usage.h"

namespace {

constexpr const char* DEFAULT_LINK = "COM1";
constexpr const char* BANNER = "<<< Hedra Server: file server for the Hedra handheld, version " HEDRA_VERSION " >>>\n\n";
constexpr const char* NO_MEMORY = "\nCan't get enough memory\n";

// A break ends the process at once; only a half-written temporary file of
// the write-back must not be left behind. The kept disk stays, and the
// user is told where.
void on_break() {
  win32_remove_pending_temp_file();
  win32_kept_disk_break_notice();
}

class ErrorConsole : public Console {
 public:
  void print(std::string_view text) override { fwrite(text.data(), 1, text.size(), stderr); }
  void flush() override {}
};

// The text after the program's name: a quoted name ends at its closing
// quote, any other at the first blank or tab, as Windows itself reads it.
std::string_view after_program_name(std::string_view line) {
  size_t i = 0;
  if (!line.empty() && line[0] == '"') {
    i = line.find('"', 1);
    i = i == std::string_view::npos ? line.size() : i + 1;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
  }
  return line.substr(i);
}

int fail(const std::string& text) {
  fputs(text.c_str(), stderr);
  return 1;
}

}  // namespace

int main() {
  const SplitResult split = split_command_line(after_program_name(GetCommandLineA()));
  if (!split.failure.empty()) return fail(split.failure);
  Win32DirListing listing;
  const ExpandResult expanded = expand_arguments(split.arguments, listing);
  if (!expanded.failure.empty()) return fail(expanded.failure);
  {
    std::vector<char*> argv{const_cast<char*>("hedra-server")};
    for (const std::string& a : expanded.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    if (int status = info_option(static_cast<int>(argv.size()), argv.data()); status >= 0) return status;
  }
  install_console_handlers(on_break);
  const char* aux = getenv("HEDRA_AUX");
  const std::string link_name = aux && *aux ? aux : DEFAULT_LINK;

  Win32Console console(GetStdHandle(STD_OUTPUT_HANDLE));
  Win32Keyboard keyboard(GetStdHandle(STD_INPUT_HANDLE));
  std::string error;
  std::unique_ptr<Win32Link> link = Win32Link::open(link_name, keyboard, console, error);
  if (!link) {
    fprintf(stderr, "hedra-server: cannot open link device %s\n", error.c_str());
    return 1;
  }
  keyboard.start();
  Win32KeptDisk kept(link_name);  // sets a leftover of this link aside, then keeps the disk
  if (const std::string reason = win32_prepare_write_back(); !reason.empty())
    fprintf(stderr, "hedra-server: warning: %s: files saved by the handheld cannot be written back\n",
            reason.c_str());

  console.print(BANNER);
  init_disk_image();
  ErrorConsole errors;
  if (!import_arguments(expanded.arguments, win32_dir_search(), console, errors)) {
    console.print(NO_MEMORY);
    console.flush();
    return 1;
  }
  kept.start();
  if (service_loop(*link, keyboard, console, kept) == LoopEnd::out_of_memory) {
    console.print(NO_MEMORY);
    kept.leave(console);
    console.flush();
    return 1;
  }
  Win32HostFiles files;
  kept.flush();
  kept.finish(write_back(console, files), console);
  console.flush();
  halt_finished();
  return 0;
}
