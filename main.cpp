// Start-up of the Hedra server: opens the link, prints the banner, formats
// the disk, loads the files named on the command line, serves the handheld
// until it halts, and writes its new files back. Meanwhile a copy of the disk
// is kept in the current directory (hostfs/posix_kept_disk.h).
//
// Exit status: 0 after a finished write-back; 1 for every early end (link
// device unusable, no memory for a disk block, a break).

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "disk/disk_image.h"
#include "hostfs/import.h"
#include "hostfs/posix_host_files.h"
#include "hostfs/posix_kept_disk.h"
#include "hostfs/write_back.h"
#include "link/posix_console.h"
#include "link/posix_dir_search.h"
#include "link/posix_link.h"
#include "link/posix_signals.h"
#include "link/service_loop.h"

namespace {

constexpr const char* DEFAULT_LINK = "/dev/ttyS0";
constexpr const char* BANNER = "<<< Hedra Server: file server for the Hedra handheld, version 1.03 >>>\n\n";

// A break ends the process at once; only a half-written temporary file of
// the write-back must not be left behind. The kept disk stays, and the user
// is told where.
void on_break() {
  remove_pending_temp_file();
  kept_disk_break_notice();
}

int out_of_memory(Console& console, PosixKeptDisk* kept = nullptr) {
  console.print("\nCan't get enough memory\n");
  if (kept) kept->leave(console);
  console.flush();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  install_signal_handlers(on_break);
  const char* aux = getenv("HEDRA_AUX");
  std::string link_path = aux && *aux ? aux : DEFAULT_LINK;

  PosixConsole console(STDOUT_FILENO);
  PosixKeyboard keyboard(STDIN_FILENO);
  std::string error;
  std::unique_ptr<PosixLink> link = PosixLink::open(link_path, keyboard, console, error);
  if (!link) {
    fprintf(stderr, "hedra-server: cannot open link device %s\n", error.c_str());
    return 1;
  }
  keyboard.start();
  PosixKeptDisk kept(link_path);  // sets a leftover of this link aside, then keeps the disk

  console.print(BANNER);
  init_disk_image();
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (!import_arguments(arguments, host_dir_search(), console)) return out_of_memory(console);

  kept.start();
  if (service_loop(*link, keyboard, console, kept) == LoopEnd::out_of_memory) return out_of_memory(console, &kept);
  PosixHostFiles files;
  kept.flush();
  kept.finish(write_back(console, files), console);
  console.flush();
  return 0;
}
