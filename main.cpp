// Start-up of the Hedra server: opens the link, prints the banner, formats
// the disk, loads the files named on the command line, serves the handheld
// until it halts, and writes its new files back. Meanwhile a copy of the disk
// is kept in the current directory (hostfs/posix_kept_disk.h).
//
// Exit status: 0 after a finished write-back; 1 for every early end (link
// device unusable, no memory for a disk block, a break).

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "disk/disk_image.h"
#include "hedra_version.h"
#include "hostfs/import.h"
#include "hostfs/posix_host_files.h"
#include "hostfs/posix_kept_disk.h"
#include "hostfs/write_back.h"
#include "link/posix_console.h"
#include "link/posix_dir_search.h"
#include "link/posix_link.h"
#include "link/posix_signals.h"
#include "link/posix_terminal.h"
#include "link/service_loop.h"
#include "usage.h"

namespace {

constexpr const char* DEFAULT_LINK = "/dev/ttyS0";
constexpr const char* BANNER = "<<< Hedra Server: file server for the Hedra handheld, version " HEDRA_VERSION " >>>\n\n";

// A break ends the process at once; only a half-written temporary file of
// the write-back must not be left behind. The kept disk stays, and the user
// is told where.
void on_break() {
  remove_pending_temp_file();
  kept_disk_break_notice();
}

// Standard error for the start-up's warnings, written at once.
class ErrorConsole : public Console {
 public:
  void print(std::string_view text) override { fwrite(text.data(), 1, text.size(), stderr); }
  void flush() override {}
};

// Warns, but goes on: a session that only lends files needs no write-back.
void warn_if_write_back_cannot_work() {
  const std::string reason = prepare_write_back();
  if (!reason.empty())
    fprintf(stderr, "hedra-server: warning: %s: files saved by the handheld cannot be written back\n", reason.c_str());
}

constexpr const char* NO_MEMORY = "\nCan't get enough memory\n";
bool banner_shown = false;

int out_of_memory(Console& console, PosixKeptDisk* kept = nullptr) {
  console.print(NO_MEMORY);
  if (kept) kept->leave(console);
  console.flush();
  return 1;
}

// Descriptors 0 to 2 that the caller closed are opened on /dev/null, so that
// nothing the server opens (the signal pipe, the link) stands in for the
// keyboard, the console or standard error.
void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) < 0) return;
  }
}

// A failed allocation anywhere ends the server as a disk block's does
// ("Can't get enough memory", status 1), or before the banner with one line
// on standard error, the terminals given back. It is done here, in the
// allocator's handler, because throwing needs memory too.
PosixConsole* console_for_no_memory = nullptr;

[[noreturn]] void no_memory() {
  restore_all_terminals();
  remove_pending_temp_file();
  static const char line[] = "hedra-server: not enough memory\n";
  if (banner_shown && console_for_no_memory) {
    console_for_no_memory->print_final(NO_MEMORY);
  } else {
    write_fully(STDERR_FILENO, line, sizeof line - 1);
  }
  _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  open_standard_descriptors();
  if (int status = info_option(argc, argv); status >= 0) return status;
  install_signal_handlers(on_break);
  const char* aux = getenv("HEDRA_AUX");
  std::string link_path = aux && *aux ? aux : DEFAULT_LINK;

  PosixConsole console(STDOUT_FILENO);
  console_for_no_memory = &console;
  std::set_new_handler(no_memory);
  PosixKeyboard keyboard(STDIN_FILENO);
  std::string error;
  std::unique_ptr<PosixLink> link = PosixLink::open(link_path, keyboard, console, error);
  if (!link) {
    fprintf(stderr, "hedra-server: cannot open link device %s\n", error.c_str());
    return 1;
  }
  keyboard.start();
  PosixKeptDisk kept(link_path);  // sets a leftover of this link aside, then keeps the disk
  warn_if_write_back_cannot_work();  // last: it holds the descriptor that write-back will need

  console.print(BANNER);
  banner_shown = true;
  init_disk_image();
  std::vector<std::string> arguments(argv + 1, argv + argc);
  ErrorConsole errors;
  if (!import_arguments(arguments, host_dir_search(), console, errors)) return out_of_memory(console);

  kept.start();
  if (service_loop(*link, keyboard, console, kept) == LoopEnd::out_of_memory) return out_of_memory(console, &kept);
  PosixHostFiles files;
  kept.flush();
  kept.finish(write_back(console, files), console);
  console.flush();
  return 0;
}
