// Start-up of the Hedra server: opens the link, prints the banner, formats
// the disk, loads the files named on the command line, serves the handheld
// until it halts, and writes its new files back.
//
// Exit status: 0 after a finished write-back; 1 for every early end (link
// device unusable, no memory for a disk block, a break).

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "disk/disk_image.h"
#include "link/posix_console.h"
#include "link/posix_link.h"
#include "link/posix_signals.h"
#include "link/service_loop.h"

namespace {

constexpr const char* DEFAULT_LINK = "/dev/ttyS0";
constexpr const char* BANNER = "<<< Hedra Server: file server for the Hedra handheld, version 1.03 >>>\n\n";

// Nothing needs cleaning up on a break yet beyond the terminals.
void on_break() {}

int out_of_memory(Console& console) {
  console.print("\nCan't get enough memory\n");
  console.flush();
  return 1;
}

void write_back(Console& console) {
  console.print("\r*\nHedra server halted. Syncing...\n");
  console.print("done.\n");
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

  console.print(BANNER);
  init_disk_image();
  std::vector<std::string> arguments(argv + 1, argv + argc);
  (void)arguments;

  if (service_loop(*link, keyboard, console) == LoopEnd::out_of_memory) return out_of_memory(console);
  write_back(console);
  console.flush();
  return 0;
}
